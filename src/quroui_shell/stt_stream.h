// Live transcription over GET /api/stt/stream: the client sends a JSON start
// frame, raw pcm16 mono audio in binary frames and a JSON stop frame; the
// backend relays the audio to the provider's streaming service and sends
// back ready, partial, final, done or one error frame, then a Close without
// status.
//
// One connection runs three tasks: a reader (client frames into a queue of
// 32), a writer (server messages from a queue of 32) and the session, which
// races the next client frame against the next provider event, the branch
// tried first picked at random on every pass, so neither side starves the
// other. Both waits are cancel-safe (queues), so the loser loses nothing.
//
// Bounds (injectable): connecting and every upstream write 10 s; after an
// accepted stop the provider has 30 s to close, else the error frame
// "upstream did not close after stop". A client that closes while the
// session waits for the provider's end ends the session.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/queue.h"
#include "base/task.h"
#include "quroui_shell/error.h"
#include "quroui_shell/records.h"
#include "quroui_shell/stt_batch.h"
#include "quroui_shell/stt_readers.h"
#include "base/ws_client.h"

namespace base::http {
class WebSocket;
}

namespace quroui::shell {

// A provider's live stream. One operation at a time; `next_event` may be
// abandoned at its wait (it then throws operation_aborted, never answers a
// made-up Closed) and called again without losing anything.
class UpstreamStream {
 public:
  virtual ~UpstreamStream() = default;
  virtual base::Task<SttResult<void>> send_audio(std::string chunk) = 0;
  virtual base::Task<SttResult<void>> finish() = 0;
  // No value counts as Closed.
  virtual base::Task<std::optional<SttResult<UpstreamEvent>>> next_event() = 0;
};

class UpstreamFactory {
 public:
  virtual ~UpstreamFactory() = default;
  virtual base::Task<SttResult<std::unique_ptr<UpstreamStream>>> connect(
      SpeechToTextConfig config, std::uint32_t sample_rate,
      std::optional<std::string> language) const = 0;
};

// Deepgram or OpenAI by the setting's provider.
class ProviderUpstreamFactory final : public UpstreamFactory {
 public:
  ProviderUpstreamFactory(SttEndpoints endpoints, base::WsClientLimits limits)
      : endpoints_(std::move(endpoints)), limits_(limits) {}
  base::Task<SttResult<std::unique_ptr<UpstreamStream>>> connect(
      SpeechToTextConfig config, std::uint32_t sample_rate,
      std::optional<std::string> language) const override;

 private:
  SttEndpoints endpoints_;
  base::WsClientLimits limits_;
};

struct StreamLimits {
  // After an accepted stop, how long the provider may take to end.
  std::chrono::milliseconds close_after_stop{30'000};
};

inline constexpr std::size_t kSttStreamQueueCapacity = 32;

// The session over the two queues; returns when it is over (its ends of
// both queues released).
base::Task<void> run_stream_session(base::QueueReceiver<ClientFrame> client_frames,
                                    base::QueueSender<std::string> server_messages,
                                    SpeechToTextConfig config,
                                    std::shared_ptr<const UpstreamFactory> factory,
                                    StreamLimits limits);

}  // namespace quroui::shell
