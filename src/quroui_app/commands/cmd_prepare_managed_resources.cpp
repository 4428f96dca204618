#include "quroui_app/commands/cmd_prepare_managed_resources.h"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/utf8.h"
#include "quroui_runtime/acp_tool_runtime/types.h"
#include "quroui_runtime/managed_resources.h"
#include "quroui_runtime/node_runtime/node_runtime.h"

namespace pellixcore::commands {
namespace {

namespace acp_tools = quroui::runtime::acp_tool_runtime;
namespace node_runtime = quroui::runtime::node_runtime;

constexpr std::string_view kSubcommand = "prepare-managed-resources";

CliBoundaryError stage_error(std::string_view stage) {
  return CliBoundaryError(kSubcommand, CliErrorKind::PrepareManagedResourcesFailed,
                          "failed to prepare managed resources")
      .with_field("stage", std::string(stage));
}

CliBoundaryError stage_error_with_detail(std::ostream& err, std::string_view stage,
                                         std::string_view detail) {
  err << fmt::format("{} stage={} detail: {}\n", kSubcommand, stage, detail) << std::flush;
  return stage_error(stage);
}

// "  <name padded to 6> -> <path>".
void result_line(std::ostream& out, std::string_view name, const std::filesystem::path& path) {
  out << fmt::format("  {:<6} -> {}\n", name, base::utf8_lossy(path.native())) << std::flush;
}

}  // namespace

base::Task<std::expected<void, CliBoundaryError>> run_prepare_managed_resources(
    std::filesystem::path bundle_out, std::ostream& out, std::ostream& err,
    acp_tools::PrepareLimits limits) {
  std::error_code created;
  std::filesystem::create_directories(bundle_out, created);
  if (created) co_return std::unexpected(stage_error("output.create"));

  auto ensuring = node_runtime::ensure_node_runtime_with_reporter();
  auto runtime = co_await std::move(ensuring);
  if (!runtime) {
    co_return std::unexpected(
        stage_error_with_detail(err, "node.prepare", runtime.error().message()));
  }

  const std::filesystem::path name = runtime->root.filename();
  const std::string& raw_name = name.native();
  if (raw_name.empty() || !base::is_valid_utf8(raw_name)) {
    co_return std::unexpected(stage_error("node.layout"));
  }
  auto exported = quroui::runtime::export_node_runtime_to_root(bundle_out, runtime->root, raw_name);
  if (!exported) {
    co_return std::unexpected(
        stage_error_with_detail(err, "node.export", exported.error().message));
  }

  out << fmt::format("Prepared managed resources under {}\n",
                     base::utf8_lossy(bundle_out.native()));
  result_line(out, "node", *exported);

  for (const auto tool : acp_tools::kManagedAcpTools) {
    auto preparing = acp_tools::prepare_managed_acp_tool_to_root(tool, bundle_out, limits);
    auto prepared = co_await std::move(preparing);
    if (!prepared) {
      co_return std::unexpected(
          stage_error_with_detail(err, "acp.prepare", prepared.error().message()));
    }
    result_line(out, acp_tools::tool_id(tool), prepared->root);
  }
  co_return std::expected<void, CliBoundaryError>{};
}

}  // namespace pellixcore::commands
