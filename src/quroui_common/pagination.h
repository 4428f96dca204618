// One page of a paginated list.
#pragma once

#include <cstdint>
#include <vector>

#include "base/record.h"

namespace quroui::common {

template <class T>
struct PaginatedResult {
  std::vector<T> items;     // this page, in the order the list produced them
  std::uint64_t total = 0;  // records in the whole list
  bool has_more = false;    // whether records exist beyond this page
};
template <class T>
constexpr auto json_record(base::Tag<PaginatedResult<T>>) {
  using R = PaginatedResult<T>;
  return base::record<R>("PaginatedResult", base::field("items", &R::items),
                         base::field("total", &R::total), base::field("has_more", &R::has_more));
}

}  // namespace quroui::common
