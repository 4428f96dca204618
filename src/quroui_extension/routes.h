// The /api/extensions routes: the loaded extensions, the contributions of
// the enabled ones, an extension's files, translations, permissions and
// risk level, and enable/disable. Every handler is a thin call into the
// registry; a rejected request body is answered before the registry is
// touched.
//
// The asset route serves a file of an extension's directory: the asked path
// is normalised (no "..", no absolute path, no backslash; 403 otherwise),
// made canonical and must still lie inside the canonical extension
// directory (a link out is 403); all file work runs on the blocking pool.
#pragma once

#include <string>
#include <string_view>

#include "base/http.h"
#include "quroui_extension/registry.h"

namespace quroui::extension {

struct ExtensionRouterState {
  ExtensionRegistry registry;
  // The desktop host's own loopback client: ACP adapter environment values
  // expanded from the host's variables are shown unmasked only then.
  bool local_mode = false;
};

// The seventeen routes with the state bound.
base::http::Router extension_routes(ExtensionRouterState state);

// The Content-Type of an asset by its file extension, ASCII case ignored;
// "application/octet-stream" when unknown or absent.
std::string_view content_type_for_path(std::string_view path);

}  // namespace quroui::extension
