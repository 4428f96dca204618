#include "quroui_app/bootstrap/private_files.h"

#include <unistd.h>

#include <string_view>

#include "base/private_files.h"
#include "quroui_ai_agent/manager/process_registry.h"
#include "quroui_app/bootstrap/environment.h"
#include "quroui_extension/state_file.h"
#include "quroui_runtime/file_io.h"
#include "quroui_skill/external_paths.h"

namespace pellixcore::bootstrap {
namespace {

namespace fs = std::filesystem;

bool is_server_log_file(const fs::path& path) {
  const std::string name = path.filename().string();
  for (std::string_view suffix : {kBackendLogSuffix, kEngineLogSuffix}) {
    if (name.size() > suffix.size() && name.ends_with(suffix) &&
        name[name.size() - suffix.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

void note_failure(std::vector<LooseEntry>& loose, const fs::path& path,
                  const std::expected<void, quroui::runtime::IoError>& done) {
  if (!done) loose.push_back({path.string(), done.error().message});
}

BootstrapError foreign_entry(const fs::path& entry, const base::EntryClaim& claim) {
  return BootstrapError(BootstrapErrorKind::DataInitFailed, "data_dir.owner",
                        "a data directory entry belongs to another user; remove it or make it "
                        "yours (chown), or start with a data directory of your own")
      .with_field("entry", entry.string())
      .with_field("path", claim.subject.string())
      .with_field("owner_uid", std::to_string(claim.owner))
      .with_field("uid", std::to_string(::geteuid()));
}

// Adds what `claim` found about `entry` to `out`; false when it belongs to
// another user.
bool note_claim(DataDirectoryClaim& out, const fs::path& entry, const base::EntryClaim& claim) {
  using Kind = base::EntryClaim::Kind;
  switch (claim.kind) {
    case Kind::kMissing:
    case Kind::kOwn:
      return true;
    case Kind::kTightened:
      out.tightened.push_back({claim.subject.string(), claim.old_mode, claim.new_mode});
      return true;
    case Kind::kFailed:
      out.unchecked.push_back({entry.string(), claim.error.message()});
      return true;
    case Kind::kForeign:
      return false;
  }
  return true;
}

}  // namespace

std::expected<DataDirectoryClaim, BootstrapError> claim_data_directory(const fs::path& data_dir) {
  DataDirectoryClaim out;
  // The folder first: once it is private, nobody else can swap the entries
  // checked next.
  const base::EntryClaim top = base::claim_private_entry(data_dir);
  if (!note_claim(out, data_dir, top)) return std::unexpected(foreign_entry(data_dir, top));
  if (top.kind == base::EntryClaim::Kind::kMissing) return out;
  std::error_code ec;
  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const base::EntryClaim claim = base::claim_private_entry(it->path());
    if (!note_claim(out, it->path(), claim)) {
      return std::unexpected(foreign_entry(it->path(), claim));
    }
  }
  if (ec) out.unchecked.push_back({data_dir.string(), ec.message()});
  return out;
}

std::error_code create_log_dir(const fs::path& log_dir, bool given) {
  std::error_code ec;
  if (given && fs::exists(log_dir, ec)) return {};
  auto made = quroui::runtime::make_private_directory(log_dir);
  if (made || fs::is_directory(log_dir, ec)) return {};
  return made.error().code;
}

std::vector<LooseEntry> tighten_private_entries(const fs::path& data_dir, const fs::path& log_dir) {
  std::vector<LooseEntry> loose;
  std::error_code ec;
  // Also when the logs now go elsewhere: the folder still holds earlier ones.
  if (const fs::path logs = data_dir / "logs"; fs::exists(logs, ec)) {
    note_failure(loose, logs, quroui::runtime::make_private_directory(logs));
  }
  const fs::path runtime_dir = data_dir / "runtime";
  note_failure(loose, runtime_dir, quroui::runtime::make_private_directory(runtime_dir));
  for (const fs::path& file : {quroui::ai_agent::process_registry::registry_path(data_dir),
                               quroui::extension::resolve_state_file_path(data_dir),
                               data_dir / quroui::skill::kExternalPathsFileName}) {
    note_failure(loose, file, quroui::runtime::make_private_file(file));
  }
  return loose;
}

std::vector<LooseEntry> tighten_old_log_files(const fs::path& log_dir) {
  std::vector<LooseEntry> loose;
  std::error_code ec;
  for (fs::directory_iterator it(log_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_server_log_file(it->path())) {
      note_failure(loose, it->path(), quroui::runtime::make_private_file(it->path()));
    }
  }
  return loose;
}

}  // namespace pellixcore::bootstrap
