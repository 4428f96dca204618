#include "quroui_app/commands/cmd_doctor.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cstddef>
#include <memory>
#include <utility>

#include "base/utf8.h"
#include "quroui_ai_agent/registry/agent_registry.h"
#include "quroui_api_types/agent_metadata.h"
#include "quroui_db/database.h"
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
                                                             std::string path_text,
                                                             std::ostream& out) {
  const auto node_rows = quroui::runtime::node_runtime::doctor_snapshot();
  const auto acp_rows = quroui::runtime::acp_tool_runtime::doctor_snapshot();
  print_environment(out, path_text, data_dir, node_rows, acp_rows);
  out.flush();

  const std::filesystem::path path = data_dir / quroui::db::kDatabaseFileName;
  if (!quroui::db::maybe_copy_legacy_database(path)) co_return std::unexpected(database_failed());
  auto opening = quroui::db::init_database_staged(path);
  auto database = co_await std::move(opening);
  if (!database) co_return std::unexpected(database_failed());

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
    auto closing = database->close();
    co_await std::move(closing);
    co_return std::unexpected(CliBoundaryError(kDoctorSubcommand,
                                               CliErrorKind::DoctorRegistryHydrateFailed,
                                               "doctor failed to hydrate the agent registry"));
  }
  // availability_snapshot lists in catalogue order: sort_order, then name.
  print_snapshot(out, rows);
  auto closing = database->close();
  co_await std::move(closing);
  co_return std::expected<void, CliBoundaryError>{};
}

}  // namespace pellixcore::commands
