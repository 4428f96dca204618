#include "server_process.h"

#include "support/child_process.h"

namespace e2e {

std::string server_binary() { return PELLIXCORE_BINARY; }

ServerProcess ServerProcess::local(const std::filesystem::path& data_dir,
                                   std::vector<std::string> extra) {
  ServerProcess p(local_arguments(data_dir, std::move(extra)));
  p.require_announcement();
  return p;
}

ServerProcess ServerProcess::remote(const std::filesystem::path& data_dir,
                                    std::vector<std::string> extra) {
  ServerProcess p(remote_arguments(data_dir, std::move(extra)));
  p.require_announcement();
  return p;
}

RunResult run_to_exit(std::vector<std::string> args, std::chrono::milliseconds limit) {
  args.insert(args.begin(), server_binary());
  return quroui::testkit::run_process(std::move(args), limit, {.env = {"NO_COLOR=1"}});
}

}  // namespace e2e
