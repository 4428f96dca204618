// The MIME type a file name suggests, from a compiled-in table of the common
// extensions. Used for metadata answers and data URLs, where a guess from
// the name is all the client expects; the content is never inspected.
#pragma once

#include <filesystem>
#include <string_view>

namespace quroui::file {

inline constexpr std::string_view kOctetStream = "application/octet-stream";

// The type listed for `extension` (without its dot, compared without regard
// to ASCII case); "application/octet-stream" when the table has none.
std::string_view mime_for_extension(std::string_view extension);

// The type for the extension of `path`'s last component (the text after its
// last dot; a name that only starts with a dot has none);
// "application/octet-stream" without an extension, for one that is not
// valid UTF-8, or for one the table does not know.
std::string_view mime_for_path(const std::filesystem::path& path);

}  // namespace quroui::file
