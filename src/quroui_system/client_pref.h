// The UI's own preferences: a free-form store of JSON values by key (table
// `client_preferences`), each value kept as its compact JSON text.
//
//   ClientPrefService prefs(repository, key, /*secrets_readable=*/local_mode);
//   co_await prefs.update_preferences({{"theme", "dark"}, {"old", nullptr}});  // null deletes
//   auto some = co_await prefs.get_preferences("theme, lang");
//
// The values are the UI's; the service looks inside one kind only: the
// speech-to-text settings ("tools.speechToText", and "speechToText" of older
// UIs) carry the user's OpenAI and Deepgram API keys, which are stored
// sealed (see quroui_common/secret_text.h) and unsealed on every read. Where
// secrets are not readable (remote mode) the answer to the UI shows them
// masked, and a write that carries back exactly that mask keeps the stored
// key.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/task.h"
#include "quroui_common/crypto.h"
#include "quroui_db/repository/client_preference_repository.h"
#include "quroui_system/error.h"

namespace quroui::system {

// The longest preference key, in bytes of its UTF-8 text.
inline constexpr std::size_t kMaxPreferenceKeyBytes = 255;

using Preferences = std::map<std::string, base::Json>;

class ClientPrefService {
 public:
  ClientPrefService(std::shared_ptr<db::IClientPreferenceRepository> repository,
                    std::array<std::uint8_t, common::kEncryptionKeyLength> key,
                    bool secrets_readable);

  // The preferences named in `keys` (a comma-separated list; pieces are
  // trimmed and empty ones dropped), or all of them when `keys` is absent
  // or names none. A stored text that is not JSON is answered as a JSON
  // string. Secrets come unsealed, in clear: this is the form the backend's
  // own readers (speech-to-text) use. Internal "Failed to get preferences:
  // …" on a storage failure.
  base::Task<SystemResult<Preferences>> get_preferences(std::optional<std::string> keys) const;

  // get_preferences in the form the UI may see: secrets masked where they
  // are not readable.
  base::Task<SystemResult<Preferences>> preferences_for_client(
      std::optional<std::string> keys) const;

  // Stores every non-null value and deletes every key given null, in one
  // write transaction; every key is checked first (BadRequest "Preference
  // key must not be empty" / "Preference key exceeds maximum length of 255
  // characters"), so a refused request changes nothing.
  base::Task<SystemResult<void>> update_preferences(Preferences changes) const;

 private:
  // The stored speech-to-text value of `key`, unsealed; none when absent.
  base::Task<SystemResult<std::optional<base::Json>>> stored_value(std::string key) const;

  // Puts the stored key back in place of each section's key that is
  // exactly that key's mask: a remote UI only ever saw the masks, and one
  // it sends back unchanged stands for the key it hides.
  base::Task<SystemResult<void>> restore_masked_keys(const std::string& key,
                                                     base::Json& value) const;

  std::shared_ptr<db::IClientPreferenceRepository> repository_;
  std::array<std::uint8_t, common::kEncryptionKeyLength> key_;
  bool secrets_readable_;
};

}  // namespace quroui::system
