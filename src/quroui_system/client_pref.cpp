#include "quroui_system/client_pref.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "quroui_common/secret_text.h"

namespace quroui::system {
namespace {

bool is_speech_to_text_key(std::string_view key) {
  return key == "tools.speechToText" || key == "speechToText";
}

constexpr const char* kApiKeySections[] = {"openai", "deepgram"};

// The string `api_key` of a section ("openai", "deepgram") of a
// speech-to-text value; null when the value has another shape.
template <class J>
J* section_api_key(J& value, const char* section) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(section);
  if (it == value.end() || !it->is_object()) return nullptr;
  auto key = it->find("api_key");
  if (key == it->end() || !key->is_string()) return nullptr;
  return &*key;
}

// Calls `f` on every API key text of a speech-to-text value. Anything else
// in the value is left alone.
template <class F>
void for_each_api_key(base::Json& value, F&& f) {
  for (const char* section : kApiKeySections) {
    if (base::Json* key = section_api_key(value, section)) f(key->get_ref<std::string&>());
  }
}

// A stored text as the value the UI wrote; text that is not JSON (written
// by something else) is answered as a string.
base::Json parse_stored(const std::string& text) {
  auto parsed = base::parse_json(text);
  if (!parsed) return base::Json(text);
  return std::move(parsed->value);
}

std::vector<std::string> split_keys(std::string_view list) {
  std::vector<std::string> keys;
  while (true) {
    const auto comma = list.find(',');
    const std::string_view piece = base::trim_unicode(list.substr(0, comma));
    if (!piece.empty()) keys.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return keys;
}

}  // namespace

ClientPrefService::ClientPrefService(std::shared_ptr<db::IClientPreferenceRepository> repository,
                                     std::array<std::uint8_t, common::kEncryptionKeyLength> key,
                                     bool secrets_readable)
    : repository_(std::move(repository)), key_(key), secrets_readable_(secrets_readable) {}

auto ClientPrefService::get_preferences(std::optional<std::string> keys) const
    -> base::Task<SystemResult<Preferences>> {
  std::vector<std::string> wanted;
  if (keys) wanted = split_keys(*keys);
  // Two statements, not a conditional expression: GCC 12 destroys the
  // result of a co_await inside one too early.
  std::expected<std::vector<db::models::ClientPreference>, db::DbError> rows;
  if (wanted.empty()) {
    rows = co_await repository_->get_all();
  } else {
    rows = co_await repository_->get_by_keys(std::move(wanted));
  }
  if (!rows) {
    co_return std::unexpected(SystemError::Internal(
        fmt::format("Failed to get preferences: {}", rows.error().message())));
  }
  Preferences out;
  for (auto& row : *rows) {
    base::Json value = parse_stored(row.value);
    if (is_speech_to_text_key(row.key)) {
      // A key that does not unseal (another installation's, damaged) is
      // answered as stored rather than failing every preference.
      for_each_api_key(value, [&](std::string& text) {
        if (auto clear = common::unseal_secret(text, key_)) text = std::move(*clear);
      });
    }
    out.insert_or_assign(std::move(row.key), std::move(value));
  }
  co_return out;
}

auto ClientPrefService::preferences_for_client(std::optional<std::string> keys) const
    -> base::Task<SystemResult<Preferences>> {
  auto prefs = co_await get_preferences(std::move(keys));
  if (!prefs || secrets_readable_) co_return prefs;
  for (auto& [key, value] : *prefs) {
    if (!is_speech_to_text_key(key)) continue;
    for_each_api_key(value, [](std::string& text) { text = common::mask_api_key(text); });
  }
  co_return prefs;
}

auto ClientPrefService::stored_value(std::string key) const
    -> base::Task<SystemResult<std::optional<base::Json>>> {
  auto prefs = co_await get_preferences(key);
  if (!prefs) co_return std::unexpected(std::move(prefs.error()));
  auto it = prefs->find(key);
  if (it == prefs->end()) co_return std::optional<base::Json>();
  co_return std::optional<base::Json>(std::move(it->second));
}

auto ClientPrefService::restore_masked_keys(const std::string& key, base::Json& value) const
    -> base::Task<SystemResult<void>> {
  bool any = false;
  for (const char* section : kApiKeySections) any = any || section_api_key(value, section);
  if (!any) co_return SystemResult<void>();
  auto stored = co_await stored_value(key);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (!*stored) co_return SystemResult<void>();
  for (const char* section : kApiKeySections) {
    base::Json* sent = section_api_key(value, section);
    const base::Json* old_key = section_api_key(std::as_const(**stored), section);
    if (sent == nullptr || old_key == nullptr) continue;
    if (sent->get_ref<const std::string&>() ==
        common::mask_api_key(old_key->get_ref<const std::string&>())) {
      *sent = *old_key;
    }
  }
  co_return SystemResult<void>();
}

auto ClientPrefService::update_preferences(Preferences changes) const
    -> base::Task<SystemResult<void>> {
  for (const auto& [key, value] : changes) {
    if (key.empty()) {
      co_return std::unexpected(SystemError::BadRequest("Preference key must not be empty"));
    }
    if (key.size() > kMaxPreferenceKeyBytes) {
      co_return std::unexpected(SystemError::BadRequest(fmt::format(
          "Preference key exceeds maximum length of {} characters", kMaxPreferenceKeyBytes)));
    }
  }
  std::vector<std::pair<std::string, std::string>> writes;
  std::vector<std::string> deletes;
  for (auto& [key, value] : changes) {
    if (value.is_null()) {
      deletes.push_back(key);
      continue;
    }
    if (is_speech_to_text_key(key)) {
      if (!secrets_readable_) {
        auto restored = co_await restore_masked_keys(key, value);
        if (!restored) co_return std::unexpected(std::move(restored.error()));
      }
      std::optional<common::CryptoError> failed;
      for_each_api_key(value, [&](std::string& text) {
        if (failed) return;
        auto sealed = common::seal_secret(text, key_);
        if (!sealed) {
          failed = sealed.error();
          return;
        }
        text = std::move(*sealed);
      });
      if (failed) {
        co_return std::unexpected(
            SystemError::Internal(fmt::format("Failed to serialize value: {}", failed->message())));
      }
    }
    writes.emplace_back(key, base::dump_compact(value));
  }
  const bool writes_any = !writes.empty();
  auto applied = co_await repository_->apply_changes(std::move(writes), std::move(deletes));
  if (!applied) {
    co_return std::unexpected(SystemError::Internal(
        (writes_any ? "Failed to upsert preferences: " : "Failed to delete preferences: ") +
        applied.error().message()));
  }
  co_return SystemResult<void>();
}

}  // namespace quroui::system
