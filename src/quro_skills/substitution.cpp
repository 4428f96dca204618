#include "quro_skills/substitution.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <memory>

#include "base/utf8.h"

namespace quro::skills {

namespace {

// RE2's \w and \d are ASCII. A word character here is what Unicode calls
// one: Alphabetic (letters, letter numbers and the few circled and squared
// letters that are symbols), marks, decimal digits, connector punctuation
// and the two joiners.
constexpr std::string_view kSubstWordClass =
    R"(\p{L}\p{Nl}\p{M}\p{Nd}\p{Pc}\x{200C}\x{200D}\x{24B6}-\x{24E9})"
    R"(\x{1F130}-\x{1F149}\x{1F150}-\x{1F169}\x{1F170}-\x{1F189})";

const RE2& subst_indexed_pattern() {
  static const RE2 re(R"(\$ARGUMENTS\[(\p{Nd}+)\])");
  return re;
}

const RE2& subst_numbered_pattern() {
  static const RE2 re(std::string(R"(\$(\p{Nd}+)([^)") + std::string(kSubstWordClass) + "]|$)");
  return re;
}

// Replaces every non-overlapping occurrence of `needle`, left to right; the
// inserted text is not searched again.
std::string subst_replace_all(std::string_view text, std::string_view needle,
                              const std::string& value, const InsertValue& insert) {
  std::string out;
  std::size_t pos = 0;
  std::optional<std::string> inserted;
  while (true) {
    const auto at = text.find(needle, pos);
    if (at == std::string_view::npos) break;
    if (!inserted) inserted = insert(value);
    out.append(text.substr(pos, at - pos));
    out += *inserted;
    pos = at + needle.size();
  }
  if (pos == 0) return std::string(text);
  out.append(text.substr(pos));
  return out;
}

// Replaces every match of `re` (which has `groups` groups) with what
// `replacement` makes of the groups; matches do not overlap and inserted
// text is not searched again.
template <class Replacement>
std::string subst_replace_matches(const std::string& text, const RE2& re, int groups,
                                  Replacement&& replacement) {
  std::string out;
  std::vector<re2::StringPiece> found(static_cast<std::size_t>(groups) + 1);
  std::size_t pos = 0;
  std::size_t copied = 0;
  while (pos <= text.size() &&
         re.Match(text, pos, text.size(), RE2::UNANCHORED, found.data(), groups + 1)) {
    const auto start = static_cast<std::size_t>(found[0].data() - text.data());
    const auto end = start + found[0].size();
    out.append(text, copied, start - copied);
    out += replacement(found);
    copied = end;
    // Every pattern here starts with a dollar sign, so a match is never empty.
    pos = end > start ? end : end + 1;
  }
  if (copied == 0 && out.empty()) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

// The argument at a position written as decimal digits: the empty text
// beyond the list, for digits of another script and for numbers too large
// to be a position.
const std::string& subst_argument_at(const std::vector<std::string>& list,
                                     std::string_view digits) {
  static const std::string empty;
  std::size_t index = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  if (error != std::errc() || end != digits.data() + digits.size()) return empty;
  return index < list.size() ? list[index] : empty;
}

// What may not follow a declared name: "[" or a word character.
const RE2& subst_name_stop_pattern() {
  static const RE2 re("[\\[" + std::string(kSubstWordClass) + "]");
  return re;
}

// Replaces "$name" followed by a character that is neither "[" nor a word
// character (which stays after the value), or by the end of the text. This
// is the match of the pattern "\$name([^\[\w]|$)" with Unicode \w, found
// left to right without overlaps; a name is searched literally, so no
// character of it needs escaping.
std::string subst_replace_name(const std::string& text, std::string_view needle,
                               const std::string& value, const InsertValue& insert) {
  std::string out;
  std::size_t copied = 0;
  std::size_t pos = 0;
  while (true) {
    const auto at = text.find(needle, pos);
    if (at == std::string::npos) break;
    const std::size_t after = at + needle.size();
    std::size_t stop = 0;
    if (after < text.size()) {
      if (subst_name_stop_pattern().Match(text, after, text.size(), RE2::ANCHOR_START, nullptr,
                                          0)) {
        pos = at + 1;
        continue;
      }
      // An ill-formed byte counts as one character that is no word character.
      stop = std::max<std::size_t>(
          1, base::utf8_sequence_length(std::string_view(text).substr(after)));
    }
    out.append(text, copied, at - copied);
    out += insert(value);
    out.append(text, after, stop);
    copied = after + stop;
    pos = copied;
  }
  if (copied == 0) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

std::string subst_piece(const re2::StringPiece& piece) {
  return std::string(piece.data(), piece.size());
}

}  // namespace

std::vector<std::string> parse_arguments(std::string_view text) {
  std::vector<std::string> list;
  if (base::trim_unicode(text).empty()) return list;
  std::string current;
  bool in_double = false;
  bool in_single = false;
  // Every separator and quote is ASCII, so walking bytes never splits a
  // character: the bytes of a multi-byte sequence all go to the buffer.
  for (const char c : text) {
    if (c == '"' && !in_single) {
      in_double = !in_double;
    } else if (c == '\'' && !in_double) {
      in_single = !in_single;
    } else if ((c == ' ' || c == '\t') && !in_double && !in_single) {
      if (!current.empty()) list.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) list.push_back(std::move(current));
  return list;
}

struct PlaceholderFiller::NamePattern {
  // "$" and the name.
  std::string needle;
  std::string value;
};

PlaceholderFiller::PlaceholderFiller(SubstitutionValues values) : values_(std::move(values)) {
  if (!values_.arguments) return;
  list_ = parse_arguments(*values_.arguments);
  for (std::size_t i = 0; i < values_.argument_names.size(); ++i) {
    const std::string& name = values_.argument_names[i];
    if (name.empty() || name.find_first_not_of("0123456789") == std::string::npos) continue;
    names_.push_back({"$" + name, i < list_.size() ? list_[i] : std::string()});
  }
}

PlaceholderFiller::~PlaceholderFiller() = default;

std::string PlaceholderFiller::fill(std::string_view body, const InsertValue& insert,
                                    bool& changed) const {
  changed = false;
  std::string text(body);
  if (values_.skill_dir) {
    text = subst_replace_all(text, "${QURORS_SKILL_DIR}", *values_.skill_dir, insert);
  }
  if (values_.session_id) {
    text = subst_replace_all(text, "${QURORS_SESSION_ID}", *values_.session_id, insert);
  }
  if (!values_.arguments) return text;
  const std::string baseline = text;

  for (const auto& name : names_) text = subst_replace_name(text, name.needle, name.value, insert);
  text = subst_replace_matches(text, subst_indexed_pattern(), 1, [&](const auto& found) {
    return insert(subst_argument_at(list_, subst_piece(found[1])));
  });
  text = subst_replace_matches(text, subst_numbered_pattern(), 2, [&](const auto& found) {
    return insert(subst_argument_at(list_, subst_piece(found[1]))) + subst_piece(found[2]);
  });
  text = subst_replace_all(text, "$ARGUMENTS", *values_.arguments, insert);

  changed = text != baseline;
  return text;
}

std::string arguments_line(const std::optional<std::string>& arguments, bool changed) {
  if (changed || !arguments || arguments->empty()) return {};
  return "\n\nARGUMENTS: " + *arguments;
}

std::string substitute_arguments(std::string_view body, const std::optional<std::string>& arguments,
                                 const std::vector<std::string>& argument_names,
                                 const std::optional<std::string>& skill_dir,
                                 const std::optional<std::string>& session_id) {
  const PlaceholderFiller filler({arguments, argument_names, skill_dir, session_id});
  bool changed = false;
  std::string text = filler.fill(
      body, [](const std::string& value) { return value; }, changed);
  return text + arguments_line(arguments, changed);
}

}  // namespace quro::skills
