// Filling a skill body's argument placeholders: "${QURORS_SKILL_DIR}",
// "${QURORS_SESSION_ID}", "$name" for each declared argument name,
// "$ARGUMENTS[n]", "$n" and "$ARGUMENTS", in that order. Each pass works on
// the text the previous pass produced. Word characters and digits are
// Unicode ones (letters, letter numbers, marks, decimal digits, connector
// punctuation, the joiners).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quro::skills {

// Splits an argument string at spaces and tabs outside quotes. Double and
// single quotes group (and are dropped); a quote of the other kind inside
// quotes is kept; there is no escape character; an unclosed quote runs to
// the end; empty pieces vanish. A text of white space only gives nothing.
std::vector<std::string> parse_arguments(std::string_view text);

// The body with its placeholders filled. Without an argument string only the
// directory and session placeholders are filled. When an argument string
// that is not empty left the body unchanged, "\n\nARGUMENTS: <string>" is
// appended.
std::string substitute_arguments(std::string_view body, const std::optional<std::string>& arguments,
                                 const std::vector<std::string>& argument_names,
                                 const std::optional<std::string>& skill_dir,
                                 const std::optional<std::string>& session_id);

// The inputs of one substitution, for callers that fill a text in pieces.
struct SubstitutionValues {
  std::optional<std::string> arguments;
  std::vector<std::string> argument_names;
  std::optional<std::string> skill_dir;
  std::optional<std::string> session_id;
};

// How a value enters the text: it gets the value and gives the text to
// insert. Plain filling inserts the value itself.
using InsertValue = std::function<std::string(const std::string& value)>;

// The placeholder passes for one set of values, prepared once (the argument
// list split, the name patterns compiled) and applied to any number of
// pieces of text.
class PlaceholderFiller {
 public:
  explicit PlaceholderFiller(SubstitutionValues values);
  ~PlaceholderFiller();
  PlaceholderFiller(const PlaceholderFiller&) = delete;
  PlaceholderFiller& operator=(const PlaceholderFiller&) = delete;

  const SubstitutionValues& values() const { return values_; }

  // The passes without the ARGUMENTS line; `changed` tells whether the
  // argument passes changed the text (the comparison that decides the
  // ARGUMENTS line). Every inserted value goes through `insert`.
  std::string fill(std::string_view text, const InsertValue& insert, bool& changed) const;

 private:
  struct NamePattern;

  SubstitutionValues values_;
  std::vector<std::string> list_;
  std::vector<NamePattern> names_;
};

// "\n\nARGUMENTS: <string>" when an argument string that is not empty
// changed nothing, else the empty text.
std::string arguments_line(const std::optional<std::string>& arguments, bool changed);

}  // namespace quro::skills
