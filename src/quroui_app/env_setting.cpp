#include "quroui_app/env_setting.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

#include "base/logging.h"

namespace quroui::app {
namespace {

constexpr std::string_view kEnvSettingTarget = "quroui_app::env_setting";

}  // namespace

std::optional<std::uint64_t> positive_number_from_env(const char* name, std::string_view unit,
                                                      std::uint64_t most) {
  const char* env = std::getenv(name);
  if (env == nullptr || *env == '\0') return std::nullopt;
  const std::string_view text(env);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value <= 0 ||
      static_cast<std::uint64_t>(value) > most) {
    base::log::warn(kEnvSettingTarget,
                    fmt::format("{} is not a positive number of {}; using the default", name, unit),
                    {{"value", text}});
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(value);
}

std::optional<std::chrono::milliseconds> positive_ms_from_env(const char* name) {
  const auto ms = positive_number_from_env(name, "milliseconds");
  if (!ms) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(*ms));
}

}  // namespace quroui::app
