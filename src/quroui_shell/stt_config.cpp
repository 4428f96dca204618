#include "quroui_shell/stt_config.h"

#include "base/logging.h"
#include "base/record.h"

namespace quroui::shell {
namespace {
constexpr std::string_view kSttConfigTarget = "quroui_shell::stt";
}  // namespace

SpeechToTextConfig stt_config_from(const std::optional<base::Json>& current,
                                   const std::optional<base::Json>& legacy) {
  const base::Json* value = current ? &*current : (legacy ? &*legacy : nullptr);
  if (value == nullptr) return {};
  auto config = base::read_value<SpeechToTextConfig>(*value);
  if (!config) {
    base::log::warn(kSttConfigTarget,
                    "ignoring malformed speechToText config: " + config.error().message);
    return {};
  }
  return std::move(*config);
}

base::Task<system::SystemResult<SpeechToTextConfig>> load_stt_config(
    std::shared_ptr<const system::ClientPrefService> prefs) {
  auto stored = co_await prefs->get_preferences(std::string("speechToText,tools.speechToText"));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  std::optional<base::Json> current;
  std::optional<base::Json> legacy;
  if (auto it = stored->find("tools.speechToText"); it != stored->end()) current = it->second;
  if (auto it = stored->find("speechToText"); it != stored->end()) legacy = it->second;
  co_return stt_config_from(current, legacy);
}

std::string primary_language_subtag(std::string_view language) {
  return std::string(language.substr(0, language.find('-')));
}

}  // namespace quroui::shell
