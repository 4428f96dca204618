#include "quroui_mcp/adapters.h"

#include "quroui_mcp/adapter_cli.h"
#include "quroui_mcp/adapter_opencode.h"
#include "quroui_mcp/adapter_qurors.h"

namespace quroui::mcp {

AdapterList default_adapters(std::shared_ptr<db::IMcpServerRepository> repo) {
  return AdapterList{
      std::make_shared<ClaudeAdapter>(),    std::make_shared<GeminiAdapter>(),
      std::make_shared<QwenAdapter>(),      std::make_shared<CodexAdapter>(),
      std::make_shared<CodeBuddyAdapter>(), std::make_shared<OpencodeAdapter>(),
      std::make_shared<QurorsAdapter>(),    std::make_shared<QurouiAdapter>(std::move(repo)),
  };
}

}  // namespace quroui::mcp
