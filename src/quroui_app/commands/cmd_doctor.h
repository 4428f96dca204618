// The `doctor` command: a self-check run from a terminal. It prints how the
// backend sees its environment (data directory, PATH, the managed Node
// runtime and ACP tools) and which catalogue agents it could start from
// this shell, and why the others are missing. It opens the server's
// database and fills the same agent registry, but starts no server and sets
// up no logging.
//
//   Pellix local backend doctor — agent CLI detection self-check
//     data-dir       : /home/u/.pellix
//     PATH segments  : 7
//     ...
//   Agents in catalog: 33  available: 3  unavailable: 30
//
//   ID                               BACKEND    SOURCE         STATUS     REASON / RESOLVED
//   ---------------------------------------------------------------------------------- ...
//   claude                           claude     Builtin        available  /usr/bin/claude
//   codebuddy                        codebuddy  Builtin        missing    CLI `codebuddy` not on
//   $PATH
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/task.h"
#include "quroui_app/commands/error.h"
#include "quroui_runtime/node_runtime/node_runtime.h"

namespace quroui::db {
struct DatabaseInspection;
}

namespace quroui::ai_agent {
struct AgentAvailability;
}

namespace pellixcore::commands {

// One catalogue row as the report shows it.
struct DoctorAgentRow {
  std::string id;
  std::optional<std::string> backend;
  // "Internal", "Builtin", "Extension" or "Custom".
  std::string source;
  bool available = false;
  // The resolved command ("<internal>" without one) of an available row, the
  // reason of a missing one.
  std::string detail;
};

// The row of a registry entry: an available one shows its resolved command;
// a missing one its reason in the doctor's own words ("disabled by user",
// "CLI `x` not on $PATH", ...; "unavailable (no reason recorded — registry
// bug)" when it has none).
DoctorAgentRow doctor_row_of(const quroui::ai_agent::AgentAvailability& entry);

// The environment section: title, data directory, PATH segment count and
// length, the Node runtime's and the ACP tools' rows (each group only when
// it has rows), then an empty line.
void print_environment(std::ostream& out, std::string_view path_text,
                       const std::filesystem::path& data_dir,
                       std::span<const quroui::runtime::node_runtime::DoctorRow> node_rows,
                       std::span<const quroui::runtime::node_runtime::DoctorRow> acp_rows);

// The catalogue section for `rows` in the order given: counts, table and,
// when a row is missing, the tip lines.
void print_snapshot(std::ostream& out, const std::vector<DoctorAgentRow>& rows);

// The database section: the file's state and, when it is damaged, SQLite's
// words for the damage and what the next start would do with the file.
// `legacy`: the legacy database a start would import into an absent file.
// `start_refusal`: the error a start stops with on a file that is not
// damaged (a migration it refuses), "{stage}: {error}".
void print_database(std::ostream& out, const std::filesystem::path& path,
                    const quroui::db::DatabaseInspection& inspection,
                    const std::filesystem::path* legacy = nullptr,
                    const std::string* start_refusal = nullptr);

// The data directory section of a data directory a start refuses:
// `start_refusal` is the line the start writes to standard error for it.
void print_data_directory_refusal(std::ostream& out, const std::filesystem::path& data_dir,
                                  std::string_view start_refusal);

// The whole command: environment, the data directory's write access as a
// start checks it (bootstrap::check_data_directory_writable; `logs_inside`
// when no --log-dir moves the logs out of it), database (`data_dir`/pellix-backend.db,
// inspected read-only, never changed; its migrations checked by the
// start-up's own steps, on a copy when a start would apply or refuse one),
// registry, catalogue. CLI_DOCTOR_DATA_DIR_REFUSED after the data
// directory section when a start could not write the data directory (the
// section holds the start's own line); CLI_DOCTOR_DATABASE_DAMAGED after the database
// section when the file is damaged; CLI_DOCTOR_DATABASE_FAILED after it
// when a start would refuse the file (the section names the stage and the
// migration) or the doctor could not read it; else
// CLI_DOCTOR_REGISTRY_HYDRATE_FAILED; what was printed before a failure
// stays.
base::Task<std::expected<void, CliBoundaryError>> run_doctor(std::filesystem::path data_dir,
                                                             bool logs_inside,
                                                             std::string path_text,
                                                             std::ostream& out);

}  // namespace pellixcore::commands
