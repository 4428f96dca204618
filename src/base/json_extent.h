// The size of one value inside a JSON text, measured without building it.
//
// A request body can hold a member far larger than anything the server
// keeps; parsing it into a value first costs tens of bytes of memory per
// byte of text. This reader walks the text once, keeps nothing of it, and
// stops as soon as the size passes the caller's limit, so an oversized
// member can be refused before the body becomes a value.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace base {

// One step into a record: the member `key` of an object, or, for a record
// written in its array form, the element at `index`.
struct JsonStep {
  std::string_view key;
  std::size_t index = 0;
};

// The length of the compact text (exactly what dump_compact writes) of the
// value at `path` in `text`; a path met more than once (a repeated key)
// counts every occurrence, a path that does not lead to a value counts 0.
// Counting stops once it passes `limit`: a result above `limit` means "more
// than `limit`". A text that is not valid JSON counts what came before the
// fault.
std::size_t compact_size_at(std::string_view text, std::span<const JsonStep> path,
                            std::size_t limit);

}  // namespace base
