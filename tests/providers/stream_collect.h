// What one provider stream call gave a test: its error, or every event
// until the channel closed.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/task.h"
#include "quro_providers/provider.h"

namespace quro::providers::provider_testing {

struct StreamRun {
  std::optional<ProviderError> error;
  std::vector<types::LlmEvent> events;
};

// Every event until the channel closes.
inline base::Task<std::vector<types::LlmEvent>> drain_events(EventReceiver receiver) {
  std::vector<types::LlmEvent> events;
  while (auto event = co_await receiver.recv()) events.push_back(std::move(*event));
  co_return events;
}

inline base::Task<StreamRun> collect_stream(std::shared_ptr<const LlmProvider> provider,
                                            types::LlmRequest request) {
  StreamRun run;
  auto receiver = co_await provider->stream(request);
  if (!receiver) {
    run.error = receiver.error();
    co_return run;
  }
  auto drained = drain_events(std::move(*receiver));
  run.events = co_await std::move(drained);
  co_return run;
}

}  // namespace quro::providers::provider_testing
