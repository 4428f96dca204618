// The envelope of every realtime frame, in both directions: {"name":…,"data":…}.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/record.h"

namespace quroui::api_types {

// An event name (dotted, chosen by the emitting subsystem) and its payload.
// On the event bus and when read from the UI the payload is a JSON value;
// `data` is required on read, and null is a value.
template <class T = base::Json>
struct WebSocketMessage {
  std::string name;
  T data{};
  // The payload as JSON text with its keys in its record's declared order,
  // for the events whose wire form keeps that order (make_ordered_event);
  // `data` holds the same payload for the bus's own readers. When set, the
  // realtime hub sends this text as the frame's data.
  std::shared_ptr<const std::string> data_text{};

  static WebSocketMessage make(std::string_view name, T data) {
    return WebSocketMessage{std::string(name), std::move(data)};
  }
};
template <class T>
constexpr auto json_record(base::Tag<WebSocketMessage<T>>) {
  using R = WebSocketMessage<T>;
  return base::record<R>("WebSocketMessage", base::field("name", &R::name),
                         base::field("data", &R::data));
}

// The message every component publishes: the payload already a JSON value.
using WsMessage = WebSocketMessage<base::Json>;

// Builds an event from a payload record (turned into a JSON value, keys in
// ascending order).
template <class Payload>
WsMessage make_event(std::string_view name, const Payload& payload) {
  return WsMessage{std::string(name), base::to_value(payload)};
}

// Builds an event whose payload reaches the clients with its keys in the
// record's declared order.
template <class Payload>
WsMessage make_ordered_event(std::string_view name, const Payload& payload) {
  WsMessage message{std::string(name), base::to_value(payload)};
  message.data_text = std::make_shared<const std::string>(base::write_json(payload));
  return message;
}

}  // namespace quroui::api_types
