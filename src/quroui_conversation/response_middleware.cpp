#include "quroui_conversation/response_middleware.h"

#include <re2/re2.h>

#include <array>
#include <cstdio>
#include <utility>

#include "base/logging.h"
#include "base/utf8.h"

namespace quroui::conversation {

namespace {

// The patterns run in RE2's Latin-1 mode, byte by byte, so that a reply
// holding ill-formed UTF-8 is searched like any other: in UTF-8 mode "."
// and "[^\]]" refuse stray bytes, and a tag around one would survive. Every
// delimiter is ASCII, so on well-formed text the byte-wise matches are the
// code-point-wise ones.
//
// RE2's \s is ASCII only (and leaves out the vertical tab), but agents write
// NBSP or ideographic spaces around ids: in these patterns \s stands for
// Unicode White_Space, spelled out as its UTF-8 byte sequences: the ASCII
// \t \n \v \f \r and space, U+0085 and U+00A0 (C2 85, C2 A0), U+1680
// (E1 9A 80), U+2000..U+200A, U+2028, U+2029 and U+202F (E2 80 xx), U+205F
// (E2 81 9F) and U+3000 (E3 80 80). None of their lead bytes is a
// continuation byte, so a match never starts inside a character.
constexpr std::string_view kCronMiddlewareSpace =
    R"((?:[\t\n\x0B\f\r ]|\xC2[\x85\xA0]|\xE1\x9A\x80|\xE2\x80[\x80-\x8A\xA8\xA9\xAF]|\xE2\x81\x9F|\xE3\x80\x80))";

// `pattern` with every "\s" read as Unicode white space (above).
std::string cron_middleware_pattern(std::string_view pattern) {
  std::string expanded;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == 's') {
        expanded += kCronMiddlewareSpace;
      } else {
        expanded.append(pattern.substr(i, 2));
      }
      ++i;
      continue;
    }
    expanded += pattern[i];
  }
  return expanded;
}

RE2::Options cron_middleware_options() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_case_sensitive(true);
  return options;
}

// Each pattern is compiled once per process, on first use, and then shared
// read-only by every thread (RE2 is safe for concurrent const use).
const RE2& think_block_re() {
  static const RE2 re(cron_middleware_pattern(R"((?s)<think(?:ing)?>.*?</think(?:ing)?>)"),
                      cron_middleware_options());
  return re;
}

const RE2& cron_create_re() {
  static const RE2 re(cron_middleware_pattern(R"((?s)\[CRON_CREATE\]\s*(.*?)\s*\[/CRON_CREATE\])"),
                      cron_middleware_options());
  return re;
}

const RE2& cron_update_re() {
  static const RE2 re(
      cron_middleware_pattern(R"((?s)\[CRON_UPDATE:\s*([^\]]+)\]\s*(.*?)\s*\[/CRON_UPDATE\])"),
      cron_middleware_options());
  return re;
}

const RE2& cron_list_re() {
  static const RE2 re(cron_middleware_pattern(R"(\[CRON_LIST\])"), cron_middleware_options());
  return re;
}

const RE2& cron_delete_re() {
  static const RE2 re(cron_middleware_pattern(R"(\[CRON_DELETE:\s*([^\]]+)\])"),
                      cron_middleware_options());
  return re;
}

re2::StringPiece cron_middleware_piece(std::string_view text) {
  return re2::StringPiece(text.data(), text.size());
}

std::string_view cron_middleware_view(re2::StringPiece piece) {
  return std::string_view(piece.data(), piece.size());
}

bool cron_middleware_found(std::string_view text, const RE2& re) {
  return RE2::PartialMatch(cron_middleware_piece(text), re);
}

// `text` without any match of `re`.
std::string cron_middleware_removed(std::string text, const RE2& re) {
  RE2::GlobalReplace(&text, re, "");
  return text;
}

// The key lines of a command block, in the order they are tested.
enum class CronBodyKey { Name, ScheduleDescription, Schedule, Message };

struct CronBodyKeyPrefix {
  std::string_view prefix;
  CronBodyKey key;
};

constexpr std::array<CronBodyKeyPrefix, 4> kCronBodyKeys{{
    {"name:", CronBodyKey::Name},
    {"schedule_description:", CronBodyKey::ScheduleDescription},
    {"schedule:", CronBodyKey::Schedule},
    {"message:", CronBodyKey::Message},
}};

// The message's lines joined by "\n", without the blank lines that open or
// close it; the blank lines between paragraphs stay.
std::string cron_body_join_message(const std::vector<std::string_view>& lines) {
  std::size_t first = 0;
  std::size_t last = lines.size();
  while (first < last && lines[first].empty()) ++first;
  while (last > first && lines[last - 1].empty()) --last;
  std::string out;
  for (std::size_t i = first; i < last; ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

void cron_debug_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto cp = base::utf8_decode(text, pos);
    if (!cp) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[start]));
      out += buf;
      continue;
    }
    switch (*cp) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (*cp < 0x20 || *cp == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(*cp));
          out += buf;
        } else {
          out.append(text.substr(start, pos - start));
        }
    }
  }
  out += '"';
}

void cron_debug_field(std::string& out, std::string_view name, const std::string& value,
                      bool last = false) {
  out += name;
  out += ": ";
  cron_debug_quoted(out, value);
  out += last ? " }" : ", ";
}

// Starts the service call a command asks for; the arguments are copied into
// the call, so the command may go once this returns.
base::Task<CronCommandResult> cron_middleware_call(ICronService& service,
                                                   const CronCommand& command,
                                                   const std::string& user_id,
                                                   const std::string& conversation_id) {
  if (const auto* create = std::get_if<CronCreateParams>(&command)) {
    return service.create_job(user_id, conversation_id, *create);
  }
  if (const auto* update = std::get_if<CronUpdateParams>(&command)) {
    return service.update_job(user_id, conversation_id, *update);
  }
  if (const auto* remove = std::get_if<CronDeleteCommand>(&command)) {
    return service.delete_job(user_id, conversation_id, remove->job_id);
  }
  return service.list_jobs(user_id, conversation_id);
}

// `call`, keeping `service` (whose call it is) alive until it ends: the
// wrapper that started the call may go first.
base::Task<CronCommandResult> cron_middleware_holding(std::shared_ptr<ICronService> service,
                                                      base::Task<CronCommandResult> call) {
  CronCommandResult result = co_await std::move(call);
  service.reset();
  co_return result;
}

base::Task<MiddlewareResult> response_middleware_finish(MessageMiddleware* middleware,
                                                        std::string cleaned, std::string user_id,
                                                        std::string conversation_id) {
  if (!has_cron_commands(cleaned)) co_return MiddlewareResult{std::move(cleaned), {}};
  std::vector<CronCommand> commands = detect_cron_commands(cleaned);
  std::string content = strip_cron_commands(cleaned);
  std::vector<std::string> responses = co_await middleware->execute_cron_commands(
      std::move(commands), std::move(user_id), std::move(conversation_id));
  co_return MiddlewareResult{std::move(content), std::move(responses)};
}

}  // namespace

std::string debug_string(const CronCommand& command) {
  std::string out;
  if (const auto* create = std::get_if<CronCreateParams>(&command)) {
    out += "Create(CronCreateParams { ";
    cron_debug_field(out, "name", create->name);
    cron_debug_field(out, "schedule", create->schedule);
    cron_debug_field(out, "schedule_description", create->schedule_description);
    cron_debug_field(out, "message", create->message, true);
    out += ')';
  } else if (const auto* update = std::get_if<CronUpdateParams>(&command)) {
    out += "Update(CronUpdateParams { ";
    cron_debug_field(out, "job_id", update->job_id);
    cron_debug_field(out, "name", update->name);
    cron_debug_field(out, "schedule", update->schedule);
    cron_debug_field(out, "schedule_description", update->schedule_description);
    cron_debug_field(out, "message", update->message, true);
    out += ')';
  } else if (const auto* remove = std::get_if<CronDeleteCommand>(&command)) {
    out += "Delete(";
    cron_debug_quoted(out, remove->job_id);
    out += ')';
  } else {
    out += "List";
  }
  return out;
}

base::Task<CronCommandResult> SharedCronService::create_job(std::string user_id,
                                                            std::string conversation_id,
                                                            CronCreateParams params) {
  return cron_middleware_holding(
      inner_,
      inner_->create_job(std::move(user_id), std::move(conversation_id), std::move(params)));
}

base::Task<CronCommandResult> SharedCronService::update_job(std::string user_id,
                                                            std::string conversation_id,
                                                            CronUpdateParams params) {
  return cron_middleware_holding(
      inner_,
      inner_->update_job(std::move(user_id), std::move(conversation_id), std::move(params)));
}

base::Task<CronCommandResult> SharedCronService::list_jobs(std::string user_id,
                                                           std::string conversation_id) {
  return cron_middleware_holding(inner_,
                                 inner_->list_jobs(std::move(user_id), std::move(conversation_id)));
}

base::Task<CronCommandResult> SharedCronService::delete_job(std::string user_id,
                                                            std::string conversation_id,
                                                            std::string job_id) {
  return cron_middleware_holding(
      inner_,
      inner_->delete_job(std::move(user_id), std::move(conversation_id), std::move(job_id)));
}

CronCommandBody parse_cron_command_body(std::string_view body) {
  CronCommandBody out;
  // The lines of the message being read, its value line first; reading
  // stops at the next key line.
  bool in_message = false;
  std::vector<std::string_view> message_lines;
  auto finish_message = [&] {
    if (!in_message) return;
    out.message = cron_body_join_message(message_lines);
    in_message = false;
  };

  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::trim_unicode(line);

    const CronBodyKeyPrefix* key = nullptr;
    for (const auto& candidate : kCronBodyKeys) {
      if (line.starts_with(candidate.prefix)) {
        key = &candidate;
        break;
      }
    }
    if (key == nullptr) {
      if (in_message) message_lines.push_back(line);
      continue;
    }
    finish_message();
    const std::string_view value = base::trim_unicode(line.substr(key->prefix.size()));
    switch (key->key) {
      case CronBodyKey::Name:
        out.name = std::string(value);
        break;
      case CronBodyKey::ScheduleDescription:
        out.schedule_description = std::string(value);
        break;
      case CronBodyKey::Schedule:
        out.schedule = std::string(value);
        break;
      case CronBodyKey::Message:
        in_message = true;
        message_lines.assign(1, value);
        break;
    }
  }
  finish_message();
  return out;
}

std::string strip_think_tags(std::string_view text) {
  return cron_middleware_removed(std::string(text), think_block_re());
}

bool has_cron_commands(std::string_view text) {
  return cron_middleware_found(text, cron_create_re()) ||
         cron_middleware_found(text, cron_update_re()) ||
         cron_middleware_found(text, cron_list_re()) ||
         cron_middleware_found(text, cron_delete_re());
}

std::vector<CronCommand> detect_cron_commands(std::string_view text) {
  std::vector<CronCommand> commands;

  re2::StringPiece rest = cron_middleware_piece(text);
  re2::StringPiece body;
  while (RE2::FindAndConsume(&rest, cron_create_re(), &body)) {
    CronCommandBody fields = parse_cron_command_body(cron_middleware_view(body));
    if (!fields.schedule) continue;
    commands.emplace_back(CronCreateParams{
        .name = fields.name.value_or(""),
        .schedule = std::move(*fields.schedule),
        .schedule_description = fields.schedule_description.value_or(""),
        .message = fields.message.value_or(""),
    });
  }

  rest = cron_middleware_piece(text);
  re2::StringPiece job_id;
  while (RE2::FindAndConsume(&rest, cron_update_re(), &job_id, &body)) {
    const std::string_view id = base::trim_unicode(cron_middleware_view(job_id));
    if (id.empty()) continue;
    CronCommandBody fields = parse_cron_command_body(cron_middleware_view(body));
    if (!fields.name || !fields.schedule || !fields.schedule_description || !fields.message) {
      continue;
    }
    commands.emplace_back(CronUpdateParams{
        .job_id = std::string(id),
        .name = std::move(*fields.name),
        .schedule = std::move(*fields.schedule),
        .schedule_description = std::move(*fields.schedule_description),
        .message = std::move(*fields.message),
    });
  }

  if (cron_middleware_found(text, cron_list_re())) commands.emplace_back(CronListCommand{});

  rest = cron_middleware_piece(text);
  while (RE2::FindAndConsume(&rest, cron_delete_re(), &job_id)) {
    const std::string_view id = base::trim_unicode(cron_middleware_view(job_id));
    if (!id.empty()) commands.emplace_back(CronDeleteCommand{std::string(id)});
  }
  return commands;
}

std::string strip_cron_commands(std::string_view text) {
  std::string out(text);
  for (const RE2* re : {&cron_create_re(), &cron_update_re(), &cron_list_re(), &cron_delete_re()}) {
    out = cron_middleware_removed(std::move(out), *re);
  }
  return out;
}

base::Task<MiddlewareResult> MessageMiddleware::process(std::string_view text, std::string user_id,
                                                        std::string conversation_id) {
  // The text is read now, before the task starts, so the caller's view need
  // not outlive this call.
  return response_middleware_finish(this, strip_think_tags(text), std::move(user_id),
                                    std::move(conversation_id));
}

base::Task<std::vector<std::string>> MessageMiddleware::execute_cron_commands(
    std::vector<CronCommand> commands, std::string user_id, std::string conversation_id) {
  std::vector<std::string> responses;
  if (!cron_) {
    base::log::debug(kResponseMiddlewareTarget,
                     "Cron commands detected but no cron service configured");
    responses.emplace_back("[System: Cron service is not available]");
    co_return responses;
  }
  responses.reserve(commands.size());
  for (const CronCommand& command : commands) {
    base::Task<CronCommandResult> call =
        cron_middleware_call(*cron_, command, user_id, conversation_id);
    CronCommandResult result = co_await std::move(call);
    if (result.success) {
      responses.push_back("[System: " + result.message + "]");
      continue;
    }
    base::log::warn(kResponseMiddlewareTarget, "Cron command execution failed",
                    {{"command", debug_string(command)}, {"error", result.message}});
    responses.push_back("[System Error: " + result.message + "]");
  }
  co_return responses;
}

}  // namespace quroui::conversation
