// Request bodies and WebSocket messages read as records: each record that reads the text must
// write it back and read the written text to the same record. The records
// cover the toolkit's field kinds: required, optional, defaulted, tristate,
// enumerations, free-form values, nested records and lists, a tagged union
// with its array form, key aliases and read-only enumeration texts (the
// stored team slot).
#include <cstddef>
#include <cstdint>

#include "base/json.h"
#include "fuzz/check.h"
#include "fuzz/record_round_trip.h"
#include "quroui_api_types/acp_session.h"
#include "quroui_api_types/agent_build_extra.h"
#include "quroui_api_types/agent_metadata.h"
#include "quroui_api_types/connection_test.h"
#include "quroui_api_types/conversation.h"
#include "quroui_api_types/mcp.h"
#include "quroui_api_types/protocol_detection.h"
#include "quroui_api_types/provider.h"
#include "quroui_api_types/provider_models.h"
#include "quroui_api_types/remote_agent.h"
#include "quroui_api_types/runtime_status.h"
#include "quroui_api_types/team.h"
#include "quroui_api_types/websocket.h"
#include "quroui_auth/jwt.h"
#include "quroui_auth/records.h"
#include "quroui_file/records.h"
#include "quroui_file/snapshot_records.h"
#include "quroui_file/watch_records.h"
#include "quroui_team/types.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = base::parse_json(fuzz::as_text(data, size));
  if (!parsed) return 0;
  namespace api = quroui::api_types;
  namespace auth = quroui::auth;
  fuzz::check_record_round_trips<
      auth::LoginRequest, auth::RefreshTokenRequest, auth::TokenPayload,
      api::CreateConversationRequest, api::UpdateConversationRequest, api::SendMessageRequest,
      api::UpdateConversationArtifactRequest, api::CreateTeamRequest, api::CreateRemoteAgentRequest,
      api::UpdateRemoteAgentRequest, api::SessionMcpServer, api::WsMessage,
      api::EnsureNodeRuntimeRequest, api::EnsureManagedAcpToolRequest,
      api::CustomAgentUpsertRequest, api::SetEnabledRequest, api::TryConnectCustomAgentRequest,
      api::AcpHealthCheckRequest, api::TestRemoteAgentConnectionRequest, api::CreateProviderRequest,
      api::UpdateProviderRequest, api::DetectProtocolRequest, api::TestBedrockConnectionRequest,
      api::FetchModelsRequest, api::FetchModelsAnonymousRequest, quroui::file::PathRequest,
      quroui::file::RenameRequest, quroui::file::CreateTempFileRequest,
      quroui::file::GetFilesByDirRequest, quroui::file::ListWorkspaceFilesRequest,
      quroui::file::WriteFileRequest, quroui::file::CopyFilesRequest,
      quroui::file::FetchRemoteImageRequest, quroui::file::ZipRequest,
      quroui::file::CancelZipRequest, quroui::file::SnapshotWorkspaceRequest,
      quroui::file::SnapshotFileRequest, quroui::file::SnapshotDiscardRequest,
      quroui::file::FileWatchRequest, quroui::file::WorkspaceOfficeWatchRequest, api::McpTransport,
      api::CreateMcpServerRequest, api::UpdateMcpServerRequest, api::ImportMcpServerRequest,
      api::BatchImportMcpServersRequest, quroui::team::TeamAgent>(*parsed);
  return 0;
}
