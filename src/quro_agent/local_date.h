// Today's date in the local time zone.
#pragma once

#include <string>

namespace quro::agent {

// "%Y-%m-%d" in the system's time zone (TZ, else /etc/localtime), read
// through the system's zoneinfo; the C library's local time when no zone
// can be loaded.
std::string local_date_today();

}  // namespace quro::agent
