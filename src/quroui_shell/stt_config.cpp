#include "quroui_shell/stt_config.h"

namespace quroui::shell {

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

}  // namespace quroui::shell
