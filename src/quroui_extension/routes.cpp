#include "quroui_extension/routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <memory>
#include <system_error>
#include <utility>

#include "base/blocking.h"
#include "base/logging.h"
#include "quroui_api_types/extension.h"
#include "quroui_api_types/response.h"
#include "quroui_common/error.h"
#include "quroui_common/served_file.h"
#include "quroui_common/timestamp.h"
#include "quroui_extension/contained_file.h"
#include "quroui_extension/permission.h"
#include "quroui_runtime/scoped_fd.h"

namespace quroui::extension {
namespace {

namespace fs = std::filesystem;
using base::HttpResponse;
using base::http::Request;

constexpr std::string_view kExtensionRoutesTarget = "quroui_extension::routes";

template <class T>
HttpResponse extension_ok(const T& data) {
  return base::json_response(200, base::write_json(api_types::ApiResponse<T>::ok(data)));
}

HttpResponse extension_error_answer(ExtensionError error) {
  common::ApiError api = to_api_error(std::move(error));
  return api.into_response();
}

HttpResponse extension_not_found(std::string_view name) {
  return common::ApiError::NotFound("Extension not found: " + std::string(name)).into_response();
}

template <class T, class F>
HttpResponse extension_items(const std::vector<T>& list, F to_item) {
  base::Json items = base::Json::array();
  for (const auto& item : list) items.push_back(to_item(item));
  return extension_ok(items);
}

base::Task<HttpResponse> get_extensions(ExtensionRouterState state, Request&) {
  co_return extension_ok(co_await state.registry.get_loaded_extensions());
}

base::Task<HttpResponse> get_themes(ExtensionRouterState state, Request&) {
  auto themes = co_await state.registry.get_themes();
  const auto now = common::now_ms();
  co_return extension_items(themes,
                            [now](const ResolvedTheme& t) { return theme_list_item(t, now); });
}

base::Task<HttpResponse> get_assistants(ExtensionRouterState state, Request&) {
  co_return extension_items(co_await state.registry.get_assistants(), assistant_list_item);
}

base::Task<HttpResponse> get_acp_adapters(ExtensionRouterState state, Request&) {
  const bool mask = !state.local_mode;
  co_return extension_items(
      co_await state.registry.get_acp_adapters(),
      [mask](const ResolvedAcpAdapter& a) { return acp_adapter_list_item(a, mask); });
}

base::Task<HttpResponse> get_agents(ExtensionRouterState state, Request&) {
  co_return extension_items(co_await state.registry.get_agents(), agent_list_item);
}

base::Task<HttpResponse> get_mcp_servers(ExtensionRouterState state, Request&) {
  auto servers = co_await state.registry.get_mcp_servers();
  const auto now = common::now_ms();
  co_return extension_items(
      servers, [now](const ResolvedMcpServer& s) { return mcp_server_list_item(s, now); });
}

base::Task<HttpResponse> get_skills(ExtensionRouterState state, Request&) {
  co_return extension_items(co_await state.registry.get_skills(), skill_list_item);
}

base::Task<HttpResponse> get_channel_plugins(ExtensionRouterState state, Request&) {
  co_return extension_items(co_await state.registry.get_channel_plugins(),
                            channel_plugin_list_item);
}

base::Task<HttpResponse> get_settings_tabs(ExtensionRouterState state, Request&) {
  co_return extension_ok(co_await state.registry.get_settings_tabs());
}

base::Task<HttpResponse> get_webui(ExtensionRouterState state, Request&) {
  co_return extension_ok(co_await state.registry.get_webui());
}

base::Task<HttpResponse> get_agent_activity(ExtensionRouterState, Request&) {
  co_return extension_ok(base::Json::object());
}

base::Task<HttpResponse> get_i18n(ExtensionRouterState state, Request& req) {
  auto body = common::read_json_body<api_types::GetI18nRequest>(req);
  if (!body) co_return body.error().into_response();
  auto tables = co_await state.registry.get_i18n_for_locale(std::move(body->locale));
  base::Json data = base::Json::object();
  for (auto& [ext, table] : tables) {
    base::Json t = base::Json::object();
    for (auto& [key, text] : table) t[key] = std::move(text);
    data[ext] = std::move(t);
  }
  co_return extension_ok(data);
}

base::Task<HttpResponse> get_permissions(ExtensionRouterState state, Request& req) {
  auto body = common::read_json_body<api_types::GetPermissionsRequest>(req);
  if (!body) co_return body.error().into_response();
  auto ext = co_await state.registry.get_extension_by_name(body->name);
  if (!ext) co_return extension_not_found(body->name);
  co_return extension_ok(
      build_permission_summary(ext->manifest.permissions.value_or(ExtPermissions{})));
}

base::Task<HttpResponse> get_risk_level(ExtensionRouterState state, Request& req) {
  auto body = common::read_json_body<api_types::GetRiskLevelRequest>(req);
  if (!body) co_return body.error().into_response();
  auto ext = co_await state.registry.get_extension_by_name(body->name);
  if (!ext) co_return extension_not_found(body->name);
  base::Json data = base::Json::object();
  data["riskLevel"] = std::string(
      base::wire_name(risk_level_of(ext->manifest.permissions.value_or(ExtPermissions{}))));
  co_return extension_ok(data);
}

HttpResponse extension_switched(std::expected<void, ExtensionError> result) {
  if (!result) return extension_error_answer(std::move(result.error()));
  return base::json_response(200, base::write_json(api_types::empty_data()));
}

base::Task<HttpResponse> enable_extension(ExtensionRouterState state, Request& req) {
  auto body = common::read_json_body<api_types::EnableExtensionRequest>(req);
  if (!body) co_return body.error().into_response();
  co_return extension_switched(co_await state.registry.enable_extension(std::move(body->name)));
}

base::Task<HttpResponse> disable_extension(ExtensionRouterState state, Request& req) {
  auto body = common::read_json_body<api_types::DisableExtensionRequest>(req);
  if (!body) co_return body.error().into_response();
  co_return extension_switched(
      co_await state.registry.disable_extension(std::move(body->name), std::move(body->reason)));
}

// --- the asset route ----------------------------------------------------------------

HttpResponse map_asset_lookup_error(std::error_code error, std::string_view text) {
  if (error == std::errc::no_such_file_or_directory) {
    return common::ApiError::NotFound("Extension asset not found").into_response();
  }
  base::log::warn(kExtensionRoutesTarget, "extension asset could not be served",
                  {{"error", std::string(text)}});
  return common::ApiError::Internal(std::string(text)).into_response();
}

HttpResponse map_asset_lookup_error(std::error_code error) {
  return map_asset_lookup_error(error, ExtensionError::io(error).message());
}

struct AssetCanonical {
  fs::path path;
  std::error_code error;
};

base::Task<AssetCanonical> asset_canonical(fs::path path) {
  auto job = [p = std::move(path)] {
    AssetCanonical out;
    out.path = fs::canonical(p, out.error);
    return out;
  };
  auto task = base::run_blocking_for(std::move(job));
  co_return co_await std::move(task);
}

// An asset file opened for sending: its descriptor and its size when
// opened.
struct AssetFile {
  std::shared_ptr<runtime::ScopedFd> fd;
  std::uint64_t size = 0;
  std::error_code error;
};

base::Task<AssetFile> asset_open(fs::path path) {
  auto job = [p = std::move(path)] {
    AssetFile out;
    // The path is canonical already: a link in its last part is one put
    // there since, and a named pipe must not hold a pool thread in open.
    runtime::ScopedFd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.ok()) {
      out.error = std::error_code(errno, std::generic_category());
      return out;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      out.error = std::error_code(errno, std::generic_category());
      return out;
    }
    if (S_ISDIR(st.st_mode)) {
      out.error = std::make_error_code(std::errc::is_a_directory);
      return out;
    }
    if (!S_ISREG(st.st_mode)) {
      out.error = std::make_error_code(std::errc::not_supported);
      return out;
    }
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.fd = std::make_shared<runtime::ScopedFd>(std::move(fd));
    return out;
  };
  auto task = base::run_blocking_for(std::move(job));
  co_return co_await std::move(task);
}

// Large enough that a big asset takes few pool jobs, small enough that many
// downloads at once hold little memory.
constexpr std::size_t kAssetPiece = 256 * 1024;

// Sends the file piece by piece from where it was opened, each read on the
// blocking pool; only one piece per download is held at a time. A read that
// fails or a file cut short ends the body early, and the server then closes
// the connection rather than let the short body pass for whole.
base::BodyProducer asset_body(std::shared_ptr<runtime::ScopedFd> fd, std::uint64_t size) {
  return [fd = std::move(fd), size](base::BodySink& sink) -> base::Task<void> {
    std::uint64_t offset = 0;
    while (offset < size) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(kAssetPiece, size - offset));
      auto job = [fd, offset, want] {
        std::string piece(want, '\0');
        ssize_t n = -1;
        do {
          n = ::pread(fd->get(), piece.data(), want, static_cast<off_t>(offset));
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
          return std::expected<std::string, std::error_code>(
              std::unexpected(std::error_code(errno, std::generic_category())));
        }
        piece.resize(static_cast<std::size_t>(n));
        return std::expected<std::string, std::error_code>(std::move(piece));
      };
      auto read = co_await base::run_blocking_for(std::move(job));
      if (!read) {
        base::log::warn(kExtensionRoutesTarget, "extension asset could not be read",
                        {{"error", read.error().message()}});
        co_return;
      }
      if (read->empty()) co_return;  // the file shrank since it was opened
      offset += read->size();
      if (!co_await sink.write(std::move(*read))) co_return;
    }
  };
}

base::Task<HttpResponse> get_extension_asset(ExtensionRouterState state, Request& req) {
  const std::string name(req.param("extension_name"));
  const std::string asset(req.param("asset_path"));
  auto ext = co_await state.registry.get_extension_by_name(name);
  if (!ext) co_return extension_not_found(name);
  auto root = co_await asset_canonical(fs::path(ext->directory));
  if (root.error) co_return map_asset_lookup_error(root.error);
  auto relative = normalize_relative_asset_path(asset);
  if (!relative) {
    co_return common::ApiError::Forbidden("Asset path escapes extension root: " + name + "/" +
                                          asset)
        .into_response();
  }
  auto candidate = co_await asset_canonical(root.path / *relative);
  if (candidate.error) co_return map_asset_lookup_error(candidate.error);
  if (!lies_under(candidate.path, root.path)) {
    co_return common::ApiError::Forbidden("Asset path escapes extension root: " +
                                          display_path(candidate.path))
        .into_response();
  }
  auto file = co_await asset_open(candidate.path);
  if (file.error) co_return map_asset_lookup_error(file.error);
  const std::string_view type = content_type_for_path(candidate.path.string());
  HttpResponse response;
  response.status = 200;
  response.headers.emplace_back("content-type", std::string(type));
  response.headers.emplace_back("cache-control", "public, max-age=3600");
  // An extension's page runs in its frame, but never as a page of the API:
  // whatever permissions its manifest declares, it gets no API origin.
  common::add_served_file_headers(response, type, common::ServedScripts::Isolated);
  response.body_length = file.size;
  response.body_producer = asset_body(std::move(file.fd), file.size);
  co_return response;
}

struct MimeRow {
  std::string_view extension;
  std::string_view type;
};
constexpr std::array kAssetMimeRows{
    MimeRow{"html", "text/html"},
    MimeRow{"htm", "text/html"},
    MimeRow{"css", "text/css"},
    MimeRow{"js", "text/javascript"},
    MimeRow{"mjs", "application/javascript"},
    MimeRow{"json", "application/json"},
    MimeRow{"map", "text/plain"},
    MimeRow{"svg", "image/svg+xml"},
    MimeRow{"png", "image/png"},
    MimeRow{"jpg", "image/jpeg"},
    MimeRow{"jpeg", "image/jpeg"},
    MimeRow{"gif", "image/gif"},
    MimeRow{"webp", "image/webp"},
    MimeRow{"avif", "image/avif"},
    MimeRow{"ico", "image/x-icon"},
    MimeRow{"bmp", "image/bmp"},
    MimeRow{"webmanifest", "application/manifest+json"},
    MimeRow{"yaml", "text/x-yaml"},
    MimeRow{"yml", "text/x-yaml"},
    MimeRow{"toml", "text/x-toml"},
    MimeRow{"zip", "application/zip"},
    MimeRow{"woff", "application/font-woff"},
    MimeRow{"woff2", "font/woff2"},
    MimeRow{"ttf", "font/ttf"},
    MimeRow{"otf", "application/font-sfnt"},
    MimeRow{"eot", "application/vnd.ms-fontobject"},
    MimeRow{"txt", "text/plain"},
    MimeRow{"md", "text/markdown"},
    MimeRow{"xml", "text/xml"},
    MimeRow{"wasm", "application/wasm"},
    MimeRow{"pdf", "application/pdf"},
    MimeRow{"mp3", "audio/mpeg"},
    MimeRow{"wav", "audio/wav"},
    MimeRow{"ogg", "audio/ogg"},
    MimeRow{"mp4", "video/mp4"},
    MimeRow{"webm", "video/webm"},
    MimeRow{"ts", "video/vnd.dlna.mpeg-tts"},
    MimeRow{"csv", "text/csv"},
    MimeRow{"jsx", "text/jsx"},
    MimeRow{"tsx", "text/tsx"},
    MimeRow{"mov", "video/quicktime"},
    MimeRow{"tif", "image/tiff"},
    MimeRow{"tiff", "image/tiff"},
    MimeRow{"gz", "application/gzip"},
    MimeRow{"tar", "application/x-tar"},
};

bool mime_extension_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string_view content_type_for_path(std::string_view path) {
  constexpr std::string_view kOctets = "application/octet-stream";
  const auto slash = path.rfind('/');
  const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = file.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return kOctets;
  const std::string_view ext = file.substr(dot + 1);
  if (ext.empty()) return kOctets;
  for (const auto& row : kAssetMimeRows) {
    if (mime_extension_equal(row.extension, ext)) return row.type;
  }
  return kOctets;
}

base::http::Router extension_routes(ExtensionRouterState state) {
  using base::http::bind_state;
  base::http::Router router;
  router.get("/api/extensions", bind_state(state, get_extensions));
  router.get("/api/extensions/themes", bind_state(state, get_themes));
  router.get("/api/extensions/assistants", bind_state(state, get_assistants));
  router.get("/api/extensions/acp-adapters", bind_state(state, get_acp_adapters));
  router.get("/api/extensions/agents", bind_state(state, get_agents));
  router.get("/api/extensions/mcp-servers", bind_state(state, get_mcp_servers));
  router.get("/api/extensions/skills", bind_state(state, get_skills));
  router.get("/api/extensions/channel-plugins", bind_state(state, get_channel_plugins));
  router.get("/api/extensions/settings-tabs", bind_state(state, get_settings_tabs));
  router.get("/api/extensions/{extension_name}/assets/{*asset_path}",
             bind_state(state, get_extension_asset));
  router.get("/api/extensions/webui", bind_state(state, get_webui));
  router.get("/api/extensions/agent-activity", bind_state(state, get_agent_activity));
  router.post("/api/extensions/i18n", bind_state(state, get_i18n));
  router.post("/api/extensions/permissions", bind_state(state, get_permissions));
  router.post("/api/extensions/risk-level", bind_state(state, get_risk_level));
  router.post("/api/extensions/enable", bind_state(state, enable_extension));
  router.post("/api/extensions/disable", bind_state(state, disable_extension));
  return router;
}

}  // namespace quroui::extension
