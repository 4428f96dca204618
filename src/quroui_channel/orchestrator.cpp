#include "quroui_channel/orchestrator.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>
#include <utility>
#include <variant>

#include "base/logging.h"
#include "base/record.h"
#include "base/watch.h"
#include "quroui_channel/stream_relay.h"

namespace quroui::channel {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kOrchestratorLog = "quroui_channel::orchestrator";

using InboundMessages = base::QueueReceiver<api_types::UnifiedIncomingMessage>;
using InboundConfirmations = base::QueueReceiver<ToolConfirmation>;

// What one turn of the pick took: a message, a confirmation, or the end
// of one queue.
struct PickedMessage {
  std::optional<api_types::UnifiedIncomingMessage> message;
};
struct PickedConfirmation {
  std::optional<ToolConfirmation> confirmation;
};
using Picked = std::variant<PickedMessage, PickedConfirmation>;

// Both queues awaited at once: whichever gives first wins, and the other
// receive is cancelled (a cancelled receive takes nothing).
// The messages of one chat, one after another, until none waits.
base::Task<void> drain_chat_lane(ChannelOrchestrator orchestrator, std::string lane) {
  while (auto message = orchestrator.lanes->pop(lane)) {
    co_await handle_channel_message(orchestrator, std::move(*message));
  }
}

base::Task<Picked> orchestrator_wait_both(InboundMessages& messages,
                                          InboundConfirmations& confirmations) {
  using namespace asio::experimental::awaitable_operators;
  auto raced = co_await (messages.recv() || confirmations.recv());
  if (raced.index() == 0) co_return PickedMessage{std::move(std::get<0>(raced))};
  co_return PickedConfirmation{std::move(std::get<1>(raced))};
}

base::Task<void> orchestrator_pick_loop(ChannelOrchestrator orchestrator, InboundMessages messages,
                                        InboundConfirmations confirmations,
                                        asio::any_io_executor work) {
  std::minstd_rand coin(std::random_device{}());
  bool messages_open = true;
  bool confirmations_open = true;
  while (messages_open || confirmations_open) {
    std::optional<Picked> picked;
    // A ready item of either queue, the queue tried first drawn at random.
    const bool messages_first = (coin() & 1U) != 0;
    for (int turn = 0; turn < 2 && !picked; ++turn) {
      const bool try_messages = (turn == 0) == messages_first;
      if (try_messages && messages_open) {
        auto got = messages.try_recv();
        if (got) {
          picked = PickedMessage{std::move(*got)};
        } else if (got.error() == base::QueueRecvError::Closed) {
          picked = PickedMessage{std::nullopt};
        }
      } else if (!try_messages && confirmations_open) {
        auto got = confirmations.try_recv();
        if (got) {
          picked = PickedConfirmation{std::move(*got)};
        } else if (got.error() == base::QueueRecvError::Closed) {
          picked = PickedConfirmation{std::nullopt};
        }
      }
    }
    if (!picked) {
      if (messages_open && confirmations_open) {
        picked = co_await orchestrator_wait_both(messages, confirmations);
      } else if (messages_open) {
        picked = PickedMessage{co_await messages.recv()};
      } else {
        picked = PickedConfirmation{co_await confirmations.recv()};
      }
    }
    if (auto* m = std::get_if<PickedMessage>(&*picked)) {
      if (!m->message) {
        messages_open = false;
        continue;
      }
      const std::string lane = ChatLanes::lane_of(*m->message);
      if (orchestrator.lanes->push(std::move(*m->message))) {
        asio::co_spawn(work, drain_chat_lane(orchestrator, lane), asio::detached);
      }
    } else {
      auto& c = std::get<PickedConfirmation>(*picked);
      if (!c.confirmation) {
        confirmations_open = false;
        continue;
      }
      handle_channel_confirm(*c.confirmation);
    }
  }
}

base::Task<void> orchestrator_notice(const ChannelOrchestrator& orchestrator,
                                     const std::string& plugin_id, const std::string& chat_id,
                                     std::string text,
                                     std::optional<std::string> reply_to = std::nullopt) {
  api_types::UnifiedOutgoingMessage notice;
  notice.text = std::move(text);
  notice.reply_to_message_id = std::move(reply_to);
  (void)co_await orchestrator.sender->send_message(plugin_id, chat_id, std::move(notice));
}

// The end of the opening a lane waits for (see submit_turn), told by the
// relay of the chat's first turn; dropping it tells it too.
using OpeningTell = std::shared_ptr<base::WatchPublisher<bool>>;

// Sends `text` to the agent of `session` and relays the reply into the
// chat, remembered under the message it is shown in. Answers, once the
// agent has the text, a watch that settles when the reply is delivered
// (its last part sent or given up, or the relay gone), or the failure's
// text: the chat's next reply must not land among this one's parts.
base::Task<std::expected<base::Watch<bool>, std::string>> start_turn(
    ChannelOrchestrator orchestrator, const ChatRef& chat, db::models::AssistantSessionRow session,
    std::string text, OpeningTell opened) {
  const std::string plugin_id(base::wire_name(chat.platform));
  const std::string session_id = session.id;
  auto sent =
      co_await orchestrator.message_service->send_to_agent(std::move(session), text, chat.platform);
  if (!sent) co_return std::unexpected(sent.error().message());
  auto [delivered_publisher, delivered] = base::make_watch<bool>();
  if (!sent->stream) {
    base::log::warn(kOrchestratorLog, "no agent task for stream subscription",
                    {{"conversation_id", sent->conversation_id}});
    co_return delivered;  // settled as the publisher goes
  }
  auto done = std::make_shared<base::WatchPublisher<bool>>(std::move(delivered_publisher));
  ChannelStreamRelay relay{
      .plugin_id = plugin_id,
      .chat_id = chat.chat_id,
      .throttle = kRelayEditInterval,
      .platform = chat.platform,
      .sender = orchestrator.sender,
      .clock = steady_relay_clock(),
      .sleep = timer_relay_sleeper(),
      // A chat turn runs with full access; an agent that offers no such
      // mode still asks, and nobody at the desktop may be there to answer.
      .answer_permission =
          [service = orchestrator.message_service, conversation_id = sent->conversation_id](
              std::string call_id, std::string option_id) {
            return service->answer_permission(conversation_id, std::move(call_id),
                                              std::move(option_id));
          },
      .on_reply_message =
          [replies = orchestrator.replies, plugin_id, chat_id = chat.chat_id, session_id,
           prompt = std::move(text)](const std::string& message_id) {
            replies->remember(plugin_id, chat_id, message_id, {session_id, prompt});
          },
      .on_opened =
          [opened = std::move(opened)] {
            if (opened) opened->publish(true);
          },
      .open_replies = orchestrator.open_replies,
      .on_delivered = [done] { done->publish(true); },
  };
  asio::co_spawn(co_await asio::this_coro::executor,
                 run_stream_relay(std::move(relay), std::move(*sent->stream)), asio::detached);
  co_return delivered;
}

// Tells the chat that the messages of `waiting` do not reach the agent,
// and why, and lets them go.
base::Task<void> give_up_waiting(const ChannelOrchestrator& orchestrator, const ChatRef& chat,
                                 const WaitingTurn& waiting, std::string_view why) {
  base::log::warn(kOrchestratorLog, "waiting messages not passed on",
                  {{"chat_id", chat.chat_id},
                   {"count", static_cast<std::int64_t>(waiting.texts.size())},
                   {"why", std::string(why)}});
  co_await orchestrator_notice(orchestrator, std::string(base::wire_name(chat.platform)),
                               chat.chat_id, not_passed_on_text(waiting.texts, why));
  auto removed = co_await orchestrator.turns->taken(chat, waiting);
  if (!removed) {
    base::log::error(kOrchestratorLog, "failed to remove waiting messages",
                     {{"error", removed.error().message()}});
  }
}

// One turn of the chat: `text`, which is `waiting` joined when it is made
// of stored messages. False when the server is stopping and what waited
// stays stored for the restart.
base::Task<bool> run_chat_turn(ChannelOrchestrator orchestrator, const ChatRef& chat,
                               std::string text, const std::optional<WaitingTurn>& waiting,
                               OpeningTell opened) {
  const std::string plugin_id(base::wire_name(chat.platform));
  // Read afresh for each turn: a conversation the turn before created, a
  // new session, or sessions cleared meanwhile are this one's.
  auto session = co_await orchestrator.action_executor->chat_session(chat.user_id, chat.chat_id,
                                                                     chat.platform);
  if (!session) {
    base::log::error(kOrchestratorLog, "failed to get session",
                     {{"error", session.error().message()}});
    if (waiting) co_await give_up_waiting(orchestrator, chat, *waiting, session.error().message());
    co_return true;
  }
  if (!*session) {
    base::log::warn(kOrchestratorLog, "chat user no longer authorized; turn not sent",
                    {{"user_id", chat.user_id}, {"chat_id", chat.chat_id}});
    if (waiting) co_await give_up_waiting(orchestrator, chat, *waiting, kNoLongerAuthorizedReason);
    co_return true;
  }
  auto started =
      co_await start_turn(orchestrator, chat, std::move(**session), text, std::move(opened));
  if (!started) {
    if (waiting && orchestrator.message_service->shutting_down()) {
      base::log::info(kOrchestratorLog, "waiting messages kept for after the restart",
                      {{"chat_id", chat.chat_id}});
      co_return false;
    }
    base::log::error(kOrchestratorLog, "failed to send to agent", {{"error", started.error()}});
    if (waiting && !waiting->fresh) {
      co_await give_up_waiting(orchestrator, chat, *waiting, started.error());
    } else {
      co_await orchestrator_notice(orchestrator, plugin_id, chat.chat_id,
                                   std::string(kFailedToProcessPrefix) + started.error());
      if (waiting) (void)co_await orchestrator.turns->taken(chat, *waiting);
    }
    co_return true;
  }
  if (waiting) {
    auto removed = co_await orchestrator.turns->taken(chat, *waiting);
    if (!removed) {
      base::log::error(kOrchestratorLog, "failed to remove waiting messages the agent has",
                       {{"error", removed.error().message()}});
    }
  }
  (void)co_await started->wait();
  co_return true;
}

// The turns of one chat until nothing waits: `first` (when given), then
// what was stored while each ran. `opened` is told once the first turn's
// reply has its place in the chat, or the first turn ended without one.
base::Task<void> run_chat_turns(ChannelOrchestrator orchestrator, ChatRef chat,
                                std::optional<WaitingTurn> first, OpeningTell opened) {
  while (true) {
    std::optional<WaitingTurn> waiting;
    std::string text;
    if (first) {
      waiting = std::move(*std::exchange(first, std::nullopt));
      text = waiting->joined();
    } else {
      // A turn not taken now would be refused: what waits stays stored
      // for the restart.
      if (orchestrator.message_service->shutting_down()) co_return;
      // With the chat's bot disabled or away, nobody would see the answer:
      // what waits stays stored until the plugin runs again.
      if (orchestrator.deliverable && !orchestrator.deliverable(chat.platform)) {
        base::log::info(kOrchestratorLog, "chat's plugin is not running; its messages wait for it",
                        {{"chat_id", chat.chat_id}});
        orchestrator.turns->release(chat);
        co_return;
      }
      auto next = co_await orchestrator.turns->next(chat);
      if (!next) {
        base::log::error(kOrchestratorLog, "failed to read waiting messages",
                         {{"error", next.error().message()}});
        co_return;
      }
      if (!*next) co_return;
      waiting = std::move(*next);
      text = waiting->joined();
    }
    const bool go_on =
        co_await run_chat_turn(orchestrator, chat, std::move(text), waiting, std::move(opened));
    opened.reset();
    if (!go_on) co_return;
  }
}

// Runs `text` as the chat's next turn: at once when it is idle, else after
// the running one (the chat is told it was taken once it is stored, or
// that too many wait). A turn started here is waited for until its reply
// has its place in the chat, so that the notes of the messages after it
// come after that.
// `intake_id` is the incoming message's stored copy, marked handled as the
// text is stored; `reply_to` the message a note about it answers (in a
// group, where it says whose message was taken).
base::Task<void> submit_turn(ChannelOrchestrator orchestrator, ChatRef chat, std::string text,
                             std::int64_t intake_id, std::optional<std::string> reply_to) {
  const std::string plugin_id(base::wire_name(chat.platform));
  auto offered = co_await orchestrator.turns->offer(chat, text, intake_id);
  if (orchestrator.intake && intake_id != 0) {
    if (offered && (offered->kind != ChatTurns::Offered::Kind::Start || !offered->first ||
                    offered->first->through_id != 0)) {
      orchestrator.intake->let_go(intake_id);
    } else {
      // Not stored with the text: marked on its own.
      co_await orchestrator.intake->handled(intake_id);
    }
  }
  if (!offered) {
    base::log::error(kOrchestratorLog, "failed to keep message for the chat's next turn",
                     {{"error", offered.error().message()}});
    co_await orchestrator_notice(orchestrator, plugin_id, chat.chat_id,
                                 not_passed_on_text({text}, offered.error().message()), reply_to);
    co_return;
  }
  switch (offered->kind) {
    case ChatTurns::Offered::Kind::Start: {
      auto [publisher, opened] = base::make_watch<bool>();
      asio::co_spawn(
          co_await asio::this_coro::executor,
          run_chat_turns(orchestrator, std::move(chat), std::move(offered->first),
                         std::make_shared<base::WatchPublisher<bool>>(std::move(publisher))),
          asio::detached);
      (void)co_await opened.wait();
      co_return;
    }
    case ChatTurns::Offered::Kind::Queued:
      base::log::info(kOrchestratorLog, "message kept for the chat's next turn",
                      {{"chat_id", chat.chat_id}});
      co_await orchestrator_notice(orchestrator, plugin_id, chat.chat_id, std::string(kQueuedText),
                                   reply_to);
      co_return;
    case ChatTurns::Offered::Kind::Full:
      base::log::warn(kOrchestratorLog, "message not kept: too many wait for the chat's turn",
                      {{"chat_id", chat.chat_id}});
      co_await orchestrator_notice(orchestrator, plugin_id, chat.chat_id,
                                   std::string(kQueueFullText), reply_to);
      co_return;
  }
}

base::Task<void> handle_dispatched(ChannelOrchestrator orchestrator,
                                   api_types::UnifiedIncomingMessage message,
                                   IncomingDispatched dispatched) {
  std::string text = agent_text_of(message);
  std::optional<std::string> reply_to;
  if (message.group_chat && !message.id.empty()) reply_to = message.id;
  ChatRef chat{message.platform, std::move(dispatched.user_id), std::move(message.chat_id)};
  co_await submit_turn(std::move(orchestrator), std::move(chat), std::move(text), message.intake_id,
                       std::move(reply_to));
}

// The incoming message is answered without a turn of its own.
base::Task<void> incoming_handled(const ChannelOrchestrator& orchestrator,
                                  const api_types::UnifiedIncomingMessage& message) {
  if (orchestrator.intake) co_await orchestrator.intake->handled(message.intake_id);
}

// Regenerate sends the reply's prompt again, Continue asks the agent to
// go on; both as a new turn of the reply's session, which must still be
// the chat's.
base::Task<void> handle_follow_up(ChannelOrchestrator orchestrator,
                                  api_types::UnifiedIncomingMessage message,
                                  IncomingFollowUp follow_up) {
  const std::string plugin_id(base::wire_name(message.platform));
  const auto remembered =
      orchestrator.replies->find(plugin_id, message.chat_id, follow_up.reply_message_id);
  if (!remembered) {
    co_await orchestrator_notice(orchestrator, plugin_id, message.chat_id,
                                 std::string(kFollowUpUnknownText));
    co_await incoming_handled(orchestrator, message);
    co_return;
  }
  auto session = co_await orchestrator.session_manager->get_session_by_id(remembered->session_id);
  if (!session) {
    base::log::error(kOrchestratorLog, "failed to get session",
                     {{"error", session.error().message()}});
    co_await incoming_handled(orchestrator, message);
    co_return;
  }
  if (!*session) {
    co_await orchestrator_notice(orchestrator, plugin_id, message.chat_id,
                                 std::string(kFollowUpResetText));
    co_await incoming_handled(orchestrator, message);
    co_return;
  }
  std::string text =
      follow_up.action == "chat.regenerate" ? remembered->prompt : std::string(kContinuePrompt);
  base::log::info(kOrchestratorLog, "follow-up turn",
                  {{"action", follow_up.action}, {"session_id", remembered->session_id}});
  ChatRef chat{message.platform, std::move((*session)->user_id),
               (*session)->chat_id.value_or(message.chat_id)};
  co_await submit_turn(std::move(orchestrator), std::move(chat), std::move(text), message.intake_id,
                       std::nullopt);
}

}  // namespace

base::Task<void> run_channel_orchestrator(ChannelOrchestrator orchestrator,
                                          InboundMessages messages,
                                          InboundConfirmations confirmations) {
  base::log::info(kOrchestratorLog, "ChannelOrchestrator started");
  auto work = co_await asio::this_coro::executor;
  // The race of the two receives runs on a strand, so that cancelling the
  // loser reaches it where it runs.
  auto strand = asio::make_strand(work);
  auto loop = orchestrator_pick_loop(std::move(orchestrator), std::move(messages),
                                     std::move(confirmations), work);
  co_await asio::co_spawn(strand, std::move(loop), asio::use_awaitable);
  base::log::info(kOrchestratorLog, "ChannelOrchestrator stopped (channels closed)");
}

base::Task<void> resume_waiting_turns(ChannelOrchestrator orchestrator,
                                      std::function<bool(api_types::PluginType)> deliverable) {
  const auto executor = co_await asio::this_coro::executor;
  auto chats = co_await orchestrator.turns->waiting_chats();
  if (!chats) {
    base::log::error(kOrchestratorLog, "failed to read waiting messages",
                     {{"error", chats.error().message()}});
  } else {
    std::int64_t resumed = 0;
    for (auto& chat : *chats) {
      if (!deliverable(chat.platform) || !orchestrator.turns->claim(chat)) continue;
      ++resumed;
      asio::co_spawn(executor, run_chat_turns(orchestrator, std::move(chat), std::nullopt, nullptr),
                     asio::detached);
    }
    if (resumed > 0) {
      base::log::info(kOrchestratorLog, "chats with waiting messages taken up",
                      {{"count", resumed}});
    }
  }
  // Then what the plugins took and nothing handled before the stop, in
  // the order it came, behind what waited.
  if (!orchestrator.intake) co_return;
  auto unhandled = co_await orchestrator.intake->take_unhandled(deliverable);
  if (unhandled.empty()) co_return;
  base::log::info(kOrchestratorLog, "chat messages taken before the stop handled now",
                  {{"count", static_cast<std::int64_t>(unhandled.size())}});
  for (auto& message : unhandled) {
    const std::string lane = ChatLanes::lane_of(message);
    if (orchestrator.lanes->push(std::move(message))) {
      asio::co_spawn(executor, drain_chat_lane(orchestrator, lane), asio::detached);
    }
  }
}

void handle_channel_confirm(const ToolConfirmation& confirmation) {
  base::log::info(kOrchestratorLog, "forwarding tool confirmation",
                  {{"call_id", confirmation.call_id}, {"value", confirmation.value}});
}

base::Task<void> handle_channel_message(ChannelOrchestrator orchestrator,
                                        api_types::UnifiedIncomingMessage message) {
  auto outcome = co_await orchestrator.action_executor->handle_incoming_message(message);
  if (!outcome) {
    base::log::error(kOrchestratorLog, "failed to handle incoming message",
                     {{"error", outcome.error().message()}});
    co_await incoming_handled(orchestrator, message);
    co_return;
  }
  if (auto* reply = std::get_if<IncomingReply>(&*outcome)) {
    std::string plugin_id(base::wire_name(message.platform));
    co_await send_action_response(orchestrator.sender, std::move(plugin_id), message.chat_id,
                                  std::move(reply->response));
    co_await incoming_handled(orchestrator, message);
    co_return;
  }
  if (auto* ignored = std::get_if<IncomingIgnored>(&*outcome)) {
    base::log::debug(kOrchestratorLog, "message not answered",
                     {{"chat_id", message.chat_id}, {"why", ignored->why}});
    co_await incoming_handled(orchestrator, message);
    co_return;
  }
  if (auto* follow_up = std::get_if<IncomingFollowUp>(&*outcome)) {
    co_await handle_follow_up(std::move(orchestrator), std::move(message), std::move(*follow_up));
    co_return;
  }
  auto dispatched = std::get<IncomingDispatched>(std::move(*outcome));
  co_await handle_dispatched(std::move(orchestrator), std::move(message), std::move(dispatched));
}

std::string ChatLanes::lane_of(const api_types::UnifiedIncomingMessage& message) {
  return std::string(base::wire_name(message.platform)) + '\n' + message.chat_id;
}

bool ChatLanes::push(api_types::UnifiedIncomingMessage message) {
  std::string lane = lane_of(message);
  std::lock_guard lock(mu_);
  auto [slot, idle] = lanes_.try_emplace(std::move(lane));
  slot->second.push_back(std::move(message));
  return idle;
}

std::optional<api_types::UnifiedIncomingMessage> ChatLanes::pop(const std::string& lane) {
  std::lock_guard lock(mu_);
  const auto found = lanes_.find(lane);
  if (found == lanes_.end()) return std::nullopt;
  if (found->second.empty()) {
    lanes_.erase(found);
    return std::nullopt;
  }
  auto message = std::move(found->second.front());
  found->second.pop_front();
  return message;
}

void ReplyPrompts::remember(const std::string& plugin_id, const std::string& chat_id,
                            const std::string& message_id, Entry entry) {
  std::string key = plugin_id + '\n' + chat_id + '\n' + message_id;
  std::lock_guard lock(mu_);
  if (entries_.insert_or_assign(key, std::move(entry)).second) order_.push_back(std::move(key));
  while (order_.size() > kCapacity) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
}

std::optional<ReplyPrompts::Entry> ReplyPrompts::find(const std::string& plugin_id,
                                                      const std::string& chat_id,
                                                      const std::string& message_id) const {
  std::lock_guard lock(mu_);
  const auto found = entries_.find(plugin_id + '\n' + chat_id + '\n' + message_id);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

base::Task<void> send_action_response(std::shared_ptr<ChannelSender> sender, std::string plugin_id,
                                      std::string chat_id, ActionResponse response) {
  if (!response.text) co_return;
  api_types::UnifiedOutgoingMessage message;
  message.text = std::move(response.text);
  message.buttons = std::move(response.buttons);
  message.keyboard = std::move(response.keyboard);
  message.parse_mode = response.parse_mode;
  if (response.mode == ResponseMode::Edit) {
    if (!response.edit_message_id) co_return;
    auto edited =
        co_await sender->edit_message(std::move(plugin_id), std::move(chat_id),
                                      std::move(*response.edit_message_id), std::move(message));
    (void)edited;
    co_return;
  }
  auto sent =
      co_await sender->send_message(std::move(plugin_id), std::move(chat_id), std::move(message));
  (void)sent;
}

}  // namespace quroui::channel
