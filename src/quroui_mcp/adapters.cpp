#include "quroui_mcp/adapters.h"

namespace quroui::mcp {

AdapterList default_adapters(std::shared_ptr<db::IMcpServerRepository> repo) {
  AdapterList list;
  list.push_back(std::make_shared<QurouiAdapter>(std::move(repo)));
  return list;
}

}  // namespace quroui::mcp
