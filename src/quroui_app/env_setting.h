// Limits the end-to-end tests shorten for their own server: a positive
// whole number read from one environment variable of the process, which
// takes the place of a built-in default that a test cannot wait out (a
// retry delay, an idle time).
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace quroui::app {

// The value of `name` read as a decimal number from 1 to `most`, nothing
// else around it; none when the variable is unset or empty, and none with
// a warning ("<name> is not a positive number of <unit>; using the
// default") when it holds anything else.
std::optional<std::uint64_t> positive_number_from_env(
    const char* name, std::string_view unit,
    std::uint64_t most = std::numeric_limits<std::int64_t>::max());

// positive_number_from_env read as milliseconds.
std::optional<std::chrono::milliseconds> positive_ms_from_env(const char* name);

}  // namespace quroui::app
