// Ignore files in git's format (".gitignore", ".ignore", info/exclude) and
// their combination over a directory tree.
//
// Paths are '/'-separated and relative, without a leading or trailing '/' and
// without empty, "." or ".." components; the caller normalises them. Matching
// is byte-wise and case sensitive. A pattern's cost is linear in the length of
// the path times the length of the pattern: "*" and "**" never backtrack, so
// an ignore file from outside cannot stall a walk.
#pragma once

#include <bitset>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// What the rules say about one path.
enum class IgnoreMatch {
  kNone,      // no rule matches
  kIgnored,   // the last matching rule excludes it
  kIncluded,  // the last matching rule is a negation ("!pattern")
};

// The rules of one ignore file.
class IgnoreRules {
 public:
  // Reads the text of an ignore file: one pattern a line ("\n" or "\r\n"; a
  // leading UTF-8 byte-order mark is skipped); blank lines and lines starting
  // with "#" are skipped; unescaped trailing spaces are dropped; "!" negates;
  // a trailing "/" matches directories only; a "/" at the start or in the
  // middle anchors the pattern to the file's directory, otherwise it matches
  // a name at any depth; "*", "?", "[...]" (ranges, "!" or "^" negation,
  // "[:class:]"), "**/", "/**" and "/**/" as git reads them; "\" makes the
  // next character literal. A pattern that can never match (an unterminated
  // "[", an unknown "[:class:]", a trailing "\") is skipped; reading never
  // fails.
  static IgnoreRules parse(std::string_view text);

  // The verdict for `path`, relative to the file's directory; the last
  // matching rule wins. Only the path itself is considered: that one of its
  // parent directories is excluded is IgnoreStack's concern.
  IgnoreMatch match(std::string_view path, bool is_dir) const;

  // How many patterns were kept.
  std::size_t size() const { return rules_.size(); }
  bool empty() const { return rules_.empty(); }

  // One step of a compiled pattern.
  struct Token {
    enum class Kind {
      kByte,       // one byte out of `bytes`
      kStar,       // any run of bytes without '/'
      kAnyStar,    // any run of bytes ("**" at the end)
      kDirPrefix,  // consumes nothing: "**/" as the choice of skipping the
                   // kAnyStar and '/' that follow it or going through them
    };
    Kind kind = Kind::kByte;
    std::bitset<256> bytes;
  };
  struct Rule {
    // Most patterns are a name, "*.ext" or "name*": those are compared as
    // text, the rest run the tokens.
    enum class Shape { kGeneral, kLiteral, kStarSuffix, kPrefixStar };
    Shape shape = Shape::kGeneral;
    std::string literal;  // the bytes of a non-general shape, stars left out
    std::vector<Token> tokens;
    bool negated = false;
    bool dir_only = false;
    bool basename_only = false;  // no '/' in the pattern: matched against the last component
  };

 private:
  std::vector<Rule> rules_;
};

// Ignore files of several directories, combined git's way. All paths, the
// files' directories included, are relative to one top directory that the
// caller picks (for ignore files of the walk root's ancestors, an ancestor
// of them all, e.g. the file-system root with its leading '/' dropped).
//
// A walker pushes the files in the order of increasing precedence and pops
// them when it leaves their directory: first the repository's info/exclude
// (directory: the repository root), then the files of the root's ancestors
// from the outermost down, then, on entering each directory, its
// ".gitignore" and after it its ".ignore". The most recently pushed file
// whose rules say anything about a path decides it.
class IgnoreStack {
 public:
  // Adds the rules of an ignore file that sits in `dir` ("" for the top); they
  // apply to paths below `dir` only.
  void push(std::string dir, IgnoreRules rules);
  // Drops the most recently pushed file; nothing when there is none.
  void pop();
  std::size_t depth() const { return files_.size(); }

  // The verdict of the files for `path` alone. A walker that does not descend
  // into excluded directories needs nothing more.
  IgnoreMatch match(std::string_view path, bool is_dir) const;

  // Whether `path` is excluded, by its own verdict or because one of its
  // parent directories is: no negation re-includes anything below an
  // excluded directory.
  bool is_ignored(std::string_view path, bool is_dir) const;

 private:
  struct File {
    std::string dir;
    IgnoreRules rules;
  };
  std::vector<File> files_;
};

}  // namespace base
