#include "quroui_app/process_report.h"

#include "base/utf8.h"

namespace pellixcore {

std::string sanitize_report_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  std::size_t i = 0;
  while (i < value.size()) {
    auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      out.push_back(c <= 32 || c == ':' || c == 127 ? '_' : static_cast<char>(c));
      ++i;
      continue;
    }
    // One "_" per character: skip the whole UTF-8 sequence (or one stray byte).
    std::size_t len = base::utf8_sequence_length(value.substr(i));
    out.push_back('_');
    i += len == 0 ? 1 : len;
  }
  return out;
}

std::string ProcessReport::stderr_line() const {
  std::string line(code);
  for (const auto& [key, value] : fields) {
    line += ' ';
    line += key;
    line += '=';
    line += sanitize_report_value(value);
  }
  line += ": ";
  line += message;
  return line;
}

}  // namespace pellixcore
