// Reading a URL query string into a record declared for the record toolkit.
//
// The query is read as form data: `key=value` pairs separated by "&",
// percent-escapes decoded and "+" read as a space. Keys match exactly; keys
// the record does not name are ignored; a named key given twice fails with
// "duplicate field `k`"; a required key that is missing fails with
// "missing field `k`". Every value arrives as text: a present key always
// gives a value, so an empty number or boolean is a parse failure, not an
// absent field. Numbers take plain decimal text (a leading "+" is accepted),
// booleans exactly "true" or "false". The first failure ends the read.
#pragma once

#include <charconv>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/record.h"

namespace base {

// Percent-decodes `text` into raw bytes: %XX becomes the byte, a "%" not
// followed by two hex digits stays as it is, and "+" becomes a space only
// when `plus_as_space` (form data; not in URL paths).
std::string percent_decode_bytes(std::string_view text, bool plus_as_space);

// Decodes one form-encoded component ("+" is a space, %XX a byte; a "%" not
// followed by two hex digits stays as it is; ill-formed UTF-8 becomes U+FFFD).
std::string form_decode(std::string_view text);

// The decoded pairs of a query string in their order; empty pieces between
// "&" are skipped and a piece without "=" has the empty value.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query);

// Texts of the standard number and boolean parse failures.
inline constexpr std::string_view kEmptyInteger = "cannot parse integer from empty string";
inline constexpr std::string_view kInvalidDigit = "invalid digit found in string";
inline constexpr std::string_view kIntegerTooLarge = "number too large to fit in target type";
inline constexpr std::string_view kIntegerTooSmall = "number too small to fit in target type";
inline constexpr std::string_view kInvalidBool = "provided string was not `true` or `false`";
inline constexpr std::string_view kInvalidFloat = "invalid float literal";

template <class T, class = void>
struct QueryCodec;

template <>
struct QueryCodec<std::string> {
  static bool parse(std::string_view text, std::string& out, ReadContext&) {
    out.assign(text);
    return true;
  }
};

template <>
struct QueryCodec<bool> {
  static bool parse(std::string_view text, bool& out, ReadContext& ctx) {
    if (text == "true") {
      out = true;
    } else if (text == "false") {
      out = false;
    } else {
      return ctx.fail(std::string(kInvalidBool));
    }
    return true;
  }
};

template <class I>
struct QueryCodec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static bool parse(std::string_view text, I& out, ReadContext& ctx) {
    if (text.empty()) return ctx.fail(std::string(kEmptyInteger));
    bool negative = false;
    std::string_view digits = text;
    if (digits.front() == '+' || (std::is_signed_v<I> && digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
      if (digits.empty()) return ctx.fail(std::string(kInvalidDigit));
    }
    for (char c : digits) {
      if (c < '0' || c > '9') return ctx.fail(std::string(kInvalidDigit));
    }
    std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
    auto res = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), out);
    if (res.ec == std::errc::result_out_of_range) {
      return ctx.fail(std::string(negative ? kIntegerTooSmall : kIntegerTooLarge));
    }
    if (res.ec != std::errc()) return ctx.fail(std::string(kInvalidDigit));
    return true;
  }
};

template <>
struct QueryCodec<Usize> {
  static bool parse(std::string_view text, Usize& out, ReadContext& ctx) {
    return QueryCodec<std::uint64_t>::parse(text, out.value, ctx);
  }
};

template <class F>
struct QueryCodec<F, std::enable_if_t<std::is_floating_point_v<F>>> {
  static bool parse(std::string_view text, F& out, ReadContext& ctx) {
    std::string_view body = text;
    if (!body.empty() && body.front() == '+') body.remove_prefix(1);
    auto res = std::from_chars(body.data(), body.data() + body.size(), out);
    if (body.empty() || res.ec != std::errc() || res.ptr != body.data() + body.size()) {
      return ctx.fail(std::string(kInvalidFloat));
    }
    return true;
  }
};

template <JsonEnum E>
struct QueryCodec<E> {
  static bool parse(std::string_view text, E& out, ReadContext& ctx) {
    auto value = from_read_name<E>(text);
    if (!value) return ctx.fail(unknown_enum_variant<E>(text));
    out = *value;
    return true;
  }
};

template <class T>
struct QueryCodec<std::optional<T>> {
  static bool parse(std::string_view text, std::optional<T>& out, ReadContext& ctx) {
    return QueryCodec<T>::parse(text, out.emplace(), ctx);
  }
};

namespace detail {

template <class R, class M>
bool query_present(const RequiredField<R, M>& f, std::string_view text, R& r, ReadContext& ctx) {
  return QueryCodec<M>::parse(text, r.*f.member, ctx);
}
template <class R, class M>
bool query_present(const OptionalField<R, M>& f, std::string_view text, R& r, ReadContext& ctx) {
  return QueryCodec<M>::parse(text, (r.*f.member).emplace(), ctx);
}
template <class R, class M>
bool query_present(const DefaultedField<R, M>& f, std::string_view text, R& r, ReadContext& ctx) {
  return QueryCodec<M>::parse(text, r.*f.member, ctx);
}
template <class R, class M>
bool query_present(const TristateField<R, M>& f, std::string_view text, R& r, ReadContext& ctx) {
  M value{};
  if (!QueryCodec<M>::parse(text, value, ctx)) return false;
  r.*f.member = Patch<M>(std::move(value));
  return true;
}

template <class F>
constexpr bool query_field_required = false;
template <class R, class M>
constexpr bool query_field_required<RequiredField<R, M>> = true;

}  // namespace detail

// Reads record R from the query text (everything after "?", possibly empty).
template <JsonRecord R>
std::expected<R, ReadError> read_query(std::string_view query) {
  constexpr auto desc = json_record(Tag<R>{});
  constexpr std::size_t count = decltype(desc.fields)::kSize;
  R out{};
  ReadContext ctx;
  std::array<bool, count> seen{};
  // Pairs are taken in their order, as a streaming reader would, so the first
  // failure in the text is the one reported.
  for (const auto& [key, value] : parse_form(query)) {
    std::size_t index = 0;
    bool ok = true;
    base::apply_fields(
        [&](const auto&... f) {
          auto one = [&](const auto& field) {
            std::size_t i = index++;
            if (!ok || !detail::field_reads_key(field, key)) return;
            if (seen[i]) {
              ok = ctx.fail(duplicate_field(field.key));
              return;
            }
            seen[i] = true;
            ctx.push(field.key);
            ok = detail::query_present(field, value, out, ctx);
            ctx.pop();
          };
          (one(f), ...);
        },
        desc.fields);
    if (!ok) return std::unexpected(ctx.take_error());
  }
  std::size_t index = 0;
  bool ok = true;
  base::apply_fields(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          std::size_t i = index++;
          using F = std::decay_t<decltype(field)>;
          if (ok && !seen[i] && detail::query_field_required<F>) {
            ok = ctx.fail(missing_field(field.key));
          }
        };
        (one(f), ...);
      },
      desc.fields);
  if (!ok) return std::unexpected(ctx.take_error());
  return out;
}

}  // namespace base
