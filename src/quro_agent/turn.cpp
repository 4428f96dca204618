// One user turn of the engine: slash-command dispatch, then iterations of
// checks, request, streamed reply and tool batch.
#include <fmt/format.h>

#include <algorithm>

#include "base/cancellation.h"
#include "base/json.h"
#include "base/logging.h"
#include "base/utf8.h"
#include "quro_agent/compact/estimate.h"
#include "quro_agent/compact/micro.h"
#include "quro_agent/engine.h"
#include "quro_agent/orchestration.h"
#include "quro_config/config_file.h"

namespace quro::agent {
namespace {

constexpr std::string_view kTurnTarget = "quro_agent::engine";

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The command word and its arguments of an input that starts with "/" once
// trimmed; none otherwise.
struct CommandLine {
  std::string name;
  std::string args;
};

std::optional<CommandLine> split_command(std::string_view input) {
  std::string_view text = base::trim_unicode(input);
  if (!text.starts_with('/')) return std::nullopt;
  text.remove_prefix(1);
  std::size_t pos = 0;
  std::size_t name_end = text.size();
  while (pos < text.size()) {
    std::size_t start = pos;
    auto cp = base::utf8_decode(text, pos);
    if (!cp) break;
    if (base::is_unicode_whitespace(*cp)) {
      name_end = start;
      break;
    }
  }
  CommandLine line;
  line.name = std::string(text.substr(0, name_end));
  line.args = std::string(base::trim_unicode(text.substr(name_end)));
  return line;
}

// The first white-space-separated word of the untrimmed input.
std::string first_word(std::string_view input) {
  std::string_view text = base::trim_start_unicode(input);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    auto cp = base::utf8_decode(text, pos);
    if (!cp) break;
    if (base::is_unicode_whitespace(*cp)) return std::string(text.substr(0, start));
  }
  return std::string(text);
}

}  // namespace

base::Task<std::expected<AgentResult, AgentError>> AgentEngine::run(std::string input,
                                                                    std::string msg_id) {
  using Result = std::expected<AgentResult, AgentError>;
  base::log::info(kTurnTarget, "agent_run", {{"session_id", session_id()}, {"msg_id", msg_id}});

  if (auto line = split_command(input)) {
    if (SlashCommand* command = commands.find(line->name)) {
      std::string word = first_word(input);
      CommandContext context{messages, compact_state, compact_config, provider,
                             model,    *output,       commands};
      auto outcome = co_await command->execute(context, line->args);
      if (!outcome) {
        base::log::error(kTurnTarget, "Slash command failed",
                         {{"command", word}, {"error", outcome.error().message}});
        co_return Result(std::unexpected(AgentError::api_error(outcome.error().message)));
      }
      if (*outcome) {
        base::log::info(kTurnTarget, "Slash command executed: exit", {{"command", word}});
        co_return Result(std::unexpected(AgentError::user_aborted()));
      }
      base::log::info(kTurnTarget, "Slash command executed", {{"command", word}});
      co_return Result(AgentResult{});
    }
  }

  current_msg_id = msg_id;
  co_await output->emit_stream_start(msg_id);
  messages.push_back(types::Message::now(types::Role::User, {types::TextBlock{input}}));
  std::uint64_t iterations = 0;

  for (;;) {
    // 1. Iteration limit.
    if (max_turns && iterations >= *max_turns) {
      co_await save_session();
      co_return Result(AgentResult{{}, total_usage, iterations, types::StopReason::MaxTurns});
    }

    // 2. Micro-compaction.
    if (should_microcompact(messages, compact_config)) {
      MicrocompactOutcome cleared = microcompact(messages, compact_config);
      if (cleared.cleared != 0) {
        std::string notice = fmt::format("Microcompact: cleared {} tool results (~{} tokens freed)",
                                         cleared.cleared, cleared.tokens_freed);
        co_await output->emit_info(notice);
      }
    }

    // 3. Automatic compaction.
    bool compacted_this_iteration = false;
    const std::uint64_t threshold = config::autocompact_threshold(compact_config);
    if (!compact_config.enabled) {
      if (compact_state.last_input_tokens >= threshold) {
        std::string notice = fmt::format(
            "Autocompact: disabled (compact.enabled=false, last_input_tokens={}, threshold={})",
            compact_state.last_input_tokens, threshold);
        co_await output->emit_info(notice);
      }
    } else if (compact_state.last_input_tokens >= threshold) {
      compacted_this_iteration = co_await run_compaction();
    }

    // 4. Emergency stop.
    if (!compacted_this_iteration) {
      const std::uint64_t limit =
          saturating_sub(compact_config.context_window, compact_config.emergency_buffer);
      if (compact_state.last_input_tokens >= limit) {
        co_return Result(
            std::unexpected(AgentError::context_too_long(compact_state.last_input_tokens, limit)));
      }
    }

    // 5. The request.
    types::LlmRequest request;
    request.tools.reserve(tools.size());
    for (const auto& tool : tools.tools()) {
      std::string name = tool->name();
      if (plan_state.active) {
        if (tool->category() != types::ToolCategory::Info || name == "EnterPlanMode") continue;
      } else if (name == "ExitPlanMode") {
        continue;
      }
      request.tools.push_back(types::ToolDef{std::move(name), tool->description(),
                                             tool->input_schema(), tool->is_deferred()});
    }
    request.system = plan_state.active
                         ? fmt::format("{}\n\n{}", system_prompt, kPlanModeInstructions)
                         : system_prompt;
    cache_detector.record_request(request.system, request.tools);
    request.model = model;
    request.messages = messages;
    request.reasoning_effort = reasoning_effort;
    request.thinking = thinking;
    request.max_tokens = max_tokens;

    // 6. Send it.
    auto stream = co_await provider->stream(request);
    if (!stream) co_return Result(std::unexpected(AgentError::provider(std::move(stream.error()))));

    // 7. The reply.
    std::string reply_text;
    std::string reasoning;
    std::optional<std::string> signature;
    std::vector<types::ContentBlock> tool_uses;
    types::TokenUsage usage;
    types::StopReason stop_reason = types::StopReason::EndTurn;
    for (;;) {
      std::optional<types::LlmEvent> event = co_await stream->recv();
      if (!event) {
        // A cancelled receive ends with nothing too: that is the turn
        // being dropped, and the partial reply must not be kept.
        co_await base::throw_if_cancelled();
        break;
      }
      if (auto* text = std::get_if<types::llm_event::TextDelta>(&*event)) {
        co_await output->emit_text_delta(text->text, current_msg_id);
        reply_text += text->text;
      } else if (auto* thought = std::get_if<types::llm_event::ThinkingDelta>(&*event)) {
        co_await output->emit_thinking(thought->text, current_msg_id);
        reasoning += thought->text;
      } else if (auto* sig = std::get_if<types::llm_event::ThinkingSignature>(&*event)) {
        signature = std::move(sig->text);
      } else if (auto* call = std::get_if<types::llm_event::ToolCall>(&*event)) {
        if (base::trim_unicode(call->id).empty()) {
          base::log::error(kTurnTarget, "provider emitted tool call with empty tool_use_id",
                           {{"tool", call->name}});
        } else {
          base::log::debug(kTurnTarget, "provider tool call received",
                           {{"tool_use_id", call->id}, {"tool", call->name}});
        }
        std::string input_json = base::dump_compact(call->input);
        co_await output->emit_tool_call(call->id, call->name, input_json);
        tool_uses.push_back(types::ToolUseBlock{std::move(call->id), std::move(call->name),
                                                std::move(call->input), std::move(call->extra)});
      } else if (auto* done = std::get_if<types::llm_event::Done>(&*event)) {
        usage = done->usage;
        stop_reason = done->stop_reason;
      } else if (auto* failure = std::get_if<types::llm_event::Error>(&*event)) {
        co_return Result(std::unexpected(AgentError::api_error(std::move(failure->text))));
      }
    }

    // 8. The reply is complete.
    total_usage.input_tokens += usage.input_tokens;
    total_usage.output_tokens += usage.output_tokens;
    total_usage.cache_creation_tokens += usage.cache_creation_tokens;
    total_usage.cache_read_tokens += usage.cache_read_tokens;

    const std::uint64_t estimate = estimate_tokens_from_messages(request.messages);
    const std::uint64_t reported = usage.input_tokens;
    const std::uint64_t using_tokens = std::max(estimate, reported);
    if (estimate > reported && estimate - reported > 10000) {
      std::string notice =
          fmt::format("Token watermark override: provider={}, local_estimate={}, using={}",
                      reported, estimate, using_tokens);
      co_await output->emit_info(notice);
    }
    compact_state.last_input_tokens = using_tokens;

    if (auto status = cache_detector.check_response(usage.input_tokens, usage.cache_read_tokens,
                                                    usage.cache_creation_tokens)) {
      if (auto notice = cache_notice(*status, compact_config.cache_diagnostics)) {
        if (notice->is_error) {
          co_await output->emit_error(notice->text);
        } else {
          co_await output->emit_info(notice->text);
        }
      }
    }

    std::vector<types::ContentBlock> content;
    if (!reasoning.empty() || signature)
      content.push_back(types::ThinkingBlock{std::move(reasoning), std::move(signature)});
    if (!reply_text.empty()) content.push_back(types::TextBlock{reply_text});
    for (const auto& use : tool_uses) content.push_back(use);
    messages.push_back(types::Message::now(types::Role::Assistant, std::move(content)));

    if (tool_uses.empty()) {
      co_await save_session();
      co_return Result(
          AgentResult{std::move(reply_text), total_usage, iterations + 1, stop_reason});
    }

    // The tool batch. An approval manager without a protocol writer could
    // never show its questions, so such an engine takes the plain path.
    std::optional<BatchResults> batch;
    config::HookEngine* hook_engine = hooks ? &*hooks : nullptr;
    if (approval_manager && protocol_writer) {
      const bool auto_approve = confirmer->auto_approve();
      batch = co_await execute_tool_calls_with_approval(
          tool_uses, tools, hook_engine, current_msg_id, allowed_tools, approval_manager,
          protocol_writer, auto_approve, compaction_level, toon);
    } else {
      batch = co_await execute_tool_calls(tool_uses, tools, hook_engine, confirmer,
                                          compaction_level, toon);
    }
    if (!batch) {
      co_await save_session();
      co_return Result(std::unexpected(AgentError::user_aborted()));
    }

    // 9. Results.
    apply_context_modifiers(batch->modifiers);
    std::vector<types::ContentBlock> result_blocks;
    result_blocks.reserve(batch->results.size());
    for (auto& result : batch->results) {
      std::string_view name = "unknown";
      for (const auto& block : tool_uses) {
        const auto& use = std::get<types::ToolUseBlock>(block);
        if (use.id == result.tool_use_id) {
          name = use.name;
          break;
        }
      }
      const char* status = result.is_error ? "error" : "completed";
      if (base::trim_unicode(result.tool_use_id).empty()) {
        base::log::error(kTurnTarget, "tool result has empty tool_use_id",
                         {{"tool", name}, {"status", status}});
      } else {
        base::log::debug(kTurnTarget, "tool result emitted",
                         {{"tool_use_id", result.tool_use_id}, {"tool", name}, {"status", status}});
      }
      co_await output->emit_tool_result(result.tool_use_id, name, result.is_error, result.content);
      result_blocks.push_back(std::move(result));
    }
    messages.push_back(types::Message::now(types::Role::User, std::move(result_blocks)));
    co_await save_session();
    ++iterations;
  }
}

}  // namespace quro::agent
