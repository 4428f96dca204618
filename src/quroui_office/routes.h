// The office routes (all POST, JSON bodies, behind the authentication
// layer):
//   /api/{word,excel,ppt}-preview/start {"file_path","workspace"?}
//        -> {"url":"/api/office-watch-proxy/{port}"} (ppt: /api/ppt-proxy/)
//        or, when the preview did not start, {"url":"","error":"QUISTEMOR_*"}
//   /api/{word,excel,ppt}-preview/stop  {"file_path"} -> {"success":true}
//   /api/preview-history/list        {"target"}                -> [snapshot]
//   /api/preview-history/save        {"target","content"}      -> snapshot
//   /api/document/convert            {"file_path","to","workspace"?} -> {"to","result"}
//   /api/preview-history/get-content {"target","snapshot_id"}  -> {"snapshot","content"} | null
// The document must lie inside the allowed roots, or inside the request's
// workspace when the sandbox admits that workspace (inside a root, or the
// stored workspace of a conversation).
#pragma once

#include <memory>

#include "base/http.h"
#include "quroui_file/sandbox.h"
#include "quroui_office/conversion.h"
#include "quroui_office/snapshot.h"
#include "quroui_office/watch_manager.h"

namespace quroui::office {

struct OfficeRouterState {
  std::shared_ptr<QuistemorWatchManager> watch_manager;
  std::shared_ptr<const SnapshotService> snapshot_service;
  std::shared_ptr<const ConversionService> conversion_service;
  file::Roots allowed_roots;
  std::shared_ptr<const file::IKnownWorkspaces> known_workspaces;
};

base::http::Router office_routes(OfficeRouterState state);

}  // namespace quroui::office
