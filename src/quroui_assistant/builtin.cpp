#include "quroui_assistant/builtin.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <system_error>
#include <utility>

#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_common/os_error.h"
#include "quroui_extension/skill_store.h"

namespace quroui::assistant {

namespace detail {
std::span<const std::pair<std::string_view, std::string_view>> embedded_assistant_assets();
}  // namespace detail

namespace {

namespace fs = std::filesystem;

std::optional<std::string_view> embedded_assistant_asset(std::string_view path) {
  for (const auto& [name, bytes] : detail::embedded_assistant_assets()) {
    if (name == path) return bytes;
  }
  return std::nullopt;
}

// The whole file, or the error of opening or reading it.
std::expected<std::string, std::error_code> read_manifest_file(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec))
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::error_code(errno ? errno : ENOENT, std::system_category()));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::make_error_code(std::errc::io_error));
  return bytes;
}

std::expected<BuiltinManifest, std::string> parse_manifest_text(std::string_view text) {
  auto parsed = base::parse_json(text);
  if (!parsed) return std::unexpected(parsed.error().message);
  return parse_manifest_value(parsed->value);
}

}  // namespace

BuiltinAssistantRegistry BuiltinAssistantRegistry::load() {
  const char* raw = std::getenv(std::string(kBuiltinAssistantsEnv).c_str());
  if (raw != nullptr && base::is_valid_utf8(raw)) {
    const fs::path dir(raw);
    std::error_code ec;
    const auto status = fs::symlink_status(dir, ec);
    if (!ec && fs::exists(status)) return load_from_dir(dir);
    base::log::warn(kBuiltinLogTarget,
                    "QUROUI_BUILTIN_ASSISTANTS_PATH points to missing directory; falling back to "
                    "embedded assets");
  }
  return load_embedded();
}

BuiltinAssistantRegistry BuiltinAssistantRegistry::load_from_dir(const fs::path& dir) {
  BuiltinAssistantRegistry registry;
  registry.root_ = dir;
  const fs::path file = dir / "assistants.json";
  auto text = read_manifest_file(file);
  if (text && !base::is_valid_utf8(*text)) {
    text = std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  }
  if (!text) {
    base::log::warn(kBuiltinLogTarget,
                    fmt::format("Built-in manifest missing at {}: {}", file.string(),
                                common::os_error_text(text.error())));
    return registry;
  }
  auto manifest = parse_manifest_text(*text);
  if (!manifest) {
    base::log::error(kBuiltinLogTarget,
                     fmt::format("Built-in manifest parse failed: {}", manifest.error()));
    return registry;
  }
  registry.adopt(std::move(*manifest));
  return registry;
}

BuiltinAssistantRegistry BuiltinAssistantRegistry::load_embedded() {
  BuiltinAssistantRegistry registry;
  auto bytes = embedded_assistant_asset("assistants.json");
  if (!bytes) {
    base::log::error(kBuiltinLogTarget, "Embedded built-in manifest missing (assistants.json)");
    return registry;
  }
  auto manifest = parse_manifest_text(*bytes);
  if (!manifest) {
    base::log::error(kBuiltinLogTarget,
                     fmt::format("Embedded built-in manifest parse failed: {}", manifest.error()));
    return registry;
  }
  registry.adopt(std::move(*manifest));
  return registry;
}

void BuiltinAssistantRegistry::adopt(BuiltinManifest manifest) {
  for (auto& entry : manifest.assistants) {
    std::string id = entry.id;
    assistants_.insert_or_assign(std::move(id), std::move(entry));
  }
}

std::vector<const BuiltinAssistant*> BuiltinAssistantRegistry::all() const {
  std::vector<const BuiltinAssistant*> out;
  out.reserve(assistants_.size());
  for (const auto& [id, entry] : assistants_) out.push_back(&entry);
  return out;
}

bool BuiltinAssistantRegistry::has(std::string_view id) const { return find(id) != nullptr; }

const BuiltinAssistant* BuiltinAssistantRegistry::find(std::string_view id) const {
  auto it = assistants_.find(std::string(id));
  return it == assistants_.end() ? nullptr : &it->second;
}

std::optional<std::string> BuiltinAssistantRegistry::read_asset(std::string_view relative) const {
  if (!root_) {
    auto bytes = embedded_assistant_asset(relative);
    if (!bytes) return std::nullopt;
    return std::string(*bytes);
  }
  auto text = read_manifest_file(*root_ / fs::path(std::string(relative)));
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> BuiltinAssistantRegistry::rule_bytes(std::string_view id,
                                                                std::string_view locale) const {
  const BuiltinAssistant* entry = find(id);
  if (entry == nullptr || !entry->rule_file) return std::nullopt;
  // The locale becomes part of a path: "../x" must never leave the set.
  if (!extension::validate_filename(locale)) return std::nullopt;
  std::string path = *entry->rule_file;
  constexpr std::string_view kPlaceholder = "{locale}";
  for (auto at = path.find(kPlaceholder); at != std::string::npos;
       at = path.find(kPlaceholder, at + locale.size())) {
    path.replace(at, kPlaceholder.size(), locale);
  }
  return read_asset(path);
}

std::optional<AvatarAsset> BuiltinAssistantRegistry::avatar_asset(std::string_view id) const {
  const BuiltinAssistant* entry = find(id);
  if (entry == nullptr || !entry->avatar) return std::nullopt;
  const std::string& value = *entry->avatar;
  if (!is_avatar_asset_path(value)) return std::nullopt;
  auto bytes = read_asset(value);
  if (!bytes) return std::nullopt;
  AvatarAsset asset{std::move(*bytes), std::nullopt};
  const std::string name = fs::path(value).filename().string();
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0 && dot + 1 < name.size()) {
    std::string ext = name.substr(dot + 1);
    if (base::is_valid_utf8(ext)) {
      std::ranges::transform(ext, ext.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      });
      asset.extension = std::move(ext);
    }
  }
  return asset;
}

}  // namespace quroui::assistant
