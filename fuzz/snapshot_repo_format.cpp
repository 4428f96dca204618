// The object format read from a repository's configuration text (a file
// of the workspace). Properties: reading never fails and answers the same
// twice; a format found is trimmed and a single line; the text followed by
// an extensions section naming "sha256" reads as "sha256"; an unknown
// extension found is named "extensions.{key}" on one line, and the text
// followed by a format version 0 names none.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "quroui_file/repo_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::as_text(data, size));
  const auto format = quroui::file::repository_object_format(text);
  fuzz::require(format == quroui::file::repository_object_format(text), "deterministic");
  if (format) {
    fuzz::require(format->find('\n') == std::string::npos, "one line");
    fuzz::require(format->empty() || (format->front() != ' ' && format->back() != ' '),
                  "trimmed");
  }
  const auto appended =
      quroui::file::repository_object_format(text + "\n[extensions]\n\tobjectformat = sha256\n");
  fuzz::require(appended == std::string("sha256"), "the last setting counts");
  const auto unknown = quroui::file::unknown_repository_extension(text);
  fuzz::require(unknown == quroui::file::unknown_repository_extension(text), "deterministic");
  if (unknown) {
    fuzz::require(unknown->starts_with("extensions.") && unknown->find('\n') == std::string::npos,
                  "a named key");
  }
  fuzz::require(!quroui::file::unknown_repository_extension(
                    text + "\n[core]\n\trepositoryformatversion = 0\n"),
                "version 0 reads past extensions");
  return 0;
}
