#include "quroui_app/commands/cmd_doctor.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <memory>
#include <utility>

#include "base/blocking.h"
#include "base/utf8.h"
#include "quroui_ai_agent/registry/agent_registry.h"
#include "quroui_api_types/agent_metadata.h"
#include "quroui_app/bootstrap/private_files.h"
#include "quroui_db/database.h"
#include "quroui_db/inspect.h"
#include "quroui_db/legacy_import.h"
#include "quroui_db/repository/agent_metadata_repository.h"
#include "quroui_runtime/acp_tool_runtime/validate.h"

namespace pellixcore::commands {
namespace {

namespace ai_agent = quroui::ai_agent;
namespace api_types = quroui::api_types;
using quroui::runtime::node_runtime::DoctorRow;

constexpr std::string_view kDoctorSubcommand = "doctor";

std::string reason_text(const std::optional<ai_agent::UnavailableReason>& reason) {
  if (!reason) return "unavailable (no reason recorded — registry bug)";
  using Kind = ai_agent::UnavailableReason::Kind;
  switch (reason->kind()) {
    case Kind::Disabled:
      return "disabled by user";
    case Kind::NoSpawnCommand:
      return "no spawn command configured (seed data bug)";
    case Kind::BridgeBinaryMissing:
      return fmt::format("bridge `{}` not on $PATH", reason->program());
    case Kind::PrimaryBinaryMissing:
      return fmt::format("CLI `{}` not on $PATH", reason->program());
    case Kind::SpawnCommandMissing:
      return fmt::format("`{}` not on $PATH", reason->program());
    case Kind::ManagedToolUnavailable:
      // The registry's own text is already "managed `<tool>` unavailable: <detail>".
      return reason->to_string();
  }
  return reason->to_string();
}

void print_rows(std::ostream& out, std::string_view title, std::span<const DoctorRow> rows) {
  if (rows.empty()) return;
  out << title << '\n';
  for (const auto& row : rows) {
    out << fmt::format("    {:<16} {:<10} {}\n", row.name, row.status, row.detail);
  }
}

CliBoundaryError database_failed() {
  return CliBoundaryError(kDoctorSubcommand, CliErrorKind::DoctorDatabaseFailed,
                          "doctor failed to open the application database");
}

}  // namespace

void print_database(std::ostream& out, const std::filesystem::path& path,
                    const quroui::db::DatabaseInspection& inspection,
                    const std::filesystem::path* legacy, const std::string* start_refusal) {
  using State = quroui::db::DatabaseInspection::State;
  const std::string shown = base::utf8_lossy(path.native());
  if (start_refusal != nullptr && inspection.state != State::Damaged) {
    if (inspection.state == State::Healthy) {
      out << fmt::format("Database: {}: a start refuses it\n", shown);
    } else if (legacy != nullptr) {
      out << fmt::format(
          "Database: {}: not created yet; a start imports {} into it and refuses it\n", shown,
          base::utf8_lossy(legacy->native()));
    } else {
      out << fmt::format("Database: {}: not created yet; a start refuses to create it\n", shown);
    }
    out << "  " << *start_refusal << '\n';
    out << "A start stops there, before it serves. Doctor changed nothing.\n\n";
    out.flush();
    return;
  }
  switch (inspection.state) {
    case State::Absent:
      if (legacy != nullptr) {
        out << fmt::format("Database: {}: not created yet; a start imports {} into it\n", shown,
                           base::utf8_lossy(legacy->native()));
      } else {
        out << fmt::format("Database: {}: not created yet; a start creates it\n", shown);
      }
      break;
    case State::Healthy:
      out << fmt::format("Database: {}: ok (quick check passed)\n", shown);
      break;
    case State::Damaged:
      out << fmt::format("Database: {}: DAMAGED\n", shown);
      for (const auto& problem : inspection.problems) out << "  " << problem << '\n';
      if (inspection.start_moves_aside) {
        out << fmt::format(
            "A start would move it (with its -wal and -shm) aside as {}.backup.<the start's "
            "time in ms> and begin with an empty database.\n",
            shown);
      } else {
        out << "A start would open it as it is; reading or writing the damaged part fails.\n";
      }
      out << "Doctor changed nothing. Copy the file (with its -wal and -shm) somewhere safe "
             "before the next start.\n";
      break;
  }
  out << '\n';
  out.flush();
}

void print_data_directory_refusal(std::ostream& out, const std::filesystem::path& data_dir,
                                  std::string_view start_refusal) {
  out << fmt::format("Data directory: {}: a start refuses it\n",
                     base::utf8_lossy(data_dir.native()));
  out << "  " << start_refusal << '\n';
  out << "A start stops there, before it serves. Doctor changed nothing.\n\n";
  out.flush();
}

DoctorAgentRow doctor_row_of(const ai_agent::AgentAvailability& entry) {
  DoctorAgentRow row;
  row.id = entry.entry.id;
  row.backend = entry.entry.backend;
  row.source = std::string(ai_agent::agent_source_label(entry.entry.agent_source));
  row.available = entry.entry.available;
  if (row.available) {
    row.detail = entry.entry.resolved_command_path.value_or("<internal>");
  } else {
    row.detail = reason_text(entry.reason);
  }
  return row;
}

void print_environment(std::ostream& out, std::string_view path_text,
                       const std::filesystem::path& data_dir, std::span<const DoctorRow> node_rows,
                       std::span<const DoctorRow> acp_rows) {
  const auto segments =
      static_cast<std::size_t>(std::count(path_text.begin(), path_text.end(), ':')) + 1;
  out << "Pellix local backend doctor — agent CLI detection self-check\n";
  out << fmt::format("  data-dir       : {}\n", base::utf8_lossy(data_dir.native()));
  out << fmt::format("  PATH segments  : {}\n", segments);
  out << fmt::format("  PATH length    : {}\n", path_text.size());
  print_rows(out, "  node runtime   :", node_rows);
  print_rows(out, "  managed acp    :", acp_rows);
  out << '\n';
}

void print_snapshot(std::ostream& out, const std::vector<DoctorAgentRow>& rows) {
  const auto available = static_cast<std::size_t>(
      std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.available; }));
  out << fmt::format("Agents in catalog: {}  available: {}  unavailable: {}\n", rows.size(),
                     available, rows.size() - available);
  out << '\n';
  out << fmt::format("{:<32} {:<10} {:<14} {:<10} {}\n", "ID", "BACKEND", "SOURCE", "STATUS",
                     "REASON / RESOLVED");
  out << std::string(110, '-') << '\n';
  for (const auto& row : rows) {
    out << fmt::format("{:<32} {:<10} {:<14} {:<10} {}\n", row.id, row.backend.value_or("-"),
                       row.source, row.available ? "available" : "missing", row.detail);
  }
  if (available < rows.size()) {
    out << '\n';
    out << "Tip: rows marked `missing` could not resolve their CLI on $PATH from this shell.\n";
    out << "     If a CLI is installed but missing here, the Electron app may inherit a "
           "different PATH —\n";
    out << "     reproduce by launching the app from this same shell or check your login shell "
           "profile.\n";
  }
  out.flush();
}

base::Task<std::expected<void, CliBoundaryError>> run_doctor(std::filesystem::path data_dir,
                                                             bool logs_inside,
                                                             std::string path_text,
                                                             std::ostream& out) {
  const auto node_rows = quroui::runtime::node_runtime::doctor_snapshot();
  const auto acp_rows = quroui::runtime::acp_tool_runtime::doctor_snapshot();
  print_environment(out, path_text, data_dir, node_rows, acp_rows);
  out.flush();

  // The start's own check, so that the doctor names the cause the start
  // stops with (a database that opens read-only would pass every check
  // below).
  if (auto refused = bootstrap::check_data_directory_writable(data_dir, logs_inside)) {
    print_data_directory_refusal(out, data_dir, refused->stderr_line());
    co_return std::unexpected(CliBoundaryError(kDoctorSubcommand,
                                               CliErrorKind::DoctorDataDirRefused,
                                               "a start cannot write the data directory"));
  }

  const std::filesystem::path path = data_dir / quroui::db::kDatabaseFileName;
  auto inspected = quroui::db::inspect_database(path);
  if (!inspected) co_return std::unexpected(database_failed());
  // Before the first start the legacy database, when there is one, is what
  // a start imports and then serves.
  const std::filesystem::path legacy = data_dir / quroui::db::kLegacyDatabaseFileName;
  std::error_code ec;
  const bool imports_legacy = inspected->state == quroui::db::DatabaseInspection::State::Absent &&
                              std::filesystem::is_regular_file(legacy, ec);
  const std::filesystem::path* imported = imports_legacy ? &legacy : nullptr;
  if (inspected->state == quroui::db::DatabaseInspection::State::Damaged) {
    print_database(out, path, *inspected, imported);
    co_return std::unexpected(CliBoundaryError(kDoctorSubcommand,
                                               CliErrorKind::DoctorDatabaseDamaged,
                                               "the application database is damaged"));
  }
  // The catalogue a start would serve, read without changing the data
  // directory. Its migrations are checked as a start checks them.
  const std::filesystem::path source = imports_legacy ? legacy : path;
  std::optional<std::expected<quroui::db::DatabaseView, quroui::db::DatabaseInitError>> view;
  // A named job: GCC 12 destroys owning temporaries inside co_await twice.
  std::function<void()> opening = [&view, &source] {
    view.emplace(quroui::db::DatabaseView::open(source));
  };
  {
    // On a thread of its own that has ended before the doctor goes on: one
    // left to end by itself could still be freeing its per-thread state
    // (the TLS library's, from the migrations' checksums) when a doctor
    // that fails right after it exits.
    boost::asio::thread_pool opener(1);
    co_await base::run_blocking_on(opener, std::move(opening));
    opener.join();
  }
  if (!*view) {
    const quroui::db::DatabaseInitError& failure = view->error();
    if (failure.stage.empty()) {
      print_database(out, path, *inspected, imported);
    } else {
      const std::string refusal = failure.message();
      print_database(out, path, *inspected, imported, &refusal);
    }
    co_return std::unexpected(database_failed());
  }
  print_database(out, path, *inspected, imported);
  const quroui::db::Database* database = &(*view)->database();

  std::vector<DoctorAgentRow> rows;
  bool hydrated = false;
  {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto registry = ai_agent::AgentRegistry::make(
        executor, std::make_shared<quroui::db::SqliteAgentMetadataRepository>(*database));
    auto hydrating = registry->hydrate();
    auto loaded = co_await std::move(hydrating);
    if (loaded) {
      hydrated = true;
      auto snapshotting = registry->availability_snapshot();
      auto entries = co_await std::move(snapshotting);
      rows.reserve(entries.size());
      for (const auto& entry : entries) rows.push_back(doctor_row_of(entry));
    }
  }
  if (!hydrated) {
    (*view)->close();
    co_return std::unexpected(CliBoundaryError(kDoctorSubcommand,
                                               CliErrorKind::DoctorRegistryHydrateFailed,
                                               "doctor failed to hydrate the agent registry"));
  }
  // availability_snapshot lists in catalogue order: sort_order, then name.
  print_snapshot(out, rows);
  (*view)->close();
  co_return std::expected<void, CliBoundaryError>{};
}

}  // namespace pellixcore::commands
