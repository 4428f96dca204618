#include "quroui_cron/cron_expr.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <vector>

namespace quroui::cron {

namespace {

struct CronFieldSpec {
  std::string_view name;
  int min;
  int max;
  const std::array<std::string_view, 12>* names;  // names[i] stands for min + i
  bool allows_question;
};

constexpr std::array<std::string_view, 12> kCronMonthNames = {
    "JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::array<std::string_view, 12> kCronDayNames = {"SUN", "MON", "TUE", "WED",
                                                            "THU", "FRI", "SAT"};

constexpr CronFieldSpec kCronFields[] = {
    {"second", 0, 59, nullptr, false},
    {"minute", 0, 59, nullptr, false},
    {"hour", 0, 23, nullptr, false},
    {"day-of-month", 1, 31, nullptr, true},
    {"month", 1, 12, &kCronMonthNames, false},
    {"day-of-week", 0, 7, &kCronDayNames, true},
    {"year", kCronFirstYear, kCronLastYear, nullptr, false},
};

// Length of the white-space character at the front of `s` (0 if none),
// for the Unicode White_Space code points.
std::size_t cron_space_len(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  auto cp_at = [&](std::size_t n) -> std::uint32_t {
    if (s.size() < n) return 0;
    std::uint32_t cp = n == 2 ? (b0 & 0x1F) : (b0 & 0x0F);
    for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    return cp;
  };
  std::uint32_t cp = 0;
  std::size_t n = 0;
  if ((b0 & 0xE0) == 0xC0)
    n = 2;
  else if ((b0 & 0xF0) == 0xE0)
    n = 3;
  else
    return 0;
  for (std::size_t i = 1; i < n && i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 0;
  }
  cp = cp_at(n);
  const bool space = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
                     cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return space ? n : 0;
}

// Length of a white-space character ending `s` (0 if none).
std::size_t cron_space_len_back(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (cron_space_len(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

bool cron_is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::expected<int, std::string> cron_read_value(std::string_view text, const CronFieldSpec& spec) {
  if (text.empty()) return std::unexpected(fmt::format("empty value in {} field", spec.name));
  if (std::isdigit(static_cast<unsigned char>(text[0]))) {
    long long v = 0;
    for (char c : text) {
      if (!std::isdigit(static_cast<unsigned char>(c))) {
        return std::unexpected(fmt::format("invalid value '{}' in {} field", text, spec.name));
      }
      v = v * 10 + (c - '0');
      if (v > 100000) break;
    }
    if (v < spec.min || v > spec.max) {
      return std::unexpected(
          fmt::format("{} value {} out of range {}-{}", spec.name, text, spec.min, spec.max));
    }
    return static_cast<int>(v);
  }
  if (spec.names != nullptr && text.size() == 3) {
    for (std::size_t i = 0; i < spec.names->size(); ++i) {
      const std::string_view name = (*spec.names)[i];
      if (name.empty()) continue;
      bool same = true;
      for (std::size_t k = 0; k < 3; ++k) {
        if (std::toupper(static_cast<unsigned char>(text[k])) != name[k]) same = false;
      }
      if (same) return spec.min + static_cast<int>(i);
    }
  }
  return std::unexpected(fmt::format("invalid value '{}' in {} field", text, spec.name));
}

// Sets the bits (value - min) of one comma-separated field.
std::expected<std::vector<bool>, std::string> cron_read_field(std::string_view text,
                                                              const CronFieldSpec& spec) {
  std::vector<bool> bits(static_cast<std::size_t>(spec.max - spec.min + 1), false);
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view item = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (item.empty()) return std::unexpected(fmt::format("empty item in {} field", spec.name));
    std::string_view base = item;
    int step = 1;
    bool stepped = false;
    if (const std::size_t slash = item.find('/'); slash != std::string_view::npos) {
      base = item.substr(0, slash);
      const std::string_view step_text = item.substr(slash + 1);
      bool digits = !step_text.empty() && step_text.size() <= 6;
      for (char c : step_text) digits = digits && std::isdigit(static_cast<unsigned char>(c));
      if (!digits) {
        return std::unexpected(fmt::format("invalid step '{}' in {} field", step_text, spec.name));
      }
      step = std::stoi(std::string(step_text));
      if (step == 0 || step > spec.max - spec.min + 1) {
        return std::unexpected(fmt::format("step {} out of range in {} field", step, spec.name));
      }
      stepped = true;
    }
    int lo = spec.min;
    int hi = spec.max;
    if (base == "*" || base == "?") {
      if (base == "?" && (!spec.allows_question || stepped || text != "?")) {
        return std::unexpected(fmt::format("'?' not allowed here in {} field", spec.name));
      }
    } else if (const std::size_t dash = base.find('-'); dash != std::string_view::npos) {
      auto a = cron_read_value(base.substr(0, dash), spec);
      if (!a) return std::unexpected(std::move(a.error()));
      auto b = cron_read_value(base.substr(dash + 1), spec);
      if (!b) return std::unexpected(std::move(b.error()));
      if (*a > *b) {
        return std::unexpected(
            fmt::format("range start {} greater than end {} in {} field", *a, *b, spec.name));
      }
      lo = *a;
      hi = *b;
    } else {
      auto a = cron_read_value(base, spec);
      if (!a) return std::unexpected(std::move(a.error()));
      lo = *a;
      if (!stepped) hi = *a;
    }
    for (int v = lo; v <= hi; v += step) bits[static_cast<std::size_t>(v - spec.min)] = true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return bits;
}

template <std::size_t N>
void cron_copy_bits(const std::vector<bool>& from, int offset, std::bitset<N>& to) {
  for (std::size_t i = 0; i < from.size(); ++i) {
    if (from[i]) to.set(i + static_cast<std::size_t>(offset));
  }
}

// Civil dates from day counts (proleptic Gregorian), after H. Hinnant.
std::int64_t cron_days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct CronCivil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

CronCivil cron_civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

std::int64_t cron_floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

unsigned cron_days_in_month(std::int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

bool cron_day_matches(const CronExpr& e, std::int64_t days, unsigned dom) {
  const auto weekday = static_cast<std::size_t>(((days % 7) + 11) % 7);  // 1970-01-01 was Thursday
  const bool by_dom = e.days_of_month.test(dom);
  const bool by_dow = e.days_of_week.test(weekday);
  if (e.day_of_month_restricted && e.day_of_week_restricted) return by_dom || by_dow;
  return by_dom && by_dow;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = cron_space_len(text)) text.remove_prefix(n);
  while (std::size_t n = cron_space_len_back(text)) text.remove_suffix(n);
  return text;
}

std::string normalize_cron_expr(std::string_view expr) {
  expr = trim_white_space(expr);
  std::size_t fields = 0;
  bool in_field = false;
  for (std::size_t i = 0; i < expr.size();) {
    if (std::size_t n = cron_space_len(expr.substr(i))) {
      in_field = false;
      i += n;
      continue;
    }
    if (!in_field) ++fields;
    in_field = true;
    ++i;
  }
  if (fields == 5) return fmt::format("0 {}", expr);
  return std::string(expr);
}

std::expected<CronExpr, std::string> parse_cron_expr(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && cron_is_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !cron_is_space(text[i])) ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  if (fields.size() != 6 && fields.size() != 7) {
    return std::unexpected(fmt::format("expected 6 or 7 fields, found {}", fields.size()));
  }
  CronExpr e;
  for (std::size_t f = 0; f < fields.size(); ++f) {
    const CronFieldSpec& spec = kCronFields[f];
    auto bits = cron_read_field(fields[f], spec);
    if (!bits) return std::unexpected(std::move(bits.error()));
    switch (f) {
      case 0:
        cron_copy_bits(*bits, 0, e.seconds);
        break;
      case 1:
        cron_copy_bits(*bits, 0, e.minutes);
        break;
      case 2:
        cron_copy_bits(*bits, 0, e.hours);
        break;
      case 3:
        cron_copy_bits(*bits, 1, e.days_of_month);
        break;
      case 4:
        cron_copy_bits(*bits, 1, e.months);
        break;
      case 5: {
        std::bitset<8> dow;
        cron_copy_bits(*bits, 0, dow);
        for (std::size_t d = 0; d < 7; ++d) e.days_of_week[d] = dow[d];
        if (dow[7]) e.days_of_week.set(0);
        break;
      }
      default:
        cron_copy_bits(*bits, 0, e.years);
        break;
    }
  }
  if (fields.size() == 6) e.years.set();
  e.has_year_field = fields.size() == 7;
  e.day_of_month_restricted = fields[3] != "*" && fields[3] != "?";
  e.day_of_week_restricted = fields[5] != "*" && fields[5] != "?";
  return e;
}

bool cron_matches_local(const CronExpr& e, std::int64_t t) {
  const std::int64_t days = cron_floor_div(t, 86400);
  const std::int64_t sod = t - days * 86400;
  const CronCivil c = cron_civil_from_days(days);
  if (c.year < kCronFirstYear || c.year > kCronLastYear) return false;
  return e.years.test(static_cast<std::size_t>(c.year - kCronFirstYear)) &&
         e.months.test(c.month) && cron_day_matches(e, days, c.day) &&
         e.hours.test(static_cast<std::size_t>(sod / 3600)) &&
         e.minutes.test(static_cast<std::size_t>(sod / 60 % 60)) &&
         e.seconds.test(static_cast<std::size_t>(sod % 60));
}

std::optional<std::int64_t> cron_next_local(const CronExpr& e, std::int64_t after) {
  std::int64_t t = after + 1;
  std::int64_t days = cron_floor_div(t, 86400);
  std::int64_t sod = t - days * 86400;
  CronCivil c = cron_civil_from_days(days);
  if (c.year < kCronFirstYear) {
    c = {kCronFirstYear, 1, 1};
    sod = 0;
  }
  int hour = static_cast<int>(sod / 3600);
  int minute = static_cast<int>(sod / 60 % 60);
  int second = static_cast<int>(sod % 60);
  auto next_day = [&] {
    hour = minute = second = 0;
    if (++c.day > cron_days_in_month(c.year, c.month)) {
      c.day = 1;
      if (++c.month > 12) {
        c.month = 1;
        ++c.year;
      }
    }
  };
  // Each step moves to the start of the next unit whose field does not
  // match; the loop ends within a few hundred thousand steps at most
  // (every day of the remaining years).
  while (c.year <= kCronLastYear) {
    if (!e.years.test(static_cast<std::size_t>(c.year - kCronFirstYear))) {
      c = {c.year + 1, 1, 1};
      hour = minute = second = 0;
      continue;
    }
    if (!e.months.test(c.month)) {
      hour = minute = second = 0;
      c.day = 1;
      if (++c.month > 12) {
        c.month = 1;
        ++c.year;
      }
      continue;
    }
    const std::int64_t day_count = cron_days_from_civil(c.year, c.month, c.day);
    if (!cron_day_matches(e, day_count, c.day)) {
      next_day();
      continue;
    }
    if (!e.hours.test(static_cast<std::size_t>(hour))) {
      minute = second = 0;
      if (++hour > 23) next_day();
      continue;
    }
    if (!e.minutes.test(static_cast<std::size_t>(minute))) {
      second = 0;
      if (++minute > 59) {
        minute = 0;
        if (++hour > 23) next_day();
      }
      continue;
    }
    if (!e.seconds.test(static_cast<std::size_t>(second))) {
      if (++second > 59) {
        second = 0;
        if (++minute > 59) {
          minute = 0;
          if (++hour > 23) next_day();
        }
      }
      continue;
    }
    return day_count * 86400 + hour * 3600 + minute * 60 + second;
  }
  return std::nullopt;
}

}  // namespace quroui::cron
