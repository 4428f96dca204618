// The speech-to-text settings as both transcription paths read them: the
// client preference "tools.speechToText" (older UIs: "speechToText"), read
// through the preference service, which unseals the stored API keys.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/task.h"
#include "quroui_shell/records.h"
#include "quroui_system/client_pref.h"

namespace quroui::shell {

// The setting read from the two stored values (either may be absent):
// "tools.speechToText" when stored, else "speechToText"; the default
// (disabled) when neither is or the chosen one does not read, with the
// warning "ignoring malformed speechToText config: …" in the latter case.
// A malformed "tools.speechToText" is never replaced by the older key.
SpeechToTextConfig stt_config_from(const std::optional<base::Json>& current,
                                   const std::optional<base::Json>& legacy);

// The setting as stored now, or the preference service's failure
// ("Failed to get preferences: …").
base::Task<system::SystemResult<SpeechToTextConfig>> load_stt_config(
    std::shared_ptr<const system::ClientPrefService> prefs);

// Text cut at the first '-' ("en-US" gives "en").
std::string primary_language_subtag(std::string_view language);

}  // namespace quroui::shell
