// The stream relay over a real agent event channel, a real SQLite database,
// the runtime state with its write gate and a recording bus: what the UI
// receives, which rows are written when, finalisation with think tags and
// cron commands, deletion, failed sends and agents that vanish mid-turn.
#include "quroui_conversation/stream_relay.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "quroui_conversation/runtime_test_support.h"

namespace quroui::conversation {
namespace {
namespace stream_relay_test {

using ai_agent::AgentRuntime;
using ai_agent::AgentSendError;
using ai_agent::events::AgentStreamEvent;
using ai_agent::events::EventType;
using base::Json;
namespace ev = ai_agent::events;

constexpr const char* kMsgId = "a0a0a0a0";
constexpr const char* kTurnId = "turn_b1b1b1b1";

AgentStreamEvent thinking(std::string text, std::optional<std::string> status = std::nullopt) {
  return AgentStreamEvent::make<EventType::Thinking>(
      {.content = std::move(text), .subject = std::nullopt, .duration = std::nullopt,
       .status = std::move(status)});
}

AgentStreamEvent tool_call(std::string id, ev::ToolCallStatus status,
                           std::optional<std::string> output = std::nullopt) {
  ev::ToolCallEventData call;
  call.call_id = std::move(id);
  call.name = "read_file";
  call.args = Json{{"path", "a.txt"}};
  call.status = status;
  call.output = std::move(output);
  return AgentStreamEvent::make<EventType::ToolCall>(std::move(call));
}

AgentStreamEvent acp_call(std::string id, std::optional<ev::AcpToolCallStatus> status,
                          bool first_report) {
  ev::AcpToolCallEventData call;
  call.session_id = "s1";
  call.update.session_update = first_report ? ev::AcpToolCallSessionUpdateKind::ToolCall
                                            : ev::AcpToolCallSessionUpdateKind::ToolCallUpdate;
  call.update.tool_call_id = std::move(id);
  call.update.status = status;
  if (first_report) call.update.title = "Write a.txt";
  return AgentStreamEvent::make<EventType::AcpToolCall>(std::move(call));
}

AgentStreamEvent tip(ev::TipType type, std::string text) {
  ev::TipsEventData data;
  data.type = type;
  data.content = std::move(text);
  return AgentStreamEvent::make<EventType::Tips>(std::move(data));
}

// Every row write the relay makes, in order: "insert <id> <status>
// <text size>", "update <id> <status|->", plus any write that could touch
// another conversation's row ("update_any"); and how many transactions
// they went in. `write_delay` makes every transaction that slow.
class RecordingRepository final : public runtime_test_support::ForwardingConversationRepository {
 public:
  using ForwardingConversationRepository::ForwardingConversationRepository;

  Result<void> insert_message(MessageRow row) override {
    note_insert(row);
    co_return co_await inner()->insert_message(std::move(row));
  }
  Result<void> update_conversation_message(std::string conversation_id, std::string id,
                                           db::MessageRowUpdate update) override {
    note_update(id, update);
    co_return co_await inner()->update_conversation_message(std::move(conversation_id),
                                                            std::move(id), std::move(update));
  }
  Result<void> update_message(std::string id, db::MessageRowUpdate update) override {
    note("update_any " + id);
    co_return co_await inner()->update_message(std::move(id), std::move(update));
  }
  Result<void> write_transaction(std::function<bool(db::ConversationTx&)> body) override {
    co_await delay();
    {
      std::lock_guard lock(mu_);
      ++transactions_;
    }
    std::function<bool(db::ConversationTx&)> recorded = [this, body = std::move(body)](
                                                            db::ConversationTx& tx) {
      RecordingTx recording(tx, *this);
      return body(recording);
    };
    co_return co_await inner()->write_transaction(std::move(recorded));
  }

  std::vector<std::string> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  int transactions() const {
    std::lock_guard lock(mu_);
    return transactions_;
  }
  std::chrono::milliseconds write_delay{0};

 private:
  class RecordingTx final : public runtime_test_support::ForwardingConversationTx {
   public:
    RecordingTx(db::ConversationTx& inner, RecordingRepository& repo)
        : ForwardingConversationTx(inner), repo_(repo) {}
    Result<void> insert_message(const MessageRow& row) override {
      repo_.note_insert(row);
      return ForwardingConversationTx::insert_message(row);
    }
    Result<void> update_conversation_message(const std::string& conversation_id,
                                             const std::string& id,
                                             const db::MessageRowUpdate& update) override {
      repo_.note_update(id, update);
      return ForwardingConversationTx::update_conversation_message(conversation_id, id, update);
    }
    Result<void> update_message(const std::string& id, const db::MessageRowUpdate& update) override {
      repo_.note("update_any " + id);
      return ForwardingConversationTx::update_message(id, update);
    }

   private:
    RecordingRepository& repo_;
  };

  base::Task<void> delay() {
    if (write_delay.count() == 0) co_return;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, write_delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  void note_insert(const MessageRow& row) {
    note("insert " + row.id + " " + row.status.value_or("-") + " " +
         std::to_string(Json::parse(row.content).value("content", std::string()).size()));
  }
  void note_update(const std::string& id, const db::MessageRowUpdate& update) {
    note("update " + id + " " +
         (update.status.has_value() ? update.status.value() : std::string("-")));
  }
  void note(std::string line) {
    std::lock_guard lock(mu_);
    writes_.push_back(std::move(line));
  }
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
  int transactions_ = 0;
};

// Answers list_jobs with one job; records every call.
class FakeCron final : public ICronService {
 public:
  base::Task<CronCommandResult> create_job(std::string user_id, std::string conversation_id,
                                           CronCreateParams params) override {
    calls.push_back("create " + user_id + " " + conversation_id + " " + params.name);
    co_return CronCommandResult{.message = "Created cron job '" + params.name + "'",
                                .success = true};
  }
  base::Task<CronCommandResult> update_job(std::string user_id, std::string conversation_id,
                                           CronUpdateParams params) override {
    calls.push_back("update " + user_id + " " + conversation_id + " " + params.job_id);
    co_return CronCommandResult{.message = "nope", .success = false};
  }
  base::Task<CronCommandResult> list_jobs(std::string user_id,
                                          std::string conversation_id) override {
    calls.push_back("list " + user_id + " " + conversation_id);
    co_return CronCommandResult{.message = "Found 1 cron job(s) for conversation 'c1':\n- a",
                                .success = true};
  }
  base::Task<CronCommandResult> delete_job(std::string user_id, std::string conversation_id,
                                           std::string job_id) override {
    calls.push_back("delete " + user_id + " " + conversation_id + " " + job_id);
    co_return CronCommandResult{.message = "Deleted cron job '" + job_id + "'", .success = true};
  }
  std::vector<std::string> calls;
};

// How the scripted agent's prompt send ends.
enum class SendEnd { Ok, Fails, Vanishes };

struct Script {
  std::vector<AgentStreamEvent> events;
  SendEnd end = SendEnd::Ok;
};

// Plays the agent: sends the events (waiting while the relay is full), then
// ends its "send task" by dropping the one-shot sender, after handing it a
// send error when asked.
base::Task<void> play_agent(AgentRuntime runtime, Script script,
                            base::OneshotSender<AgentSendError> send_done) {
  for (auto& event : script.events) co_await runtime.send(std::move(event));
  if (script.end == SendEnd::Fails) {
    api_types::AgentStreamErrorData error;
    error.message = "Agent process exited";
    error.code = api_types::AgentErrorCode::UserAgentDisconnected;
    error.ownership = api_types::AgentErrorOwnership::UserAgent;
    error.retryable = true;
    (void)send_done.send(AgentSendError{.stream_error = std::move(error)});
  }
}

class StreamRelayTest : public runtime_test_support::RuntimeServiceTest {
 protected:
  void SetUp() override {
    RuntimeServiceTest::SetUp();
    if (HasFatalFailure()) return;
    seed_conversation("c1", "running");
    repo_ = std::make_shared<RecordingRepository>(sqlite_repo());
  }

  StreamRelay make_relay(bool with_cron = true) {
    return StreamRelay("c1", kMsgId, kTurnId, "u1", repo_, relay_bus_,
                       with_cron ? std::shared_ptr<ICronService>(cron_) : nullptr)
        .with_runtime_state(runtime_)
        .with_persistence(RuntimePersistenceCoordinator(runtime_));
  }

  static base::Task<RelayOutcome> drive(StreamRelay relay, Script script,
                                        base::Delivery delivery) {
    auto runtime = std::make_optional<AgentRuntime>("c1", "/tmp/ws", AgentRuntime::kAcpEventCapacity);
    auto events = runtime->subscribe(delivery);
    auto [send_tx, send_rx] = base::oneshot<AgentSendError>();
    const bool vanish = script.end == SendEnd::Vanishes;
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                          play_agent(*runtime, std::move(script), std::move(send_tx)),
                          boost::asio::detached);
    // An agent that vanishes takes its channel with it.
    if (vanish) runtime.reset();
    co_return co_await StreamRelay::consume_with_send_error(std::move(relay), std::move(events),
                                                            std::move(send_rx));
  }

  RelayOutcome consume(Script script, bool with_cron = true,
                       base::Delivery delivery = base::Delivery::Lossless) {
    return run(drive(make_relay(with_cron), std::move(script), delivery));
  }

  // The "message.stream" payloads, in order.
  std::vector<Json> frames() const {
    std::vector<Json> out;
    for (auto& m : bus_->events()) {
      if (m.name == "message.stream") out.push_back(m.data);
    }
    return out;
  }
  std::size_t completions() const {
    std::size_t n = 0;
    for (auto& m : bus_->events()) n += m.name == "turn.completed";
    return n;
  }
  std::vector<db::models::MessageRow> rows() {
    auto page = run(sqlite_repo()->get_messages("c1", 1, 200, false));
    EXPECT_TRUE(page);
    return page ? page->items : std::vector<db::models::MessageRow>{};
  }

  std::shared_ptr<RecordingRepository> repo_;
  // Where the relay publishes; the recording bus unless a test interposes.
  std::shared_ptr<realtime::EventBroadcaster> relay_bus_ = bus_;
  std::shared_ptr<FakeCron> cron_ = std::make_shared<FakeCron>();
};

std::vector<AgentStreamEvent> chunks(int n, const std::string& prefix = "c") {
  std::vector<AgentStreamEvent> out;
  for (int i = 0; i < n; ++i) out.push_back(AgentStreamEvent::content(prefix + std::to_string(i)));
  return out;
}

TEST_F(StreamRelayTest, LongTextIsFlushedEveryTwentyChunksAndCompleted) {
  auto script = chunks(45);
  std::string full;
  for (int i = 0; i < 45; ++i) full += "c" + std::to_string(i);
  script.push_back(AgentStreamEvent::finish("s1"));
  auto outcome = consume({.events = std::move(script)});

  EXPECT_EQ(outcome, (RelayOutcome{.system_responses = {}, .kind = RelayFinished{}}));
  auto sent = frames();
  ASSERT_EQ(sent.size(), 46u);  // 45 chunks and the finish
  EXPECT_EQ(sent[0].dump(),
            R"({"conversation_id":"c1","data":{"content":"c0"},"hidden":false,)"
            R"("msg_id":"a0a0a0a0","turn_id":"turn_b1b1b1b1","type":"content"})");
  for (auto& f : sent) EXPECT_EQ(f["msg_id"], kMsgId);
  EXPECT_EQ(sent[45]["type"], "finish");
  EXPECT_EQ(sent[45]["data"], (Json{{"session_id", "s1"}}));

  std::size_t text20 = 0, text40 = 0;
  for (int i = 0; i < 20; ++i) text20 += ("c" + std::to_string(i)).size();
  for (int i = 0; i < 40; ++i) text40 += ("c" + std::to_string(i)).size();
  auto writes = repo_->writes();
  ASSERT_GE(writes.size(), 3u);
  // A write stores the text as it is when it runs: the twenty chunks, or
  // more if the relay went on meanwhile.
  const std::string first_insert = std::string("insert ") + kMsgId + " work ";
  ASSERT_TRUE(writes[0].starts_with(first_insert)) << writes[0];
  const std::size_t first_stored = std::stoul(writes[0].substr(first_insert.size()));
  EXPECT_GE(first_stored, text20);
  EXPECT_LE(first_stored, full.size());
  EXPECT_EQ(writes[1], std::string("update ") + kMsgId + " work");
  EXPECT_EQ(writes[2], std::string("update ") + kMsgId + " finish");
  for (auto& w : writes) EXPECT_NE(w.rfind("update_any", 0), 0u) << w;
  (void)text40;

  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, kMsgId);
  EXPECT_EQ(stored[0].status, "finish");
  EXPECT_FALSE(stored[0].hidden);
  EXPECT_EQ(Json::parse(stored[0].content), (Json{{"content", full}}));
  EXPECT_EQ(completions(), 1u);
  EXPECT_EQ(one<std::string>("SELECT status FROM conversations WHERE id = 'c1'"), "finished");
}

TEST_F(StreamRelayTest, SegmentsThinkingAndToolCallsGetTheirOwnIdsAndRows) {
  auto outcome = consume({.events = {thinking("let me "), thinking("see"),
                                     AgentStreamEvent::content("Reading."),
                                     tool_call("call_1", ev::ToolCallStatus::Running),
                                     tool_call("call_1", ev::ToolCallStatus::Completed, "42"),
                                     AgentStreamEvent::content("Done."),
                                     AgentStreamEvent::finish(std::nullopt)}});
  EXPECT_EQ(outcome.kind, RelayOutcomeKind(RelayFinished{}));

  auto sent = frames();
  ASSERT_EQ(sent.size(), 8u);
  // The thinking block takes the relay's id; its done event replaces any
  // agent "done" and goes out when the text starts.
  EXPECT_EQ(sent[0]["msg_id"], kMsgId);
  EXPECT_EQ(sent[0]["type"], "thinking");
  EXPECT_EQ(sent[2]["msg_id"], kMsgId);
  EXPECT_EQ(sent[2]["data"]["content"], "");
  EXPECT_EQ(sent[2]["data"]["status"], "done");
  EXPECT_TRUE(sent[2]["data"]["subject"].is_null());
  EXPECT_TRUE(sent[2]["data"]["duration"].is_number_unsigned());
  const std::string first_text = sent[3]["msg_id"];
  EXPECT_NE(first_text, kMsgId);
  EXPECT_EQ(sent[4]["msg_id"], kMsgId);  // tool calls travel under the relay's id
  EXPECT_EQ(sent[4]["type"], "tool_call");
  const std::string second_text = sent[6]["msg_id"];
  EXPECT_NE(second_text, first_text);
  EXPECT_NE(second_text, kMsgId);

  std::map<std::string, db::models::MessageRow> by_type_id;
  for (auto& row : rows()) by_type_id[row.type + ":" + row.id] = row;
  ASSERT_EQ(by_type_id.size(), 4u);
  auto thought = by_type_id.at(std::string("thinking:") + kMsgId);
  EXPECT_EQ(Json::parse(thought.content)["content"], "let me see");
  EXPECT_EQ(thought.status, "finish");
  EXPECT_EQ(Json::parse(by_type_id.at("text:" + first_text).content)["content"], "Reading.");
  EXPECT_EQ(Json::parse(by_type_id.at("text:" + second_text).content)["content"], "Done.");
  auto call = by_type_id.at("tool_call:call_1");
  EXPECT_EQ(call.status, "finish");
  EXPECT_EQ(Json::parse(call.content)["output"], "42");
}

TEST_F(StreamRelayTest, FinalTextDropsThinkTagsAndRewritesTheSegments) {
  struct Case {
    const char* name;
    std::vector<AgentStreamEvent> events;
    std::vector<std::pair<std::string, bool>> overrides;  // content, hidden
    std::vector<std::pair<std::string, bool>> stored;     // content, hidden, by position
  };
  std::vector<Case> cases;
  cases.push_back({"one segment",
                   {AgentStreamEvent::content("<think>plan</think>"),
                    AgentStreamEvent::content("Hello")},
                   {{"Hello", false}},
                   {{"Hello", false}}});
  cases.push_back({"two segments around a tool call",
                   {AgentStreamEvent::content("A"), tool_call("t1", ev::ToolCallStatus::Completed),
                    AgentStreamEvent::content("B<think>x</think>")},
                   {{"AB", false}, {"", true}},
                   {{"AB", false}, {"B<think>x</think>", true}}});
  cases.push_back({"white space around the reply is no change",
                   {AgentStreamEvent::content("  Hi  ")},
                   {},
                   {{"  Hi  ", false}}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM messages");
    auto before = frames().size();
    c.events.push_back(AgentStreamEvent::finish(std::nullopt));
    consume({.events = std::move(c.events)});

    std::vector<std::pair<std::string, bool>> overrides;
    auto sent = frames();
    for (std::size_t i = before; i < sent.size(); ++i) {
      if (sent[i].value("replace", false)) {
        EXPECT_EQ(sent[i]["type"], "content");
        overrides.emplace_back(sent[i]["data"]["content"], sent[i]["hidden"]);
      }
    }
    EXPECT_EQ(overrides, c.overrides);
    std::vector<std::pair<std::string, bool>> stored;
    for (auto& row : rows()) {
      if (row.type == "text") stored.emplace_back(Json::parse(row.content)["content"], row.hidden);
    }
    EXPECT_EQ(stored, c.stored);
    // The rows of a reply keep their order even when made in the same
    // millisecond: their times never tie.
    auto listed = rows();
    for (std::size_t i = 1; i < listed.size(); ++i) {
      EXPECT_LT(listed[i - 1].created_at, listed[i].created_at) << listed[i].type;
    }
  }
}

TEST_F(StreamRelayTest, CronTagsRunThroughTheServiceAndComeBackAsSystemResponses) {
  auto outcome = consume({.events = {AgentStreamEvent::content("Your jobs: [CRON_LIST]"),
                                     AgentStreamEvent::finish(std::nullopt)}});
  EXPECT_EQ(cron_->calls, (std::vector<std::string>{"list u1 c1"}));
  const std::string line = "[System: Found 1 cron job(s) for conversation 'c1':\n- a]";
  EXPECT_EQ(outcome.system_responses, (std::vector<std::string>{line}));
  auto sent = frames();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back()["type"], "system");
  EXPECT_EQ(sent.back()["hidden"], true);
  EXPECT_EQ(sent.back()["data"], line);
  EXPECT_EQ(sent.back()["msg_id"].get<std::string>().size(), 8u);
  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(Json::parse(stored[0].content)["content"], "Your jobs:");

  // Without a cron service the reply still loses its tags and the agent
  // learns that nothing ran.
  exec("DELETE FROM messages");
  auto without = consume({.events = {AgentStreamEvent::content("[CRON_LIST]"),
                                     AgentStreamEvent::finish(std::nullopt)}},
                         /*with_cron=*/false);
  EXPECT_EQ(without.system_responses,
            (std::vector<std::string>{"[System: Cron service is not available]"}));
  EXPECT_EQ(cron_->calls.size(), 1u);
}

TEST_F(StreamRelayTest, TipsAreStoredUnlessTheyAreErrors) {
  consume({.events = {tip(ev::TipType::Warning, "slow"), tip(ev::TipType::Error, "bad"),
                      AgentStreamEvent::finish(std::nullopt)}});
  auto sent = frames();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["type"], "tips");
  EXPECT_EQ(sent[1]["type"], "tips");
  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].type, "tips");
  EXPECT_EQ(Json::parse(stored[0].content)["content"], "slow");
}

TEST_F(StreamRelayTest, ARowIdTakenByAnotherConversationIsLeftAlone) {
  // The relay's own id already names a row of another conversation.
  seed_conversation("c2", "finished");
  exec(
      "INSERT INTO messages (id, conversation_id, msg_id, type, content, position, status, "
      "hidden, created_at) VALUES (?, 'c2', ?, 'text', '{\"content\":\"theirs\"}', 'left', "
      "'finish', 0, 5)",
      std::string(kMsgId), std::string(kMsgId));
  auto theirs = [this] {
    return one<std::string>(
        "SELECT id || msg_id || content || status || hidden || created_at FROM messages "
        "WHERE conversation_id = 'c2'");
  };
  const auto before = theirs();

  auto script = chunks(25);
  script.insert(script.begin(), AgentStreamEvent::content("<think>x</think>"));
  script.push_back(AgentStreamEvent::finish(std::nullopt));
  consume({.events = std::move(script)});

  EXPECT_EQ(theirs(), before);
  auto ours = rows();
  ASSERT_EQ(ours.size(), 1u);
  EXPECT_NE(ours[0].id, kMsgId);
  EXPECT_EQ(ours[0].msg_id, kMsgId);
  EXPECT_EQ(ours[0].status, "finish");
  EXPECT_EQ(Json::parse(ours[0].content)["content"].get<std::string>().substr(0, 4), "c0c1");
}

TEST_F(StreamRelayTest, AFailedSendEndsTheStreamAsAnError) {
  auto outcome = consume({.events = {}, .end = SendEnd::Fails});
  ASSERT_TRUE(outcome.is_error());
  EXPECT_EQ(std::get<RelayError>(outcome.kind).code,
            api_types::AgentErrorCode::UserAgentDisconnected);
  EXPECT_EQ(logs_.with_message("Injecting stream error for failed agent send").size(), 1u);
  auto first = logs_.with_message("StreamRelay received first agent event");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].fields["event_type"], "Error");
  auto sent = frames();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["type"], "error");
  EXPECT_EQ(sent[0]["data"]["code"], "USER_AGENT_DISCONNECTED");
  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].type, "tips");
  EXPECT_EQ(stored[0].status, "error");
}

TEST_F(StreamRelayTest, AnAgentGoneWithoutATerminalEventBreaksTheStream) {
  struct Case {
    const char* name;
    bool channel_closes;
  };
  for (auto c : {Case{"the send task ended", false}, Case{"the channel closed", true}}) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM messages");
    auto before = frames().size();
    auto outcome = consume(
        {.events = chunks(3), .end = c.channel_closes ? SendEnd::Vanishes : SendEnd::Ok});
    ASSERT_TRUE(outcome.is_error());
    EXPECT_EQ(std::get<RelayError>(outcome.kind).code,
              api_types::AgentErrorCode::QurouiStreamBroken);
    auto sent = frames();
    ASSERT_EQ(sent.size(), before + 4);
    EXPECT_EQ(sent.back()["type"], "error");
    EXPECT_EQ(sent.back()["data"]["code"], "QUROUI_STREAM_BROKEN");
    auto stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].status, "error");
    EXPECT_EQ(Json::parse(stored[0].content)["content"], "c0c1c2");
  }
  EXPECT_EQ(completions(), 2u);
}

// A cycle ended by an error, a lost agent or a cancel closes the ACP tool
// calls it left open as failed (the UI told, the rows written); a call the
// agent finished keeps its status, and a cycle the agent ended itself
// leaves its calls as the agent reported them.
TEST_F(StreamRelayTest, ToolCallsLeftOpenCloseWithACycleEndedByErrorOrCancel) {
  struct Case {
    const char* name;
    SendEnd end;
    bool error;   // the agent's error event comes last
    bool finish;  // its finish does
    bool cancelling;
    bool closes;
  };
  const Case cases[] = {
      {"the agent's error", SendEnd::Ok, true, false, false, true},
      {"a lost agent", SendEnd::Vanishes, false, false, false, true},
      {"a cancel", SendEnd::Ok, false, true, true, true},
      {"the agent's own end", SendEnd::Ok, false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM messages");
    if (c.cancelling) runtime_->mark_cancelling("c1");
    const std::size_t before = frames().size();
    std::vector<AgentStreamEvent> events = {
        acp_call("asked", ev::AcpToolCallStatus::Pending, true),
        acp_call("done", ev::AcpToolCallStatus::InProgress, true),
        acp_call("done", ev::AcpToolCallStatus::Completed, false),
        acp_call("running", std::nullopt, true),
        acp_call("running", std::nullopt, false),
        AgentStreamEvent::content("Writing."),
    };
    if (c.finish) events.push_back(AgentStreamEvent::finish("s1"));
    if (c.error) {
      api_types::AgentStreamErrorData error;
      error.message = "Agent process exited";
      error.code = api_types::AgentErrorCode::UserAgentDisconnected;
      events.push_back(AgentStreamEvent::error(std::move(error)));
    }
    consume({.events = std::move(events), .end = c.end});
    if (c.cancelling) runtime_->clear_cancelling("c1");

    std::map<std::string, db::models::MessageRow> calls;
    for (auto& row : rows()) {
      if (row.type == "acp_tool_call") calls[row.id] = row;
    }
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls["done"].status, "finish");
    EXPECT_EQ(Json::parse(calls["done"].content)["update"]["status"], "completed");
    // The closing updates go out together, just before the end itself.
    std::vector<std::string> closed_in_ui;
    const auto sent = frames();
    for (std::size_t i = before; i < sent.size(); ++i) {
      if (sent[i]["type"] == "acp_tool_call" &&
          sent[i]["data"]["update"].value("status", "") == "failed") {
        closed_in_ui.push_back(sent[i]["data"]["update"]["tool_call_id"]);
        EXPECT_EQ(sent[i]["data"]["update"]["session_update"], "tool_call_update");
        // Two of them, then the end: the first is the third frame from last.
        EXPECT_EQ(sent.size() - i, 4 - closed_in_ui.size());
      }
    }
    EXPECT_EQ(sent.back()["type"], c.finish ? "finish" : "error");
    for (const char* id : {"asked", "running"}) {
      SCOPED_TRACE(id);
      const Json content = Json::parse(calls[id].content);
      EXPECT_EQ(content["update"]["title"], "Write a.txt") << "the agent's report is kept";
      if (c.closes) {
        EXPECT_EQ(calls[id].status, "error");
        EXPECT_EQ(content["update"]["status"], "failed");
      } else {
        EXPECT_EQ(calls[id].status, "work");
      }
    }
    const std::vector<std::string> expected_closed =
        c.closes ? std::vector<std::string>{"asked", "running"} : std::vector<std::string>{};
    EXPECT_EQ(closed_in_ui, expected_closed);
  }
}

// Passes every event on to the recording bus and marks the conversation
// deleting once the relay has published `after` stream frames.
class DeletingBroadcaster final : public realtime::EventBroadcaster {
 public:
  DeletingBroadcaster(std::shared_ptr<realtime::EventBroadcaster> inner,
                      std::shared_ptr<ConversationRuntimeStateService> state, int after)
      : inner_(std::move(inner)), state_(std::move(state)), left_(after) {}
  void broadcast(api_types::WsMessage message) override {
    const bool stream = message.name == "message.stream";
    inner_->broadcast(std::move(message));
    if (stream && --left_ == 0) state_->mark_deleting("c1");
  }

 private:
  std::shared_ptr<realtime::EventBroadcaster> inner_;
  std::shared_ptr<ConversationRuntimeStateService> state_;
  int left_;
};

TEST_F(StreamRelayTest, DeletionMidStreamDropsLaterEventsAndWritesNothing) {
  relay_bus_ = std::make_shared<DeletingBroadcaster>(bus_, runtime_, 2);
  auto script = chunks(3);
  script.push_back(tool_call("t9", ev::ToolCallStatus::Running));
  script.push_back(AgentStreamEvent::finish(std::nullopt));
  auto outcome = consume({.events = std::move(script)});

  EXPECT_EQ(outcome, (RelayOutcome{.system_responses = {}, .kind = RelayFinished{}}));
  auto sent = frames();
  // Two chunks before the mark, then only the terminal event.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2]["type"], "finish");
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(completions(), 0u);
  EXPECT_EQ(
      logs_.with_message("Skipping non-terminal stream event because conversation is deleting")
          .size(),
      2u);
}

TEST_F(StreamRelayTest, ALossySubscriberThatLagsIsToldHowManyEventsItMissed) {
  // Fill the channel past its capacity before the relay reads anything.
  auto runtime = AgentRuntime("c1", "/tmp/ws", 4);
  auto events = runtime.subscribe(base::Delivery::Lossy);
  run([](AgentRuntime agent) -> base::Task<void> {
    for (int i = 0; i < 10; ++i) co_await agent.send(AgentStreamEvent::content("x"));
    co_await agent.send(AgentStreamEvent::finish(std::nullopt));
  }(runtime));
  auto outcome =
      run(StreamRelay::consume_inner(make_relay(), std::move(events), std::nullopt));
  EXPECT_EQ(outcome.kind, RelayOutcomeKind(RelayFinished{}));
  auto lagged = logs_.with_message("Stream relay lagged, some events dropped");
  ASSERT_EQ(lagged.size(), 1u);
  EXPECT_EQ(lagged[0].fields["lagged"], 7);
}

TEST_F(StreamRelayTest, ASlowDatabaseHoldsTheAgentBackAndLosesNothing) {
  repo_->write_delay = std::chrono::milliseconds(20);
  auto script = chunks(10000, "");
  script.push_back(AgentStreamEvent::finish(std::nullopt));
  consume({.events = std::move(script)});

  EXPECT_TRUE(logs_.with_message("Stream relay lagged, some events dropped").empty());
  std::string full;
  for (int i = 0; i < 10000; ++i) full += std::to_string(i);
  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(Json::parse(stored[0].content)["content"], full);
  EXPECT_EQ(frames().size(), 10001u);
  // While a transaction is under way the next writes gather for the one
  // after it: fewer transactions than the 501 writes (500 flushes and the
  // finalize), however slowly this machine runs the relay.
  EXPECT_LT(repo_->transactions(), 501);
}

// Each flush writes the whole text again. A long reply over a slow
// database is not rewritten every twenty chunks, which would cost the
// square of its size in writes and queue a copy of it per flush: past
// 64 KiB a flush waits for the text to grow by half and for the last
// flush to be written. The stored text is still whole.
TEST_F(StreamRelayTest, ALongReplyIsRewrittenAsItDoublesNotEveryTwentyChunks) {
  repo_->write_delay = std::chrono::milliseconds(20);
  std::vector<AgentStreamEvent> script;
  std::string full;
  for (int i = 0; i < 1000; ++i) {
    std::string chunk = fmt::format("{:04}", i) + std::string(1020, 'x');
    full += chunk;
    script.push_back(AgentStreamEvent::content(std::move(chunk)));
  }
  script.push_back(AgentStreamEvent::finish(std::nullopt));
  consume({.events = std::move(script)});

  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(Json::parse(stored[0].content)["content"], full);
  EXPECT_EQ(frames().size(), 1001u);
  // Below 64 KiB every twentieth chunk (three flushes), then at most one
  // per growth by half up to 1 MB (seven), and the finalize; every twenty
  // chunks would be 51 writes.
  const auto writes = repo_->writes();
  EXPECT_LE(writes.size(), 11u);
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.back(), std::string("update ") + kMsgId + " finish");
}

// The agent's last event and the end of its send task arrive together
// while the relay waits on both: neither may be lost in the race.
// `drop_first` hands the two over in the other order, as another thread
// may deliver them.
base::Task<RelayOutcome> relay_end_race(StreamRelay relay, bool drop_first) {
  auto executor = co_await boost::asio::this_coro::executor;
  AgentRuntime runtime("c1", "/tmp/ws", AgentRuntime::kAcpEventCapacity);
  runtime.set_status(common::ConversationStatus::Running);
  auto events = runtime.subscribe(base::Delivery::Lossless);
  auto [send_tx, send_rx] = base::oneshot<AgentSendError>();
  boost::asio::co_spawn(
      executor,
      [](AgentRuntime agent, base::OneshotSender<AgentSendError> done,
         bool drop_first) -> base::Task<void> {
        // Let the relay get to its wait first.
        for (int i = 0; i < 3; ++i) {
          co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                     boost::asio::use_awaitable);
        }
        // Both in one step, with no suspension between them.
        if (drop_first) { auto returned = std::move(done); }
        agent.emit_finish(std::nullopt);
        { auto returned = std::move(done); }
      }(runtime, std::move(send_tx), drop_first),
      boost::asio::detached);
  co_return co_await StreamRelay::consume_with_send_error(std::move(relay), std::move(events),
                                                          std::move(send_rx));
}

TEST_F(StreamRelayTest, TheLastEventAndTheEndOfTheSendAreBothSeen) {
  for (int round = 0; round < 200; ++round) {
    auto outcome = run(relay_end_race(make_relay(), round % 2 == 1));
    ASSERT_EQ(outcome.kind, RelayOutcomeKind(RelayFinished{})) << "round " << round;
  }
}

}  // namespace stream_relay_test
}  // namespace
}  // namespace quroui::conversation
