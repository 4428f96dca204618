// Lone UTF-16 surrogate halves in JSON text written by other programs.
//
// JSON's grammar (RFC 8259 §7, §8.2) lets a string hold an escape such as
// "\ud83d" with no partner, and programs that cut text by UTF-16 index (a
// JavaScript `slice`) do send one: the high half of a character at the end
// of one message and its low half at the start of the next. The strict
// parser refuses such a text whole, so every character around the half
// would be lost. Here a lone half escape is rewritten, before parsing, into
// a marker: the code point U+10F800 plus the half's offset from U+D800
// (U+10F800…U+10FBFF for high halves, U+10FC00…U+10FFFF for low ones), the
// last 2048 code points of a private-use plane, so the text parses as
// valid UTF-8 and the half's value survives. A `SurrogateJoiner` then pairs
// a high half at the end of one text with a low half at the start of the
// next, and `replace_half_markers` turns markers that never meet their
// partner into U+FFFD. A real character of that private range in the
// other program's text reads as a half too where markers are looked for (a
// line that held a lone half escape, a chunk after one that ended in a
// held half): nothing assigns them, and the cost is one U+FFFD.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace base {

// `json_text` with every lone surrogate half escape ("\uD800"…"\uDFFF" not
// part of a high-then-low pair) replaced by its marker written as UTF-8;
// nullopt when it holds none. Escaped pairs and everything else are kept
// byte for byte.
std::optional<std::string> mark_lone_surrogate_escapes(std::string_view json_text);

// Replaces every half marker inside the strings (and object keys) of
// `value` by U+FFFD; the number replaced.
std::size_t replace_half_markers(Json& value);

// True when `text` holds a half marker.
bool has_half_marker(std::string_view text);

// Joins the texts of one stream (the chunks of one message) whose halves
// may be split between them. Not thread-safe; one per stream.
class SurrogateJoiner {
 public:
  // `text` ready to show: a high half held from the previous text is paired
  // with a low half that starts this one (or becomes U+FFFD when it does
  // not), a high half that ends this text is held for the next one, and
  // every other marker becomes U+FFFD. `replaced` grows by the number of
  // U+FFFD written.
  std::string join(std::string_view text, std::size_t& replaced);

  // U+FFFD for a high half still held (the stream ended without its
  // partner), which is then dropped; nullopt when none is held.
  std::optional<std::string> take_pending();

  bool holds_half() const { return pending_ != 0; }

 private:
  char32_t pending_ = 0;  // the held high half (U+D800…U+DBFF), or 0
};

}  // namespace base
