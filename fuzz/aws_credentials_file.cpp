// An AWS shared credentials or config file as botocore's INI reader reads
// it: what it reads is well formed (named sections, lower-case keys, valid
// UTF-8, no section twice), and writing it back out as INI reads back to
// the same sections and values.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "fuzz/check.h"
#include "quro_providers/aws_credentials.h"

namespace {

using quro::providers::bedrock::IniFile;
using quro::providers::bedrock::parse_aws_ini;

// Keys at the line start, continuation lines indented, blank lines kept.
std::string aws_fuzz_write(const IniFile& file) {
  std::string out;
  for (const auto& section : file) {
    out += "[" + section.name + "]\n";
    for (const auto& [key, value] : section.values) {
      out += key + " = ";
      std::size_t start = 0;
      bool first = true;
      while (true) {
        const auto end = value.find('\n', start);
        const std::string_view line =
            std::string_view(value).substr(start, end == std::string::npos ? end : end - start);
        if (!first && !line.empty()) out += "  ";
        out += line;
        out += '\n';
        first = false;
        if (end == std::string::npos) break;
        start = end + 1;
      }
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto parsed = parse_aws_ini(text);
  if (!parsed) {
    fuzz::require(!parsed.error().empty(), "a refusal says why");
    return 0;
  }
  std::set<std::string> names;
  for (const auto& section : *parsed) {
    fuzz::require(!section.name.empty() && section.name != "DEFAULT", "a section has a name");
    fuzz::require(names.insert(section.name).second, "no section twice");
    for (const auto& [key, value] : section.values) {
      fuzz::require(!key.empty() && key.find_first_of("=:") == std::string::npos,
                    "a key is the text before its delimiter");
      fuzz::require(key.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos,
                    "keys are lower-cased");
      fuzz::require(base::is_valid_utf8(key) && base::is_valid_utf8(value), "texts are UTF-8");
    }
  }
  auto again = parse_aws_ini(aws_fuzz_write(*parsed));
  fuzz::require(again.has_value(), "what was read can be written and read again");
  fuzz::require(again->size() == parsed->size(), "the same sections read back");
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    fuzz::require(
        (*again)[i].name == (*parsed)[i].name && (*again)[i].values == (*parsed)[i].values,
        "the same keys and values read back");
  }
  return 0;
}
