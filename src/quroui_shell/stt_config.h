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
#include "quroui_shell/stt_readers.h"
#include "quroui_system/client_pref.h"

namespace quroui::shell {

// The setting as stored now, or the preference service's failure
// ("Failed to get preferences: …").
base::Task<system::SystemResult<SpeechToTextConfig>> load_stt_config(
    std::shared_ptr<const system::ClientPrefService> prefs);

}  // namespace quroui::shell
