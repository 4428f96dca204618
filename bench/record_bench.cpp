// Reading and writing a typical request and answer record through the record
// toolkit, against a plain nlohmann parse and dump of the same text (the
// baseline: the least any JSON handling has to do).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/record.h"
#include "quroui_api_types/response.h"
#include "quroui_common/enums.h"
#include "quroui_common/pagination.h"
#include "quroui_common/types.h"

namespace {

using quroui::common::MessagePosition;
using quroui::common::MessageStatus;
using quroui::common::MessageType;

// Shaped like a conversation's send request.
struct Request {
  std::string input;
  std::string msg_id;
  std::optional<std::vector<std::string>> files;
  std::optional<quroui::common::ProviderWithModel> model;
  bool auto_approve = false;
  base::Json extra;
};
constexpr auto json_record(base::Tag<Request>) {
  using R = Request;
  return base::record<R>("Request", base::field("input", &R::input),
                         base::field("msg_id", &R::msg_id), base::optional("files", &R::files),
                         base::optional("model", &R::model),
                         base::with_default("auto_approve", &R::auto_approve),
                         base::with_default("extra", &R::extra, base::kOmitIfEmpty));
}

// Shaped like a stored message as the message list answers it.
struct Message {
  std::string id;
  std::string conversation_id;
  std::optional<std::string> msg_id;
  MessageType type = MessageType::Text;
  base::Json content;
  std::optional<MessagePosition> position;
  std::optional<MessageStatus> status;
  std::int64_t created_at = 0;
};
constexpr auto json_record(base::Tag<Message>) {
  using R = Message;
  return base::record<R>("Message", base::field("id", &R::id),
                         base::field("conversation_id", &R::conversation_id),
                         base::optional("msg_id", &R::msg_id, base::kNullIfAbsent),
                         base::field("type", &R::type), base::field("content", &R::content),
                         base::optional("position", &R::position, base::kNullIfAbsent),
                         base::optional("status", &R::status, base::kNullIfAbsent),
                         base::field("created_at", &R::created_at));
}

const std::string kRequestText =
    R"({"input":"Please refactor the parser in src/parse.cpp and add tests for the error paths.",)"
    R"("msg_id":"a1b2c3d4","files":["/home/u/project/src/parse.cpp","/home/u/project/src/parse.h"],)"
    R"("model":{"provider_id":"openai-main","model":"gpt-4.1","use_model":null},"auto_approve":false,)"
    R"("extra":{"workspace":"/home/u/project","skills":["review","tests"]}})";

using Answer = quroui::api_types::ApiResponse<quroui::common::PaginatedResult<Message>>;

Answer make_answer() {
  Answer a;
  quroui::common::PaginatedResult<Message> page;
  for (int i = 0; i < 20; ++i) {
    Message m;
    m.id = fmt::format("0193b6f0-1c2d-7e3f-8a4b-5c6d7e8f90{}", 10 + i);
    m.conversation_id = "0193b6f0-0000-7000-8000-000000000001";
    m.msg_id = fmt::format("m{}", i);
    m.type = i % 3 == 0 ? MessageType::ToolCall : MessageType::Text;
    m.content = {{"content", "Here is the next part of the answer, with some code: `int x = 1;`"},
                 {"id", i}};
    m.position = i % 2 ? MessagePosition::Left : MessagePosition::Right;
    m.status = MessageStatus::Finish;
    m.created_at = 1734300000000 + i;
    page.items.push_back(std::move(m));
  }
  page.total = 120;
  page.has_more = true;
  a = Answer::ok(std::move(page));
  return a;
}

void BM_ReadRequestRecord(benchmark::State& state) {
  for (auto _ : state) {
    auto r = base::read_json<Request>(kRequestText);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReadRequestRecord);

void BM_Baseline_ParseRequestText(benchmark::State& state) {
  for (auto _ : state) {
    auto j = base::Json::parse(kRequestText);
    benchmark::DoNotOptimize(j);
  }
}
BENCHMARK(BM_Baseline_ParseRequestText);

void BM_WriteAnswerRecord(benchmark::State& state) {
  Answer answer = make_answer();
  for (auto _ : state) {
    std::string text = base::write_json(answer);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteAnswerRecord);

void BM_Baseline_DumpAnswerValue(benchmark::State& state) {
  // The same answer already held as a JSON value: dump only.
  base::Json value = base::Json::parse(base::write_json(make_answer()));
  for (auto _ : state) {
    std::string text = value.dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_Baseline_DumpAnswerValue);

void BM_AnswerToValue(benchmark::State& state) {
  Answer answer = make_answer();
  for (auto _ : state) {
    base::Json v = base::to_value(answer);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_AnswerToValue);

}  // namespace

BENCHMARK_MAIN();
