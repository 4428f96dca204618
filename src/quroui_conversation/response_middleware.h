// What happens to an agent's reply once its stream has ended: think blocks
// that a model wrote into its visible answer are removed, and the
// scheduled-job commands the agent wrote into it are found, removed from the
// text and run through the cron service, each giving one system response
// line for the agent.
//
//   MessageMiddleware middleware(std::make_unique<SharedCronService>(cron));
//   auto result = co_await middleware.process(full_text, user_id, conversation_id);
//   // result.content: the reply without think blocks and command tags
//   // result.system_responses: "[System: …]" / "[System Error: …]" lines
//
// The command tags (names case-sensitive):
//   [CRON_CREATE] name: … / schedule: … / schedule_description: … / message: … [/CRON_CREATE]
//   [CRON_UPDATE: <job id>] the same four keys [/CRON_UPDATE]
//   [CRON_LIST]
//   [CRON_DELETE: <job id>]
// Inside a block every key line is "key: value"; a "message:" value goes on
// over the following lines up to the next key line, joined by "\n".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/task.h"

namespace quroui::conversation {

// The log target of the middleware's lines.
inline constexpr std::string_view kResponseMiddlewareTarget =
    "quroui_conversation::response_middleware";

struct CronCreateParams {
  std::string name;
  std::string schedule;
  std::string schedule_description;
  std::string message;

  friend bool operator==(const CronCreateParams&, const CronCreateParams&) = default;
};

struct CronUpdateParams {
  std::string job_id;
  std::string name;
  std::string schedule;
  std::string schedule_description;
  std::string message;

  friend bool operator==(const CronUpdateParams&, const CronUpdateParams&) = default;
};

// The outcome of one cron operation; `message` becomes the response line
// whether the operation succeeded or not.
struct CronCommandResult {
  std::string message;
  bool success = false;

  friend bool operator==(const CronCommandResult&, const CronCommandResult&) = default;
};

// One command found in a reply.
struct CronListCommand {
  friend bool operator==(const CronListCommand&, const CronListCommand&) = default;
};
struct CronDeleteCommand {
  std::string job_id;
  friend bool operator==(const CronDeleteCommand&, const CronDeleteCommand&) = default;
};
using CronCommand =
    std::variant<CronCreateParams, CronUpdateParams, CronListCommand, CronDeleteCommand>;

// The debug form logged as `command`: `Create(CronCreateParams { name:
// "…", schedule: "…", schedule_description: "…", message: "…" })`,
// `Update(CronUpdateParams { job_id: "…", … })`, `List`, `Delete("…")`.
std::string debug_string(const CronCommand& command);

// The scheduled-jobs service as an agent's reply reaches it. Every
// operation answers a result, never an error: a failure is `success` false
// with the error's text. Jobs are bound to a conversation: update and
// delete touch only a job of `conversation_id` (another conversation's job
// answers as not found), so a reply can manage its own conversation's jobs
// and nobody else's.
class ICronService {
 public:
  virtual ~ICronService() = default;
  virtual base::Task<CronCommandResult> create_job(std::string user_id, std::string conversation_id,
                                                   CronCreateParams params) = 0;
  virtual base::Task<CronCommandResult> update_job(std::string user_id, std::string conversation_id,
                                                   CronUpdateParams params) = 0;
  virtual base::Task<CronCommandResult> list_jobs(std::string user_id,
                                                  std::string conversation_id) = 0;
  virtual base::Task<CronCommandResult> delete_job(std::string user_id, std::string conversation_id,
                                                   std::string job_id) = 0;
};

// An ICronService that forwards every call, unchanged, to a shared one.
class SharedCronService final : public ICronService {
 public:
  explicit SharedCronService(std::shared_ptr<ICronService> inner) : inner_(std::move(inner)) {}
  base::Task<CronCommandResult> create_job(std::string user_id, std::string conversation_id,
                                           CronCreateParams params) override;
  base::Task<CronCommandResult> update_job(std::string user_id, std::string conversation_id,
                                           CronUpdateParams params) override;
  base::Task<CronCommandResult> list_jobs(std::string user_id,
                                          std::string conversation_id) override;
  base::Task<CronCommandResult> delete_job(std::string user_id, std::string conversation_id,
                                           std::string job_id) override;

 private:
  std::shared_ptr<ICronService> inner_;
};

// The four fields a command block may set; absent when the block has no
// line for the key.
struct CronCommandBody {
  std::optional<std::string> name;
  std::optional<std::string> schedule;
  std::optional<std::string> schedule_description;
  std::optional<std::string> message;

  friend bool operator==(const CronCommandBody&, const CronCommandBody&) = default;
};

// Reads the lines of a command block (see the file comment). A line is a
// key line when, trimmed, it starts with "name:", "schedule_description:",
// "schedule:" or "message:" exactly (lower case, colon right after the
// key); its value is the rest, trimmed, and a later line with the same key
// wins. Lines after a "message:" line that are not key lines are added to
// the message (trimmed, joined by "\n"); other non-key lines are ignored.
// A blank line inside a message stays as an empty line between paragraphs;
// blank lines that open or close the message are dropped. A "\r" ending a
// line is dropped.
CronCommandBody parse_cron_command_body(std::string_view body);

// The text with every think block removed: from "<think>" or "<thinking>"
// to the nearest "</think>" or "</thinking>", across lines. An opening tag
// without a closing one stays. Nothing else changes.
std::string strip_think_tags(std::string_view text);

// Whether the text holds a create block, an update block, a list tag or a
// delete tag.
bool has_cron_commands(std::string_view text);

// Every create block in text order (blocks without a "schedule:" line left
// out), then every update block (blank job id or any of the four keys
// missing: left out), then one list when a list tag occurs, then every
// delete tag whose trimmed job id is not empty.
std::vector<CronCommand> detect_cron_commands(std::string_view text);

// The text with every create block, then update block, list tag and delete
// tag removed, malformed blocks included. No trimming.
std::string strip_cron_commands(std::string_view text);

struct MiddlewareResult {
  std::string content;
  std::vector<std::string> system_responses;
};

class MessageMiddleware {
 public:
  explicit MessageMiddleware(std::unique_ptr<ICronService> cron = nullptr)
      : cron_(std::move(cron)) {}

  // Strips think blocks; when the rest holds cron commands, detects them,
  // strips their tags and runs them (in detection order, one at a time).
  base::Task<MiddlewareResult> process(std::string_view text, std::string user_id,
                                       std::string conversation_id);

  // Runs the commands and answers one line per command: "[System: {}]" on
  // success, "[System Error: {}]" (and a WARN "Cron command execution
  // failed" with `command` and `error`) on failure. Without a service it
  // runs nothing and answers exactly "[System: Cron service is not
  // available]".
  base::Task<std::vector<std::string>> execute_cron_commands(std::vector<CronCommand> commands,
                                                             std::string user_id,
                                                             std::string conversation_id);

 private:
  std::unique_ptr<ICronService> cron_;
};

}  // namespace quroui::conversation
