// Agent replies that hold one long fenced code block, as agents write
// them: a Python class (indented methods, blank lines between them), a
// YAML file (nested indentation) and a README shown in a four-backtick
// fence that holds three-backtick fences of its own. Each is some prose,
// the block and some more prose; the block's code is given apart, so that
// a test can compare what a chat shows of it with what the agent wrote.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

namespace quroui::testkit {

struct CodeReply {
  std::string name;
  std::string reply;
  std::string code;  // the block's code, every line with its line feed
};

// `head`, then `unit(0)`, `unit(1)`, ... until the code is `size`
// characters long or longer, in a block between `opening` and `closing`.
template <class Unit>
CodeReply code_reply(std::string name, const std::string& opening, std::string head,
                     std::size_t size, Unit unit, const std::string& closing) {
  std::string code = std::move(head);
  for (int i = 0; code.size() < size; ++i) code += unit(std::to_string(i));
  return {std::move(name), "Here it is:\n\n" + opening + "\n" + code + closing + "\n\nDone.",
          std::move(code)};
}

inline CodeReply python_class_reply(std::size_t size) {
  return code_reply(
      "python class", "```python", "class Pipeline:\n    \"\"\"Steps applied in order.\"\"\"\n",
      size,
      [](const std::string& n) {
        return "\n    def step_" + n + "(self, x):\n        if x > " + n +
               ":\n            return x * " + n + "  # scaled\n\n        return -x\n";
      },
      "```");
}

inline CodeReply yaml_reply(std::size_t size) {
  return code_reply(
      "yaml", "```yaml", "services:\n", size,
      [](const std::string& n) {
        return "  web" + n + ":\n    image: \"nginx:1.25\"\n    ports: [\"80" + n +
               ":80\"]\n    environment:\n      - NAME=web" + n + "\n\n";
      },
      "```");
}

inline CodeReply readme_reply(std::size_t size) {
  return code_reply(
      "readme", "````markdown", "# Project\n", size,
      [](const std::string& n) {
        return "\n## Part " + n + "\n\nInstall it:\n\n```bash\nnpm install pkg-" + n +
               "\n```\n\nThen use it:\n\n```js\nconst p" + n + " = require(\"pkg-" + n +
               "\");\n```\n";
      },
      "````");
}

// Where `shown` first differs from `written`, with the text around it in
// both; empty when they are equal.
inline std::string first_difference(const std::string& shown, const std::string& written) {
  if (shown == written) return {};
  const auto at = static_cast<std::size_t>(
      std::mismatch(shown.begin(), shown.begin() + std::min(shown.size(), written.size()),
                    written.begin())
          .first -
      shown.begin());
  const std::size_t from = at > 40 ? at - 40 : 0;
  return "at byte " + std::to_string(at) + " of " + std::to_string(written.size()) + ": shown \"" +
         shown.substr(from, 80) + "\", written \"" + written.substr(from, 80) + "\"";
}

}  // namespace quroui::testkit
