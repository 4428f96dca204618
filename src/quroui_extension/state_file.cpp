#include "quroui_extension/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "base/json.h"
#include "base/logging.h"
#include "base/private_files.h"
#include "base/record.h"
#include "base/utf8.h"

namespace quroui::extension {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStateTarget = "quroui_extension::state";

// The records as the file holds them.
struct PersistedExtensionState {
  bool enabled = false;
  std::optional<bool> installed;
  std::optional<std::string> last_version;
};

struct PersistedStates {
  std::uint32_t version = 0;
  std::map<std::string, PersistedExtensionState> extensions;
};

constexpr auto json_record(base::Tag<PersistedExtensionState>) {
  using R = PersistedExtensionState;
  return base::record<R>("PersistedExtensionState", base::field("enabled", &R::enabled),
                         base::optional("installed", &R::installed),
                         base::optional("lastVersion", &R::last_version));
}

constexpr auto json_record(base::Tag<PersistedStates>) {
  using R = PersistedStates;
  return base::record<R>("PersistedStates", base::field("version", &R::version),
                         base::with_default("extensions", &R::extensions));
}

ExtensionError io_error(int errno_value) {
  return ExtensionError::io(std::error_code(errno_value, std::system_category()));
}

// Closes the descriptor when it goes.
struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// The whole file, or the errno of the step that failed.
std::expected<std::string, int> read_whole_file(const fs::path& path) {
  FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(errno);
  std::string out;
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// Creates or truncates `path` with `text` and flushes it to stable storage
// before it closes, so that a rename of it never publishes an empty file.
// The file is 0600: the states name what the user installed, which is no
// other user's business. fchmod also covers a leftover temporary file of
// another mode and a umask that narrowed the mode given to open.
std::expected<void, int> write_durably(const fs::path& path, std::string_view text) {
  FileDescriptor file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  if (file.fd < 0) return std::unexpected(errno);
  if (::fchmod(file.fd, 0600) != 0) return std::unexpected(errno);
  while (!text.empty()) {
    const ssize_t n = ::write(file.fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(file.fd) != 0) return std::unexpected(errno);
  const int fd = std::exchange(file.fd, -1);
  if (::close(fd) != 0) return std::unexpected(errno);
  return {};
}

void append_key(std::string& out, std::string_view indent, std::string_view key) {
  out += indent;
  base::append_json_string(out, key);
  out += ": ";
}

}  // namespace

fs::path resolve_state_file_path(const fs::path& data_dir) {
  if (const char* env = std::getenv("QUROUI_EXTENSION_STATES_FILE"); env != nullptr) {
    const std::string text = base::utf8_lossy(env);
    const std::string_view trimmed = base::trim_unicode(text);
    if (!trimmed.empty()) return fs::path(std::string(trimmed));
  }
  return data_dir / "extension-states.json";
}

std::expected<ExtensionStates, ExtensionError> parse_extension_states(std::string_view text,
                                                                      const fs::path& path) {
  auto persisted = base::read_json<PersistedStates>(text);
  if (!persisted) {
    // The reader's own text, which names the record where a value of the
    // wrong kind stands ("struct PersistedStates").
    const auto& error = persisted.error();
    std::string text = error.message;
    if (!error.path.empty()) text += " at " + error.path;
    return std::unexpected(ExtensionError::json(std::move(text)));
  }
  if (persisted->version != 1) {
    return std::unexpected(ExtensionError::state_persistence(
        "unsupported extension state file version " + std::to_string(persisted->version) + " at " +
        path.string()));
  }
  ExtensionStates states;
  for (auto& [name, entry] : persisted->extensions) {
    ExtensionState state;
    state.name = name;
    state.enabled = entry.enabled;
    if (entry.installed.value_or(false)) state.installed_at = 0;
    state.version = std::move(entry.last_version).value_or("");
    states.emplace(name, std::move(state));
  }
  return states;
}

std::string format_extension_states(const ExtensionStates& states) {
  std::string out = "{\n  \"version\": 1,\n  \"extensions\": {";
  if (states.empty()) {
    out += "}\n}";
    return out;
  }
  bool first = true;
  for (const auto& [name, state] : states) {
    out += first ? "\n" : ",\n";
    first = false;
    append_key(out, "    ", name);
    out += "{\n";
    append_key(out, "      ", "enabled");
    out += state.enabled ? "true" : "false";
    out += ",\n";
    append_key(out, "      ", "installed");
    out += state.installed_at ? "true" : "null";
    out += ",\n";
    append_key(out, "      ", "lastVersion");
    if (state.version.empty()) {
      out += "null";
    } else {
      base::append_json_string(out, state.version);
    }
    out += "\n    }";
  }
  out += "\n  }\n}";
  return out;
}

fs::path state_temp_path(const fs::path& path) {
  fs::path temp = path;
  temp.replace_extension("json.tmp");
  return temp;
}

std::expected<ExtensionStates, ExtensionError> load_states_from_file(const fs::path& path) {
  auto text = read_whole_file(path);
  if (!text) {
    if (text.error() == ENOENT) {
      base::log::debug(kStateTarget, "no state file found — starting fresh",
                       {{"path", path.string()}});
      return ExtensionStates{};
    }
    ExtensionError error = io_error(text.error());
    base::log::warn(kStateTarget, "failed to read state file",
                    {{"path", path.string()}, {"error", error.message()}});
    return std::unexpected(std::move(error));
  }
  return parse_extension_states(*text, path);
}

std::expected<void, ExtensionError> save_states_to_file(const fs::path& path,
                                                        const ExtensionStates& states) {
  if (const fs::path parent = path.parent_path(); !parent.empty()) {
    struct stat info {};
    if (::stat(parent.c_str(), &info) != 0) {
      if (std::error_code ec = base::create_private_directories(parent)) {
        return std::unexpected(ExtensionError::io(ec));
      }
    }
  }
  const fs::path temp = state_temp_path(path);
  if (auto written = write_durably(temp, format_extension_states(states)); !written) {
    return std::unexpected(io_error(written.error()));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) return std::unexpected(io_error(errno));
  return {};
}

}  // namespace quroui::extension
