// The external office tool "quistemor": where it is looked for, how it is
// probed, installed and updated, and the watch process that serves one
// document's live preview on a loopback port.
//
// Outside values (the installer's addresses and digest, the release page)
// are settings without built-in values. Without a digest nothing is
// downloaded or run; without a release page the update check is skipped.
// Every run of the tool or its installer has a time limit, after which its
// whole process group is killed and the error names the limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/task.h"
#include "quroui_office/error.h"
#include "quroui_runtime/spawn.h"

namespace quroui::office {

enum class DocType { Word, Excel, Ppt };
// "word", "excel", "ppt".
std::string_view doc_type_name(DocType type);

struct QuistemorSettings {
  // The installer script: the primary address (its path "/install.sh") and
  // the fallback, tried when the primary download fails.
  std::optional<std::string> installer_url;
  std::optional<std::string> installer_fallback_url;
  // The installer's expected SHA-256, lowercase hex.
  std::optional<std::string> installer_sha256;
  // The "latest release" page; it redirects to the newest tag's page.
  std::optional<std::string> release_url;
  std::chrono::milliseconds probe_limit{std::chrono::seconds(30)};
  std::chrono::milliseconds release_limit{std::chrono::seconds(30)};
  std::chrono::milliseconds install_limit{std::chrono::seconds(600)};

  // QUROUI_QUISTEMOR_INSTALLER_URL, QUROUI_QUISTEMOR_INSTALLER_FALLBACK_URL,
  // QUROUI_QUISTEMOR_INSTALLER_SHA256 and QUROUI_QUISTEMOR_RELEASE_URL; an
  // empty value counts as unset.
  static QuistemorSettings from_env();
};

struct QuistemorInstallCommand {
  std::string program;
  std::vector<std::string> arguments;
};

// `bash -c <line> quistemor-installer <primary> <fallback> <digest>`: the
// values reach the line as positional parameters, never spliced into it.
// The line downloads into a mktemp file (fallback on failure), runs it with
// bash only when its SHA-256 matches, removes it and exits with the status
// of the last step that ran (1 for a failed download or a mismatch).
QuistemorInstallCommand install_command(const QuistemorSettings& settings);

// "quistemor" on PATH, else $LOCALAPPDATA/QuisteMor/quistemor.exe, else
// $HOME/.local/bin/quistemor; the first that is a regular file.
std::optional<std::filesystem::path> resolve_quistemor_path();

// The last whitespace-separated token without its leading "v"s.
std::string normalize_quistemor_version(std::string_view text);

// True when "--version" and "watch --help" both exit 0 within `limit`.
base::Task<bool> quistemor_supports_watch(std::filesystem::path tool,
                                          std::chrono::milliseconds limit);

// The owner of one watch process. Neither operation waits: while another
// thread is inside one, `kill` does nothing and `is_alive` reports false.
class ProcessHandle {
 public:
  virtual ~ProcessHandle() = default;
  // Kills the process's whole group (helpers it left behind included) and
  // empties the handle; dropping the handle does the same.
  virtual void kill() = 0;
  virtual bool is_alive() = 0;
  // True when the socket listening on `port` is the process's own (its
  // group's): the port it was given may have been taken by another program
  // before it could bind it.
  virtual bool serves(std::uint16_t port) = 0;
};

class ProcessSpawner {
 public:
  virtual ~ProcessSpawner() = default;
  virtual base::Task<OfficeResult<std::unique_ptr<ProcessHandle>>> spawn_quistemor(
      std::string file_path, std::uint16_t port, DocType doc_type) const = 0;
  virtual base::Task<OfficeResult<void>> install_quistemor() const = 0;
  virtual base::Task<bool> is_quistemor_installed() const = 0;
  virtual base::Task<OfficeResult<void>> check_update() const = 0;
};

// The production spawner. It keeps nothing between calls but its settings:
// every call looks the tool up and probes it anew.
class DefaultProcessSpawner final : public ProcessSpawner {
 public:
  explicit DefaultProcessSpawner(QuistemorSettings settings) : settings_(std::move(settings)) {}

  base::Task<OfficeResult<std::unique_ptr<ProcessHandle>>> spawn_quistemor(
      std::string file_path, std::uint16_t port, DocType doc_type) const override;
  base::Task<OfficeResult<void>> install_quistemor() const override;
  base::Task<bool> is_quistemor_installed() const override;
  base::Task<OfficeResult<void>> check_update() const override;

 private:
  QuistemorSettings settings_;
};

// A handle over a started child (its own group, killed with its group when
// dropped).
std::unique_ptr<ProcessHandle> make_process_handle(runtime::Child child);

// "took longer than 30 s" style text for a time limit.
std::string limit_text(std::chrono::milliseconds limit);

}  // namespace quroui::office
