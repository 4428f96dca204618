#include "quroui_system/protocol_answer.h"

#include <fmt/format.h>

#include <utility>

#include "base/record.h"

namespace quroui::system {
namespace {

struct IdEntry {
  std::string id;
};
constexpr auto json_record(base::Tag<IdEntry>) {
  return base::record<IdEntry>("IdEntry", base::field("id", &IdEntry::id));
}
struct DataResponse {
  std::vector<IdEntry> data;
};
constexpr auto json_record(base::Tag<DataResponse>) {
  return base::record<DataResponse>("DataResponse", base::field("data", &DataResponse::data));
}
struct NameEntry {
  std::string name;
};
constexpr auto json_record(base::Tag<NameEntry>) {
  return base::record<NameEntry>("NameEntry", base::field("name", &NameEntry::name));
}
struct GeminiResponse {
  std::vector<NameEntry> models;
};
constexpr auto json_record(base::Tag<GeminiResponse>) {
  return base::record<GeminiResponse>("GeminiResponse",
                                      base::field("models", &GeminiResponse::models));
}

template <class R>
std::expected<R, std::string> read_answer(std::string_view body) {
  auto parsed = base::read_json<R>(body);
  if (parsed) return std::move(*parsed);
  std::string reason = std::move(parsed.error().message);
  if (!parsed.error().path.empty()) reason += fmt::format(" at {}", parsed.error().path);
  return std::unexpected(std::move(reason));
}

}  // namespace

std::expected<std::vector<std::string>, std::string> read_model_list(common::ProtocolType protocol,
                                                                     std::string_view body) {
  std::vector<std::string> ids;
  switch (protocol) {
    case common::ProtocolType::Openai:
    case common::ProtocolType::Anthropic: {
      auto answer = read_answer<DataResponse>(body);
      if (!answer) return std::unexpected(std::move(answer.error()));
      ids.reserve(answer->data.size());
      for (auto& entry : answer->data) ids.push_back(std::move(entry.id));
      return ids;
    }
    case common::ProtocolType::Gemini: {
      constexpr std::string_view kPrefix = "models/";
      auto answer = read_answer<GeminiResponse>(body);
      if (!answer) return std::unexpected(std::move(answer.error()));
      ids.reserve(answer->models.size());
      for (auto& entry : answer->models) {
        std::string name = std::move(entry.name);
        if (name.starts_with(kPrefix)) name.erase(0, kPrefix.size());
        ids.push_back(std::move(name));
      }
      return ids;
    }
    case common::ProtocolType::Unknown:
      break;
  }
  return std::unexpected(std::string("no model list for protocol unknown"));
}

}  // namespace quroui::system
