// The engine's automatic compaction, run by the turn loop when the token
// watermark reaches the compaction threshold.
#include <fmt/format.h>

#include "base/logging.h"
#include "quro_agent/compact/auto.h"
#include "quro_agent/engine.h"
#include "quro_config/config_file.h"

namespace quro::agent {

base::Task<bool> AgentEngine::run_compaction() {
  base::log::info("quro_agent::engine", "context compaction triggered",
                  {{"last_input_tokens", compact_state.last_input_tokens}});

  if (compact_config.autocompact_threshold_pct) {
    std::string notice =
        fmt::format("Autocompact threshold: {} tokens ({}% of {})",
                    config::autocompact_threshold(compact_config),
                    static_cast<unsigned>(*compact_config.autocompact_threshold_pct),
                    static_cast<std::uint64_t>(compact_config.context_window));
    co_await output->emit_info(notice);
  }

  if (compact_state.consecutive_failures >= compact_config.max_failures) {
    std::string notice = fmt::format(
        "Autocompact: skipped (circuit breaker tripped after {} consecutive failures, "
        "last_input_tokens={})",
        compact_state.consecutive_failures, compact_state.last_input_tokens);
    co_await output->emit_info(notice);
    co_return false;
  }

  auto outcome = co_await autocompact(provider, model, messages, compact_state, compact_config);
  if (!outcome) {
    std::string notice = fmt::format("Autocompact failed: {}", outcome.error().message());
    co_await output->emit_error(notice);
    co_return false;
  }

  std::string notice = fmt::format("Autocompact: summarized {} messages ({} tokens → compact)",
                                   outcome->messages_summarized, outcome->pre_compact_tokens);
  messages = std::move(outcome->messages);
  co_await output->emit_info(notice);
  co_return true;
}

}  // namespace quro::agent
