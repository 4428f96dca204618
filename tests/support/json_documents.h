// JSON documents of a chosen size for memory bounds and load drivers.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace quroui::testkit {

// A JSON object of about `bytes` of compact text made of small members
// ("k0000000":0,"k0000001":0,...), ending with the members `tail` (compact
// JSON member text without braces, e.g. R"("backend":"claude")"): the shape
// whose parsed form costs the most memory per byte of text.
inline std::string object_of_small_keys(std::size_t bytes, std::string_view tail) {
  std::string out = "{";
  out.reserve(bytes + tail.size() + 16);
  char member[32];
  for (std::size_t i = 0; out.size() + tail.size() + 14 < bytes; ++i) {
    std::snprintf(member, sizeof member, "\"k%07zu\":0,", i);
    out += member;
  }
  out += tail;
  out += '}';
  return out;
}

}  // namespace quroui::testkit
