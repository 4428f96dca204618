// UTF-8 helpers shared by every component: validation, decoding and the
// one trim that treats "white space" as Unicode White_Space (NBSP,
// ideographic space, line separators, ...), not only ASCII blanks.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Length of the well-formed UTF-8 sequence that starts `text`, or 0 when it
// does not start with one (empty input, stray continuation byte, overlong
// form, surrogate, value above U+10FFFF, truncated sequence).
std::size_t utf8_sequence_length(std::string_view text);

// True when the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// Decodes the code point at `pos` and advances `pos` past it; nullopt (and
// `pos` moved by one byte) on an ill-formed sequence.
std::optional<char32_t> utf8_decode(std::string_view text, std::size_t& pos);

// Appends the UTF-8 encoding of `cp`.
void utf8_append(std::string& out, char32_t cp);

// The Unicode White_Space property.
bool is_unicode_whitespace(char32_t cp);

// `text` without leading and trailing Unicode white space.
std::string_view trim_unicode(std::string_view text);

// `text` without leading Unicode white space.
std::string_view trim_start_unicode(std::string_view text);

// `text` without trailing Unicode white space.
std::string_view trim_end_unicode(std::string_view text);

// `text` with ill-formed sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// utf8_lossy with every NUL byte written as the two characters "\0": how a
// message quotes a text refused for holding one, so that the byte stays
// visible and cannot end the message early where it is read as a C string.
std::string utf8_lossy_showing_nul(std::string_view text);

// `text` lower-cased by the full Unicode mappings, the same in every locale:
// a code point may become several ("İ" becomes "i" and U+0307), and a
// capital sigma that ends a word becomes "ς". Ill-formed sequences are
// replaced by U+FFFD first. Case-insensitive name filters compare texts
// lower-cased by this function.
std::string utf8_to_lower(std::string_view text);

// `text` upper-cased by the full Unicode mappings, the same in every locale:
// a code point may become several ("ß" becomes "SS"). Ill-formed sequences
// are replaced by U+FFFD first.
std::string utf8_to_upper(std::string_view text);

// `text` in Unicode Normalization Form C (canonical composition: "e" and a
// combining acute become "é", the Angstrom sign becomes "Å"), as
// String.prototype.normalize("NFC") gives it. Ill-formed sequences are
// replaced by U+FFFD first, so a text that is not UTF-8 never comes back
// unchanged.
std::string utf8_to_nfc(std::string_view text);

// The first `max_chars` characters (Unicode scalar values) of `text`; the
// whole text when it has no more. Never ends inside a well-formed sequence;
// an ill-formed byte counts as one character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_chars);

// The largest offset at most `pos` (and at most the text's size) that
// falls between two of the text's extended grapheme clusters, the
// characters a reader sees as one (an emoji ZWJ sequence, a flag, a letter
// with its combining marks): a cut there leaves no cluster in part. 0 and
// the text's size always qualify. Ill-formed UTF-8 reads as U+FFFD per bad
// byte.
std::size_t grapheme_floor(std::string_view text, std::size_t pos);

// The words of `text` (the runs between Unicode white space) joined by
// single spaces: leading and trailing white space disappear.
std::string collapse_unicode_whitespace(std::string_view text);

}  // namespace base
