// JSON-RPC lines with lone UTF-16 surrogate half escapes, as an agent that
// cuts its text by UTF-16 index writes them. The input is lines (at "\n").
// Checks: a line the strict parser reads has no lone half to mark; every
// line read in either mode gives values whose strings are valid UTF-8 with
// no marker left where nothing joins them, and that write out without
// throwing; the joiner's output is valid UTF-8 free of markers. And a text
// (the input made valid UTF-8) cut anywhere in its UTF-16 form, both pieces
// sent escaped as JavaScript writes them, is joined back whole.
#include "base/surrogate_halves.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_rpc.h"
#include "base/utf8.h"
#include "fuzz/check.h"

namespace {

void check_strings(const base::Json& value, bool markers_allowed) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    fuzz::require(base::is_valid_utf8(text), "every string read is valid UTF-8");
    fuzz::require(markers_allowed || !base::has_half_marker(text),
                  "no marker is left where nothing joins");
  } else if (value.is_structured()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (value.is_object()) {
        fuzz::require(markers_allowed || !base::has_half_marker(it.key()),
                      "no marker is left in a key");
      }
      check_strings(*it, markers_allowed);
    }
  }
}

void check_message(const base::RpcMessage& m, bool markers_allowed) {
  const bool notification = m.kind == base::RpcMessage::Kind::Notification;
  check_strings(m.params, markers_allowed && notification);
  if (m.kind == base::RpcMessage::Kind::Response && m.outcome) check_strings(*m.outcome, false);
  (void)m.params.dump();  // throws on invalid UTF-8
}

std::string escaped(const std::vector<char16_t>& units, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) out += fmt::format("\\u{:04x}", unsigned{units[i]});
  return out;
}

std::string chunk_text(const std::string& body, base::SurrogateJoiner& joiner) {
  const std::string line =
      R"({"jsonrpc":"2.0","method":"session/update","params":{"text":")" + body + "\"}}";
  auto message = base::parse_rpc_message(line, base::LoneHalves::KeepInNotifications);
  fuzz::require(message.has_value(), "an escaped text piece is read");
  std::size_t replaced = 0;
  std::string out = joiner.join(message->params["text"].get<std::string>(), replaced);
  fuzz::require(replaced == 0, "halves split between two pieces need no replacement");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  base::SurrogateJoiner joiner;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto nl = text.find('\n', start);
    const std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;

    // (The parser takes a NUL byte for the end of its input, so only a
    // line without one is known to be read whole.)
    if (line.find('\0') == std::string_view::npos && base::parse_json(line)) {
      fuzz::require(!base::mark_lone_surrogate_escapes(line).has_value(),
                    "a strictly valid line has no lone half");
    }
    if (auto replaced = base::parse_rpc_message(line, base::LoneHalves::Replace)) {
      check_message(*replaced, false);
    }
    if (auto kept = base::parse_rpc_message(line, base::LoneHalves::KeepInNotifications)) {
      check_message(*kept, true);
      if (const std::string* t = base::string_member(kept->params, "text")) {
        std::size_t count = 0;
        const std::string shown = joiner.join(*t, count);
        fuzz::require(base::is_valid_utf8(shown), "joined text is valid UTF-8");
        fuzz::require(!base::has_half_marker(shown), "joined text holds no marker");
      }
    }
  }
  if (auto rest = joiner.take_pending()) {
    fuzz::require(*rest == "\xEF\xBF\xBD", "a half left over is one U+FFFD");
  }

  // The round trip through a cut anywhere in the UTF-16 form.
  if (size == 0) return 0;
  // The markers' own code points (the last 2048 of plane 16, private use)
  // read as halves wherever they come from, as surrogate_halves.h says:
  // the round trip holds for every other text.
  std::string whole;
  std::vector<char16_t> units;
  const std::string lossy = base::utf8_lossy(text.substr(1));
  std::size_t pos = 0;
  while (pos < lossy.size()) {
    char32_t cp = base::utf8_decode(lossy, pos).value_or(0xFFFD);
    if (cp >= 0x10F800) cp = 0xFFFD;
    base::utf8_append(whole, cp);
    if (cp >= 0x10000) {
      units.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(cp));
    }
  }
  const std::size_t cut = units.empty() ? 0 : data[0] % (units.size() + 1);
  base::SurrogateJoiner split;
  std::string joined = chunk_text(escaped(units, 0, cut), split);
  joined += chunk_text(escaped(units, cut, units.size()), split);
  fuzz::require(!split.take_pending().has_value(), "nothing is left over");
  fuzz::require(joined == whole, "a text cut anywhere is joined whole");
  return 0;
}
