// The envelope of every realtime frame, in both directions: {"name":…,"data":…}.
#pragma once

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

}  // namespace quroui::api_types
