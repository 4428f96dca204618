// An agent's reply as the middleware reads it once its stream has ended:
// think blocks removed, scheduled-job command tags found, stripped and run
// through a cron service. The reply is whatever the model wrote, so any
// text must give an answer quickly (the patterns run in linear time) and
// never a crash.
//
// An input that starts with "*" stands for its rest repeated up to 64 KiB,
// so that long runs of tags are reachable from short inputs; a run that
// takes super-linear time then shows up as a libFuzzer timeout.
//
// Properties: a text without command tags comes back unchanged by the
// command stripping and gives no command; a text with tags loses at least
// one byte; commands come creates first, then updates, at most one list,
// then deletes; job ids and single-line fields are trimmed and never
// empty where required; a message's lines are trimmed; the debug form is
// one line of valid UTF-8; the middleware answers one line per command and
// the text with think blocks and command tags stripped.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/logging.h"
#include "base/utf8.h"
#include "fuzz/check.h"
#include "quroui_conversation/response_middleware.h"

namespace {

using namespace quroui::conversation;

constexpr std::size_t kRepeatedSize = std::size_t{64} << 10;

std::string input_text(std::string_view data) {
  if (!data.starts_with('*') || data.size() < 2) return std::string(data);
  const std::string_view unit = data.substr(1);
  std::string text;
  text.reserve(kRepeatedSize + unit.size());
  while (text.size() < kRepeatedSize) text += unit;
  return text;
}

// Answers success and failure in turn, so that both response forms and the
// failure log are reached.
class AlternatingCronService final : public ICronService {
 public:
  std::size_t calls = 0;

  base::Task<CronCommandResult> create_job(std::string, std::string, CronCreateParams) override {
    co_return next();
  }
  base::Task<CronCommandResult> update_job(std::string, std::string, CronUpdateParams) override {
    co_return next();
  }
  base::Task<CronCommandResult> list_jobs(std::string, std::string) override { co_return next(); }
  base::Task<CronCommandResult> delete_job(std::string, std::string, std::string) override {
    co_return next();
  }

 private:
  CronCommandResult next() {
    const bool ok = calls++ % 2 == 0;
    return {ok ? "done" : "refused", ok};
  }
};

MiddlewareResult run_middleware(MessageMiddleware& middleware, std::string_view text) {
  static boost::asio::io_context io;
  std::optional<MiddlewareResult> answer;
  boost::asio::co_spawn(io, middleware.process(text, "user", "conversation"),
                        [&](std::exception_ptr failure, MiddlewareResult r) {
                          fuzz::require(!failure, "the middleware does not throw");
                          answer = std::move(r);
                        });
  io.restart();
  io.run();
  fuzz::require(answer.has_value(), "the middleware answers");
  return std::move(*answer);
}

void require_trimmed_line(std::string_view field) {
  fuzz::require(field.find('\n') == std::string_view::npos, "a single-line field has no newline");
  fuzz::require(base::trim_unicode(field) == field, "a field is trimmed");
}

void require_message(std::string_view message) {
  std::size_t start = 0;
  while (start <= message.size()) {
    std::size_t end = message.find('\n', start);
    if (end == std::string_view::npos) end = message.size();
    fuzz::require(base::trim_unicode(message.substr(start, end - start)) ==
                      message.substr(start, end - start),
                  "every line of a message is trimmed");
    start = end + 1;
  }
  fuzz::require(!message.starts_with('\n') && !message.ends_with('\n'),
                "a message neither starts nor ends with a blank line");
}

void require_job_id(std::string_view id) {
  fuzz::require(!id.empty(), "a job id is not empty");
  fuzz::require(id.find(']') == std::string_view::npos, "a job id stops at the tag's end");
  fuzz::require(base::trim_unicode(id) == id, "a job id is trimmed");
}

void check_body(const CronCommandBody& body) {
  if (body.name) require_trimmed_line(*body.name);
  if (body.schedule) require_trimmed_line(*body.schedule);
  if (body.schedule_description) require_trimmed_line(*body.schedule_description);
  if (body.message) require_message(*body.message);
}

// The four fields that create and update commands share.
template <class Params>
void check_job_fields(const Params& params) {
  require_trimmed_line(params.name);
  require_trimmed_line(params.schedule);
  require_trimmed_line(params.schedule_description);
  require_message(params.message);
}

void check_command(const CronCommand& command) {
  if (const auto* create = std::get_if<CronCreateParams>(&command)) {
    check_job_fields(*create);
  } else if (const auto* update = std::get_if<CronUpdateParams>(&command)) {
    require_job_id(update->job_id);
    check_job_fields(*update);
  } else if (const auto* remove = std::get_if<CronDeleteCommand>(&command)) {
    require_job_id(remove->job_id);
  }
  const std::string debug = debug_string(command);
  fuzz::require(base::is_valid_utf8(debug), "the debug form is valid UTF-8");
  fuzz::require(debug.find('\n') == std::string::npos, "the debug form is one line");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The failure log line would flood the fuzzer's output.
  base::log::quiet_until_installed();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = input_text(fuzz::as_text(data, size));

  const std::string thinkless = strip_think_tags(text);
  fuzz::require(thinkless.size() <= text.size(), "removing think blocks never adds text");
  if (text.find("<think") == std::string::npos) {
    fuzz::require(thinkless == text, "a text without think tags stays as it is");
  }

  const bool has = has_cron_commands(text);
  const std::vector<CronCommand> commands = detect_cron_commands(text);
  const std::string stripped = strip_cron_commands(text);
  if (!has) {
    fuzz::require(commands.empty(), "no tag, no command");
    fuzz::require(stripped == text, "no tag, nothing stripped");
  } else {
    fuzz::require(stripped.size() < text.size(), "a tag is stripped");
  }

  std::size_t last_kind = 0;
  std::size_t lists = 0;
  for (const auto& command : commands) {
    fuzz::require(command.index() >= last_kind, "commands come in kind order");
    last_kind = command.index();
    if (std::holds_alternative<CronListCommand>(command)) ++lists;
    check_command(command);
  }
  fuzz::require(lists <= 1, "at most one list command");

  check_body(parse_cron_command_body(text));

  if (text.size() <= 4096) {
    auto service = std::make_shared<AlternatingCronService>();
    MessageMiddleware middleware(std::make_unique<SharedCronService>(service));
    const MiddlewareResult result = run_middleware(middleware, text);
    const std::vector<CronCommand> run = detect_cron_commands(thinkless);
    fuzz::require(result.content == strip_cron_commands(thinkless),
                  "the content is the reply without think blocks and tags");
    fuzz::require(result.system_responses.size() == run.size(), "one response per command");
    fuzz::require(service->calls == run.size(), "every command reaches the service once");
  }
  return 0;
}
