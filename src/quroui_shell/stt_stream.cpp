#include "quroui_shell/stt_stream.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>
#include <variant>

#include "base/json.h"
#include "base/logging.h"
#include "base/record.h"
#include "base/utf8.h"

namespace quroui::shell {
namespace {

constexpr std::string_view kStreamTarget = "quroui_shell::stt_stream";

// Out of line: inlined into a coroutine, its thread-local's address could
// outlive a resumption on another thread (see the top CMakeLists.txt).
[[gnu::noinline]] bool session_coin() {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return (gen() & 1U) != 0;
}

using ClientWait = std::optional<ClientFrame>;
using UpstreamWait = std::optional<SttResult<UpstreamEvent>>;

// The next client frame; a wait that is cancelled throws instead of
// answering nothing, so that a race can tell it from the end of the queue.
base::Task<ClientWait> next_client_frame(base::QueueReceiver<ClientFrame>& frames) {
  auto frame = co_await frames.recv();
  if (!frame) {
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
  }
  co_return frame;
}

// Both waits of one pass, started in the order given. The first to end
// wins; the other is cancelled, and when it had ended too (both were
// ready), its value is kept for the next pass rather than dropped.
template <class A, class B>
struct SessionRace {
  std::size_t first = 0;
  std::optional<A> a;
  std::optional<B> b;
};

template <class A, class B>
base::Task<SessionRace<A, B>> race_keeping_both(base::Task<A> a, base::Task<B> b) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, std::move(a), asio::deferred),
      asio::co_spawn(executor, std::move(b), asio::deferred));
  auto [order, a_error, a_value, b_error, b_value] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  SessionRace<A, B> out;
  out.first = order[0];
  if (!a_error) out.a = std::move(a_value);
  if (!b_error) out.b = std::move(b_value);
  co_return out;
}

// After the stop: client frames are only watched for the end of the
// connection; audio after the stop is dropped unread by the provider.
base::Task<void> watch_client_end(base::QueueReceiver<ClientFrame>& frames) {
  for (;;) {
    auto frame = co_await frames.recv();
    if (!frame || frame->kind == ClientFrame::Kind::Closed) co_return;
  }
}

base::Task<void> sleep_for_stream(std::chrono::milliseconds limit) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

base::Task<void> run_stream_session(base::QueueReceiver<ClientFrame> client_frames,
                                    base::QueueSender<std::string> server_messages,
                                    SpeechToTextConfig config,
                                    std::shared_ptr<const UpstreamFactory> factory,
                                    StreamLimits limits) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto first = co_await client_frames.recv();
  if (!first) co_return;
  auto start = parse_start_frame(std::move(*first));
  if (!start) {
    base::log::warn(kStreamTarget, "stt stream: rejected start frame",
                    {{"error", start.error().message()}});
    co_await server_messages.send(error_frame(start.error()));
    co_return;
  }
  if (!*start) co_return;
  if (auto valid = validate_config(config); !valid) {
    co_await server_messages.send(error_frame(valid.error()));
    co_return;
  }
  auto language = config_language(config);
  if (!language) language = trimmed_nonempty((*start)->language_hint);

  auto connecting = factory->connect(config, (*start)->sample_rate, std::move(language));
  auto connected = co_await std::move(connecting);
  if (!connected) {
    base::log::warn(kStreamTarget, "stt stream: upstream connect failed",
                    {{"error", connected.error().message()}});
    co_await server_messages.send(error_frame(connected.error()));
    co_return;
  }
  std::unique_ptr<UpstreamStream> upstream = std::move(*connected);
  if (!co_await server_messages.send(ready_frame())) co_return;

  // Ends the session with one message (a failed queueing ends it too).
  auto fail_with = [&](const SttError& error) { return server_messages.send(error_frame(error)); };

  bool finishing = false;
  std::chrono::steady_clock::time_point stop_deadline{};
  // What a pass's losing wait got when both were ready: handled first,
  // in order, so that nothing the client or the provider sent is lost.
  std::optional<ClientWait> carried_frame;
  std::optional<UpstreamWait> carried_event;
  for (;;) {
    UpstreamWait event;
    ClientWait frame;
    bool got_frame = false;
    if (carried_frame) {
      frame = std::move(*carried_frame);
      carried_frame.reset();
      got_frame = true;
      // After the stop only the client's end matters.
      if (finishing && frame && frame->kind != ClientFrame::Kind::Closed) continue;
    } else if (carried_event) {
      event = std::move(*carried_event);
      carried_event.reset();
    } else if (!finishing) {
      if (session_coin()) {
        auto racing = race_keeping_both(next_client_frame(client_frames), upstream->next_event());
        auto race = co_await std::move(racing);
        if (race.first == 0) {
          if (!race.a) co_return;
          frame = std::move(*race.a);
          got_frame = true;
          carried_event = std::move(race.b);
        } else {
          if (!race.b) co_return;
          event = std::move(*race.b);
          carried_frame = std::move(race.a);
        }
      } else {
        auto racing = race_keeping_both(upstream->next_event(), next_client_frame(client_frames));
        auto race = co_await std::move(racing);
        if (race.first == 1) {
          if (!race.b) co_return;
          frame = std::move(*race.b);
          got_frame = true;
          carried_event = std::move(race.a);
        } else {
          if (!race.a) co_return;
          event = std::move(*race.a);
          carried_frame = std::move(race.b);
        }
      }
    } else {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          stop_deadline - std::chrono::steady_clock::now());
      auto race = upstream->next_event() || watch_client_end(client_frames) ||
                  sleep_for_stream(std::max(left, std::chrono::milliseconds(0)));
      auto won = co_await std::move(race);
      if (won.index() == 1) co_return;
      if (won.index() == 2) {
        const SttError silent = SttError::RequestFailed("upstream did not close after stop");
        base::log::warn(kStreamTarget, "stt stream: upstream did not close after stop",
                        {{"error", silent.message()}});
        co_await fail_with(silent);
        co_return;
      }
      event = std::move(std::get<0>(won));
    }

    if (got_frame) {
      if (!frame || frame->kind == ClientFrame::Kind::Closed) co_return;
      if (frame->kind == ClientFrame::Kind::Binary) {
        auto sending = upstream->send_audio(std::move(frame->data));
        auto sent = co_await std::move(sending);
        if (!sent) {
          co_await fail_with(sent.error());
          co_return;
        }
        continue;
      }
      auto message = base::read_json<SttStreamClientMessage>(frame->data);
      if (message && std::holds_alternative<SttStopMessage>(*message)) {
        auto finishing_call = upstream->finish();
        auto finished = co_await std::move(finishing_call);
        if (!finished) {
          co_await fail_with(finished.error());
          co_return;
        }
        finishing = true;
        stop_deadline = std::chrono::steady_clock::now() + limits.close_after_stop;
        continue;
      }
      const SttError violation = SttError::Protocol("unexpected control frame mid-session");
      base::log::warn(kStreamTarget, "stt stream: protocol violation",
                      {{"error", violation.message()}});
      co_await fail_with(violation);
      co_return;
    }

    if (event && !*event) {
      base::log::warn(kStreamTarget, "stt stream: upstream error",
                      {{"error", (*event).error().message()}});
      co_await fail_with((*event).error());
      co_return;
    }
    if (!event || (**event).kind == UpstreamEvent::Kind::Closed) {
      if (finishing) {
        co_await server_messages.send(done_frame());
        co_return;
      }
      const SttError early = SttError::RequestFailed("upstream closed unexpectedly");
      base::log::warn(kStreamTarget, "stt stream: upstream closed before stop",
                      {{"error", early.message()}});
      co_await fail_with(early);
      co_return;
    }
    const UpstreamEvent& got = **event;
    auto text =
        got.kind == UpstreamEvent::Kind::Partial ? partial_frame(got.text) : final_frame(got.text);
    if (!co_await server_messages.send(std::move(text))) co_return;
  }
}

}  // namespace quroui::shell
