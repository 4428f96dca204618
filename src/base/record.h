// The record toolkit: one declaration per record drives reading it from JSON
// (text or value), writing it as compact text in declared field order, and
// turning it into a JSON value whose keys are in ascending byte order.
//
// A record is a plain struct plus a `json_record` function found by
// argument-dependent lookup:
//
//   struct ProviderWithModel {
//     std::string provider_id;
//     std::string model;
//     std::optional<std::string> use_model;
//   };
//   constexpr auto json_record(base::Tag<ProviderWithModel>) {
//     using R = ProviderWithModel;
//     return base::record<R>("ProviderWithModel",
//                            base::field("provider_id", &R::provider_id),
//                            base::field("model", &R::model),
//                            base::optional("use_model", &R::use_model, base::kNullIfAbsent));
//   }
//
// Field kinds:
//   field(key, &R::m)            required: a missing key fails ("missing field `key`")
//   optional(key, &R::m[, rule]) std::optional<M>: absent when missing or null;
//                                written only when set (kOmitIfAbsent) or as null
//                                (kNullIfAbsent)
//   with_default(key, &R::m[, rule])
//                                missing keeps the member's in-class default; null is
//                                refused unless M itself takes null; written always or
//                                left out when empty (kOmitIfEmpty)
//   tristate(key, &R::m)         base::Patch<M>: absent, null or a value, kept apart
//   rest(&R::m)                  std::map<std::string, Json>: every key that no other
//                                field reads, with its value; written after the
//                                named fields (in the map's key order). At most one
//                                per record; it takes no element of the array form.
//                                Named keys keep their own errors (duplicate,
//                                missing, wrong type); a repeated unnamed key keeps
//                                its last value.
//
// Reading follows the usual conventions of the wire format: keys match
// exactly and are read in ascending byte order (so the smallest faulty key
// is the one reported; missing fields are reported after them), unknown keys
// are ignored, a known key given twice fails with
// "duplicate field `x`", a JSON array holding the fields in declared order is
// read like the object ("invalid length N, expected struct X with M elements"),
// wrong types fail with "invalid type: <what>, expected <what>", integers are
// range-checked ("invalid value: integer `-1`, expected u32").
//
// Aliases: `field("slot_id", &R::slot_id).alias("slotId")` (any field kind)
// also reads the field under the second key; it is written under the first
// alone. Both keys in one object fail with "duplicate field `slot_id`", and
// a missing field is reported under its first key.
//
// Enumerations declare `json_enum(base::Tag<E>)` returning
// base::enumeration<E>("Name", {{E::A, "a"}, ...}); an entry
// base::read_only_name(E::A, "older") adds a text that reads as E::A but is
// never written (every value needs one entry that is not read-only). The
// unknown-variant error names every text that reads, in the declared order
// of the entries. Internally tagged unions
// declare `json_union(base::Tag<U>)` returning
// base::tagged_union<U>("Name", "type", base::alternative<A>("a"), ...), where U
// is a std::variant of record types (or a struct deriving from one). A union
// declared with `.with_array_form()` also reads the array form: the first
// element is the tag, the variant's fields follow in declared order.
//
// `base::Usize` is an unsigned machine-size count; it reads like std::uint64_t
// but its errors name it "usize".
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/field_list.h"
#include "base/json.h"

namespace base {

template <class T>
struct Tag {};

// The unit value: written as null, read from null.
struct Empty {
  friend bool operator==(Empty, Empty) = default;
};

// A field that distinguishes a missing key, an explicit null and a value.
template <class T>
class Patch {
 public:
  Patch() = default;
  static Patch null() {
    Patch p;
    p.state_ = State::kNull;
    return p;
  }
  Patch(T value) : state_(State::kValue), value_(std::move(value)) {}  // NOLINT: implicit

  bool is_absent() const { return state_ == State::kAbsent; }
  bool is_null() const { return state_ == State::kNull; }
  bool has_value() const { return state_ == State::kValue; }
  const T& value() const { return *value_; }
  T& value() { return *value_; }
  // The value as an optional: null and absent both give nullopt.
  const std::optional<T>& as_optional() const { return value_; }

  void set_null() {
    state_ = State::kNull;
    value_.reset();
  }
  friend bool operator==(const Patch&, const Patch&) = default;

 private:
  enum class State { kAbsent, kNull, kValue };
  State state_ = State::kAbsent;
  std::optional<T> value_;
};

// An unsigned count of machine size (a limit, a length). It holds the same
// range as std::uint64_t and converts to and from it; only its error texts
// differ ("invalid value: integer `-1`, expected usize").
struct Usize {
  std::uint64_t value = 0;

  constexpr Usize() = default;
  constexpr Usize(std::uint64_t v) : value(v) {}              // NOLINT: implicit
  constexpr operator std::uint64_t() const { return value; }  // NOLINT: implicit
};

enum WriteRule { kAlways, kOmitIfAbsent, kNullIfAbsent, kOmitIfEmpty };

// State of one read: the path of the value being read (for error reports),
// the duplicate keys the text parser saw, and the first failure.
class ReadContext {
 public:
  explicit ReadContext(const std::vector<DuplicateKey>* duplicates = nullptr)
      : duplicates_(duplicates) {}

  void push(std::string_view key) { path_.push_back(Segment{key, 0, false}); }
  void push(std::size_t index) { path_.push_back(Segment{{}, index, true}); }
  void pop() { path_.pop_back(); }

  // Records the failure at the current path; always returns false so that
  // readers can write `return ctx.fail(...)`.
  bool fail(std::string message);

  // JSON pointer of the current path.
  std::string pointer() const;

  // The first key of `keys` that the parser saw twice in the object at the
  // current path, if any.
  template <class Keys>
  const std::string* duplicated_key(const Keys& has_key) const {
    if (duplicates_ == nullptr || duplicates_->empty()) return nullptr;
    std::string here = pointer();
    for (const auto& d : *duplicates_) {
      if (d.object_pointer == here && has_key(d.key)) return &d.key;
    }
    return nullptr;
  }

  ReadError take_error() { return std::move(*error_); }

 private:
  struct Segment {
    std::string_view key;
    std::size_t index;
    bool is_index;
  };
  const std::vector<DuplicateKey>* duplicates_;
  std::vector<Segment> path_;
  std::optional<ReadError> error_;
};

// ---------------------------------------------------------------------------
// Error texts.

std::string invalid_type(const Json& got, std::string_view expected);
std::string invalid_value(const Json& got, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_variant(std::string_view got, const std::string_view* names, std::size_t count);
std::string invalid_length(std::size_t got, std::string_view expected);

// ---------------------------------------------------------------------------
// Declarations.

template <class R, class M>
struct RequiredField {
  std::string_view key;
  M R::*member;
  WriteRule rule;
  std::string_view alias_key = {};

  // The same field, also read under `other_key`; see "Aliases" above.
  constexpr RequiredField alias(std::string_view other_key) const {
    RequiredField f = *this;
    f.alias_key = other_key;
    return f;
  }
};
template <class R, class M>
struct OptionalField {
  std::string_view key;
  std::optional<M> R::*member;
  WriteRule rule;
  std::string_view alias_key = {};

  // The same field, also read under `other_key`; see "Aliases" above.
  constexpr OptionalField alias(std::string_view other_key) const {
    OptionalField f = *this;
    f.alias_key = other_key;
    return f;
  }
};
template <class R, class M>
struct DefaultedField {
  std::string_view key;
  M R::*member;
  WriteRule rule;
  std::string_view alias_key = {};

  // The same field, also read under `other_key`; see "Aliases" above.
  constexpr DefaultedField alias(std::string_view other_key) const {
    DefaultedField f = *this;
    f.alias_key = other_key;
    return f;
  }
};
template <class R, class M>
struct TristateField {
  std::string_view key;
  Patch<M> R::*member;
  std::string_view alias_key = {};

  // The same field, also read under `other_key`; see "Aliases" above.
  constexpr TristateField alias(std::string_view other_key) const {
    TristateField f = *this;
    f.alias_key = other_key;
    return f;
  }
};

template <class R, class M>
struct RestField {
  M R::*member;
  // A rest field reads no key by name; these exist so that the generic
  // field code can ask.
  std::string_view key = {};
  std::string_view alias_key = {};
};

template <class R, class M>
constexpr RequiredField<R, M> field(std::string_view key, M R::*member, WriteRule rule = kAlways) {
  return {key, member, rule};
}
template <class R, class M>
constexpr OptionalField<R, M> optional(std::string_view key, std::optional<M> R::*member,
                                       WriteRule rule = kOmitIfAbsent) {
  return {key, member, rule};
}
template <class R, class M>
constexpr DefaultedField<R, M> with_default(std::string_view key, M R::*member,
                                            WriteRule rule = kAlways) {
  return {key, member, rule};
}
template <class R, class M>
constexpr TristateField<R, M> tristate(std::string_view key, Patch<M> R::*member) {
  return {key, member};
}

template <class R, class M>
constexpr RestField<R, M> rest(M R::*member) {
  return {member};
}

template <class R, class... Fields>
struct RecordDesc {
  std::string_view name;
  FieldList<Fields...> fields;
};
template <class R, class... Fields>
constexpr RecordDesc<R, Fields...> record(std::string_view name, Fields... fields) {
  return {name, make_field_list(fields...)};
}

template <class E>
struct EnumName {
  E value;
  std::string_view name;
  // Accepted on read only; the value is written under its other entry.
  bool read_only = false;
};
// An older text that still reads as `value` (see "Enumerations" above).
template <class E>
constexpr EnumName<E> read_only_name(E value, std::string_view name) {
  return {value, name, true};
}
template <class E, std::size_t N>
struct EnumDesc {
  std::string_view name;
  std::array<E, N> values;
  std::array<std::string_view, N> names;
  std::array<bool, N> read_only;
};
template <class E, std::size_t N>
constexpr EnumDesc<E, N> enumeration(std::string_view name, const EnumName<E> (&entries)[N]) {
  EnumDesc<E, N> desc{name, {}, {}, {}};
  for (std::size_t i = 0; i < N; ++i) {
    desc.values[i] = entries[i].value;
    desc.names[i] = entries[i].name;
    desc.read_only[i] = entries[i].read_only;
  }
  return desc;
}

template <class V>
struct Alternative {
  using Type = V;
  std::string_view wire;
};
template <class V>
constexpr Alternative<V> alternative(std::string_view wire) {
  return {wire};
}
template <class U, class... V>
struct UnionDesc {
  std::string_view name;
  std::string_view tag;
  FieldList<Alternative<V>...> alternatives;
  std::array<std::string_view, sizeof...(V)> names;
  bool array_form = false;

  // The same union, also read from a JSON array: [tag, field 0, field 1, ...]
  // with the variant's fields in declared order. A short or long array fails
  // with "invalid length N, expected struct variant U::V with M elements" or
  // "..., expected fewer elements in array", where V is the variant record's
  // name.
  constexpr UnionDesc with_array_form() const {
    UnionDesc d = *this;
    d.array_form = true;
    return d;
  }
};
template <class U, class... V>
constexpr UnionDesc<U, V...> tagged_union(std::string_view name, std::string_view tag,
                                          Alternative<V>... alts) {
  return {name, tag, make_field_list(alts...), {alts.wire...}, false};
}

template <class T>
concept JsonRecord = requires {
  json_record(Tag<T>{});
};
template <class T>
concept JsonEnum = requires {
  json_enum(Tag<T>{});
};
template <class T>
concept JsonUnion = requires {
  json_union(Tag<T>{});
};

// ---------------------------------------------------------------------------
// Codecs: one per kind of C++ type. Each has
//   static bool read(const Json&, T&, ReadContext&);
//   template <class W> static void write(const T&, W&);
//   static std::string expecting();

template <class T, class = void>
struct Codec;

template <>
struct Codec<bool> {
  static bool read(const Json& v, bool& out, ReadContext& ctx) {
    if (!v.is_boolean()) return ctx.fail(invalid_type(v, expecting()));
    out = v.get<bool>();
    return true;
  }
  template <class W>
  static void write(bool v, W& w) {
    w.boolean(v);
  }
  static std::string expecting() { return "a boolean"; }
};

template <>
struct Codec<std::string> {
  static bool read(const Json& v, std::string& out, ReadContext& ctx) {
    if (!v.is_string()) return ctx.fail(invalid_type(v, expecting()));
    out = v.get_ref<const std::string&>();
    return true;
  }
  template <class W>
  static void write(const std::string& v, W& w) {
    w.string(v);
  }
  static std::string expecting() { return "a string"; }
};

template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 1)
      return "i8";
    else if constexpr (sizeof(I) == 2)
      return "i16";
    else if constexpr (sizeof(I) == 4)
      return "i32";
    else
      return "i64";
  } else {
    if constexpr (sizeof(I) == 1)
      return "u8";
    else if constexpr (sizeof(I) == 2)
      return "u16";
    else if constexpr (sizeof(I) == 4)
      return "u32";
    else
      return "u64";
  }
}

namespace detail {

// Reads an integer of type I; `name` is the type's name in the error texts.
template <class I>
bool read_integer(const Json& v, I& out, ReadContext& ctx, std::string_view name) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
      return ctx.fail(invalid_value(v, name));
    }
    out = static_cast<I>(u);
    return true;
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if constexpr (std::is_signed_v<I>) {
      if (i < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
          i > static_cast<std::int64_t>(std::numeric_limits<I>::max())) {
        return ctx.fail(invalid_value(v, name));
      }
    } else {
      if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<I>::max()) {
        return ctx.fail(invalid_value(v, name));
      }
    }
    out = static_cast<I>(i);
    return true;
  }
  return ctx.fail(invalid_type(v, name));
}

}  // namespace detail

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static bool read(const Json& v, I& out, ReadContext& ctx) {
    return detail::read_integer(v, out, ctx, integer_name<I>());
  }
  template <class W>
  static void write(I v, W& w) {
    if constexpr (std::is_signed_v<I>) {
      w.integer(static_cast<std::int64_t>(v));
    } else {
      w.unsigned_integer(static_cast<std::uint64_t>(v));
    }
  }
  static std::string expecting() { return std::string(integer_name<I>()); }
};

template <>
struct Codec<Usize> {
  static bool read(const Json& v, Usize& out, ReadContext& ctx) {
    return detail::read_integer(v, out.value, ctx, expecting());
  }
  template <class W>
  static void write(Usize v, W& w) {
    w.unsigned_integer(v.value);
  }
  static std::string expecting() { return "usize"; }
};

template <class F>
struct Codec<F, std::enable_if_t<std::is_floating_point_v<F>>> {
  static bool read(const Json& v, F& out, ReadContext& ctx) {
    if (!v.is_number()) return ctx.fail(invalid_type(v, expecting()));
    out = v.get<F>();
    return true;
  }
  template <class W>
  static void write(F v, W& w) {
    w.number(static_cast<double>(v));
  }
  static std::string expecting() { return sizeof(F) == 4 ? "f32" : "f64"; }
};

template <>
struct Codec<Json> {
  static bool read(const Json& v, Json& out, ReadContext&) {
    out = v;
    return true;
  }
  template <class W>
  static void write(const Json& v, W& w) {
    w.json(v);
  }
  static std::string expecting() { return "any valid JSON value"; }
};

template <>
struct Codec<Empty> {
  static bool read(const Json& v, Empty&, ReadContext& ctx) {
    if (!v.is_null()) return ctx.fail(invalid_type(v, expecting()));
    return true;
  }
  template <class W>
  static void write(Empty, W& w) {
    w.null();
  }
  static std::string expecting() { return "unit"; }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool read(const Json& v, std::optional<T>& out, ReadContext& ctx) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    return Codec<T>::read(v, out.emplace(), ctx);
  }
  template <class W>
  static void write(const std::optional<T>& v, W& w) {
    if (v) {
      Codec<T>::write(*v, w);
    } else {
      w.null();
    }
  }
  static std::string expecting() { return "option"; }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool read(const Json& v, std::vector<T>& out, ReadContext& ctx) {
    if (!v.is_array()) return ctx.fail(invalid_type(v, expecting()));
    out.clear();
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      ctx.push(i);
      if (!Codec<T>::read(v[i], out.emplace_back(), ctx)) return false;
      ctx.pop();
    }
    return true;
  }
  template <class W>
  static void write(const std::vector<T>& v, W& w) {
    w.begin_array();
    for (const auto& item : v) Codec<T>::write(item, w);
    w.end_array();
  }
  static std::string expecting() { return "a sequence"; }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static bool read(const Json& v, std::map<std::string, T>& out, ReadContext& ctx) {
    if (!v.is_object()) return ctx.fail(invalid_type(v, expecting()));
    out.clear();
    for (auto it = v.begin(); it != v.end(); ++it) {
      ctx.push(std::string_view(it.key()));
      if (!Codec<T>::read(it.value(), out[it.key()], ctx)) return false;
      ctx.pop();
    }
    return true;
  }
  template <class W>
  static void write(const std::map<std::string, T>& v, W& w) {
    w.begin_object();
    for (const auto& [k, item] : v) {
      w.key(k);
      Codec<T>::write(item, w);
    }
    w.end_object();
  }
  static std::string expecting() { return "a map"; }
};

// --- enumerations ----------------------------------------------------------

template <JsonEnum E>
constexpr auto enum_desc() {
  return json_enum(Tag<E>{});
}

// The wire name of an enumeration value ("" for a value outside the table).
template <JsonEnum E>
constexpr std::string_view wire_name(E value) {
  constexpr auto desc = enum_desc<E>();
  for (std::size_t i = 0; i < desc.values.size(); ++i) {
    if (desc.values[i] == value && !desc.read_only[i]) return desc.names[i];
  }
  return {};
}

// The value whose wire name is exactly `name`; read-only texts do not count.
template <JsonEnum E>
constexpr std::optional<E> from_wire_name(std::string_view name) {
  constexpr auto desc = enum_desc<E>();
  for (std::size_t i = 0; i < desc.values.size(); ++i) {
    if (desc.names[i] == name && !desc.read_only[i]) return desc.values[i];
  }
  return std::nullopt;
}

// The value that the text `name` reads as: its wire name or one of its
// read-only texts, compared exactly.
template <JsonEnum E>
constexpr std::optional<E> from_read_name(std::string_view name) {
  constexpr auto desc = enum_desc<E>();
  for (std::size_t i = 0; i < desc.values.size(); ++i) {
    if (desc.names[i] == name) return desc.values[i];
  }
  return std::nullopt;
}

// "unknown variant `x`, expected one of `a`, `b`" for enumeration E; every
// text that reads is named, read-only ones included, in declared order.
template <JsonEnum E>
std::string unknown_enum_variant(std::string_view got) {
  constexpr auto desc = enum_desc<E>();
  return unknown_variant(got, desc.names.data(), desc.names.size());
}

template <JsonEnum E>
struct Codec<E> {
  static bool read(const Json& v, E& out, ReadContext& ctx) {
    const std::string* name = nullptr;
    if (v.is_string()) {
      name = &v.get_ref<const std::string&>();
    } else if (v.is_object()) {
      // The one-key form {"name": null} names a unit variant too.
      if (v.size() != 1) return ctx.fail(invalid_value(v, "map with a single key"));
      auto it = v.begin();
      if (!it.value().is_null()) {
        ctx.push(std::string_view(it.key()));
        return ctx.fail(invalid_type(it.value(), "unit variant"));
      }
      name = &it.key();
    } else {
      return ctx.fail(invalid_type(v, expecting()));
    }
    auto value = from_read_name<E>(*name);
    if (!value) return ctx.fail(unknown_enum_variant<E>(*name));
    out = *value;
    return true;
  }
  template <class W>
  static void write(E v, W& w) {
    w.string(wire_name(v));
  }
  static std::string expecting() { return "string or map"; }
};

// --- records ---------------------------------------------------------------

namespace detail {

template <class F>
struct FieldTraits;

template <class R, class M>
struct FieldTraits<RequiredField<R, M>> {
  using Member = M;
  static bool read_present(const RequiredField<R, M>& f, const Json& v, R& r, ReadContext& ctx) {
    return Codec<M>::read(v, r.*f.member, ctx);
  }
  static bool read_missing(const RequiredField<R, M>& f, R&, ReadContext& ctx) {
    return ctx.fail(missing_field(f.key));
  }
  static constexpr bool kMayBeShort = false;
  template <class W>
  static void write(const RequiredField<R, M>& f, const R& r, W& w) {
    const M& m = r.*f.member;
    if constexpr (requires { m.empty(); }) {
      if (f.rule == kOmitIfEmpty && m.empty()) return;
    }
    w.key(f.key);
    Codec<M>::write(m, w);
  }
};

template <class R, class M>
struct FieldTraits<OptionalField<R, M>> {
  static bool read_present(const OptionalField<R, M>& f, const Json& v, R& r, ReadContext& ctx) {
    return Codec<std::optional<M>>::read(v, r.*f.member, ctx);
  }
  static bool read_missing(const OptionalField<R, M>& f, R& r, ReadContext&) {
    (r.*f.member).reset();
    return true;
  }
  static constexpr bool kMayBeShort = false;
  template <class W>
  static void write(const OptionalField<R, M>& f, const R& r, W& w) {
    const std::optional<M>& m = r.*f.member;
    if (m) {
      if constexpr (requires { m->empty(); }) {
        if (f.rule == kOmitIfEmpty && m->empty()) return;
      }
      w.key(f.key);
      Codec<M>::write(*m, w);
    } else if (f.rule == kNullIfAbsent) {
      w.key(f.key);
      w.null();
    }
  }
};

template <class R, class M>
struct FieldTraits<DefaultedField<R, M>> {
  static bool read_present(const DefaultedField<R, M>& f, const Json& v, R& r, ReadContext& ctx) {
    return Codec<M>::read(v, r.*f.member, ctx);
  }
  static bool read_missing(const DefaultedField<R, M>&, R&, ReadContext&) { return true; }
  static constexpr bool kMayBeShort = true;
  template <class W>
  static void write(const DefaultedField<R, M>& f, const R& r, W& w) {
    const M& m = r.*f.member;
    if constexpr (requires { m.empty(); }) {
      if (f.rule == kOmitIfEmpty && m.empty()) return;
    }
    if constexpr (requires { m.has_value(); }) {
      if ((f.rule == kOmitIfAbsent || f.rule == kOmitIfEmpty) && !m.has_value()) return;
    }
    w.key(f.key);
    Codec<M>::write(m, w);
  }
};

template <class R, class M>
struct FieldTraits<TristateField<R, M>> {
  static bool read_present(const TristateField<R, M>& f, const Json& v, R& r, ReadContext& ctx) {
    Patch<M>& p = r.*f.member;
    if (v.is_null()) {
      p.set_null();
      return true;
    }
    M value{};
    if (!Codec<M>::read(v, value, ctx)) return false;
    p = Patch<M>(std::move(value));
    return true;
  }
  static bool read_missing(const TristateField<R, M>& f, R& r, ReadContext&) {
    r.*f.member = Patch<M>();
    return true;
  }
  static constexpr bool kMayBeShort = true;
  template <class W>
  static void write(const TristateField<R, M>& f, const R& r, W& w) {
    const Patch<M>& p = r.*f.member;
    if (p.is_absent()) return;
    w.key(f.key);
    if (p.is_null()) {
      w.null();
    } else {
      Codec<M>::write(p.value(), w);
    }
  }
};

template <class R, class M>
struct FieldTraits<RestField<R, M>> {
  static bool read_missing(const RestField<R, M>&, R&, ReadContext&) { return true; }
  static constexpr bool kMayBeShort = true;
  template <class W>
  static void write(const RestField<R, M>& f, const R& r, W& w) {
    for (const auto& [k, item] : r.*f.member) {
      w.key(k);
      Codec<typename M::mapped_type>::write(item, w);
    }
  }
};

template <class F>
inline constexpr bool kIsRestField = false;
template <class R, class M>
inline constexpr bool kIsRestField<RestField<R, M>> = true;

// True when `key` is the field's key or its alias; a rest field reads no key
// by name.
template <class F>
constexpr bool field_reads_key(const F& field, std::string_view key) {
  if constexpr (kIsRestField<F>) {
    return false;
  } else {
    return field.key == key || (!field.alias_key.empty() && field.alias_key == key);
  }
}

// Fields of `desc` that take an element of the array form.
template <class Tuple>
struct PositionalCount;
template <class... Fields>
struct PositionalCount<FieldList<Fields...>> {
  static constexpr std::size_t value = (std::size_t{0} + ... + (kIsRestField<Fields> ? 0 : 1));
};
template <class Desc>
constexpr std::size_t positional_field_count(const Desc&) {
  return PositionalCount<decltype(Desc::fields)>::value;
}

// The main key of the field of `desc` that reads `key`; empty when none does.
template <class Desc>
std::string_view desc_main_key(const Desc& desc, std::string_view key) {
  std::string_view main;
  base::apply_fields(
      [&](const auto&... f) {
        [[maybe_unused]] auto one = [&](const auto& field) {
          if (main.empty() && field_reads_key(field, key)) main = field.key;
        };
        (one(f), ...);
      },
      desc.fields);
  return main;
}

// Reads the fields of `desc` from an object; the object itself was checked.
template <class R, class Desc>
bool read_fields_from_object(const Desc& desc, const Json& v, R& out, ReadContext& ctx) {
  if (const std::string* dup = ctx.duplicated_key(
          [&](const std::string& k) { return !desc_main_key(desc, k).empty(); })) {
    return ctx.fail(duplicate_field(desc_main_key(desc, *dup)));
  }
  // A field given under its key and under its alias is given twice.
  std::string_view both;
  base::apply_fields(
      [&](const auto&... f) {
        [[maybe_unused]] auto one = [&](const auto& field) {
          if (both.empty() && !field.alias_key.empty() && v.contains(field.key) &&
              v.contains(field.alias_key)) {
            both = field.key;
          }
        };
        (one(f), ...);
      },
      desc.fields);
  if (!both.empty()) return ctx.fail(duplicate_field(both));
  // The keys present are read in the object's order (ascending bytes), so
  // of several faulty keys the smallest is the one reported; the missing
  // fields follow in declared order.
  base::apply_fields(
      [&](const auto&... f) {
        [[maybe_unused]] auto one = [&](const auto& field) {
          if constexpr (kIsRestField<std::decay_t<decltype(field)>>) (out.*field.member).clear();
        };
        (one(f), ...);
      },
      desc.fields);
  for (auto it = v.begin(); it != v.end(); ++it) {
    bool ok = true;
    bool named = false;
    base::apply_fields(
        [&](const auto&... f) {
          [[maybe_unused]] auto one = [&](const auto& field) {
            if constexpr (!kIsRestField<std::decay_t<decltype(field)>>) {
              if (!ok || !field_reads_key(field, it.key())) return;
              named = true;
              using Traits = FieldTraits<std::decay_t<decltype(field)>>;
              // The path names the key as the text spelled it.
              ctx.push(std::string_view(it.key()));
              ok = Traits::read_present(field, it.value(), out, ctx);
              if (ok) ctx.pop();
            }
          };
          (one(f), ...);
        },
        desc.fields);
    if (!ok) return false;
    if (!named) {
      base::apply_fields(
          [&](const auto&... f) {
            [[maybe_unused]] auto one = [&](const auto& field) {
              if constexpr (kIsRestField<std::decay_t<decltype(field)>>) {
                using Item = typename std::decay_t<decltype(out.*field.member)>::mapped_type;
                if (!ok) return;
                ctx.push(std::string_view(it.key()));
                ok = Codec<Item>::read(it.value(), (out.*field.member)[it.key()], ctx);
                if (ok) ctx.pop();
              }
            };
            (one(f), ...);
          },
          desc.fields);
      if (!ok) return false;
    }
  }
  return base::apply_fields(
      [&](const auto&... f) {
        [[maybe_unused]] auto one = [&](const auto& field) {
          using Traits = FieldTraits<std::decay_t<decltype(field)>>;
          if constexpr (kIsRestField<std::decay_t<decltype(field)>>) return true;
          if (v.contains(field.key)) return true;
          if (!field.alias_key.empty() && v.contains(field.alias_key)) return true;
          return Traits::read_missing(field, out, ctx);
        };
        return (one(f) && ...);
      },
      desc.fields);
}

std::string struct_expecting(std::string_view name);
std::string struct_with_elements(std::string_view name, std::size_t count);
std::string struct_variant_with_elements(std::string_view union_name, std::string_view variant_name,
                                         std::size_t count);

// Reads the fields of `desc` from the elements of the array `v` that start
// at `offset` (0 for a record; 1 for a union variant after its tag).
// `expecting` names what a short array should have held.
template <class R, class Desc>
bool read_fields_from_array(const Desc& desc, const Json& v, R& out, ReadContext& ctx,
                            std::size_t offset, std::string_view expecting) {
  constexpr std::size_t count = PositionalCount<decltype(Desc::fields)>::value;
  std::size_t index = 0;
  bool ok = base::apply_fields(
      [&](const auto&... f) {
        [[maybe_unused]] auto one = [&](const auto& field) {
          using Traits = FieldTraits<std::decay_t<decltype(field)>>;
          if constexpr (kIsRestField<std::decay_t<decltype(field)>>) {
            (out.*field.member).clear();
            return true;
          } else {
            std::size_t i = index++;
            if (offset + i >= v.size()) {
              if (Traits::kMayBeShort) return Traits::read_missing(field, out, ctx);
              return ctx.fail(invalid_length(i, expecting));
            }
            ctx.push(offset + i);
            if (!Traits::read_present(field, v[offset + i], out, ctx)) return false;
            ctx.pop();
            return true;
          }
        };
        return (one(f) && ...);
      },
      desc.fields);
  if (!ok) return false;
  if (v.size() > offset + count) {
    return ctx.fail(invalid_length(v.size(), "fewer elements in array"));
  }
  return true;
}

template <class R, class Desc, class W>
void write_fields(const Desc& desc, const R& r, W& w) {
  base::apply_fields(
      [&](const auto&... f) { (FieldTraits<std::decay_t<decltype(f)>>::write(f, r, w), ...); },
      desc.fields);
}

}  // namespace detail

template <JsonRecord R>
struct Codec<R> {
  static constexpr auto desc() { return json_record(Tag<R>{}); }

  static bool read(const Json& v, R& out, ReadContext& ctx) {
    if (v.is_object()) return detail::read_fields_from_object(desc(), v, out, ctx);
    if (v.is_array()) {
      constexpr auto d = desc();
      return detail::read_fields_from_array(
          d, v, out, ctx, 0,
          detail::struct_with_elements(d.name, detail::positional_field_count(d)));
    }
    return ctx.fail(invalid_type(v, expecting()));
  }
  // Reads the fields from an object that is known to be one (union bodies).
  static bool read_object(const Json& v, R& out, ReadContext& ctx) {
    return detail::read_fields_from_object(desc(), v, out, ctx);
  }
  // Reads the fields from the elements of an array after its first one (the
  // body of a union variant whose tag is that first element).
  static bool read_variant_array(const Json& v, R& out, ReadContext& ctx,
                                 std::string_view union_name) {
    constexpr auto d = desc();
    return detail::read_fields_from_array(
        d, v, out, ctx, 1,
        detail::struct_variant_with_elements(union_name, d.name,
                                             detail::positional_field_count(d)));
  }
  template <class W>
  static void write(const R& r, W& w) {
    w.begin_object();
    detail::write_fields(desc(), r, w);
    w.end_object();
  }
  template <class W>
  static void write_fields(const R& r, W& w) {
    detail::write_fields(desc(), r, w);
  }
  static std::string expecting() { return detail::struct_expecting(desc().name); }
};

// --- internally tagged unions ---------------------------------------------

template <JsonUnion U>
struct Codec<U> {
  static constexpr auto desc() { return json_union(Tag<U>{}); }

  static bool read(const Json& v, U& out, ReadContext& ctx) {
    constexpr auto d = desc();
    if (v.is_array() && d.array_form) return read_array(v, out, ctx);
    if (!v.is_object()) return ctx.fail(invalid_type(v, expecting()));
    if (const std::string* dup =
            ctx.duplicated_key([&](const std::string& k) { return k == d.tag; })) {
      return ctx.fail(duplicate_field(*dup));
    }
    auto it = v.find(d.tag);
    if (it == v.end()) return ctx.fail(missing_field(d.tag));
    // A bad tag is reported at the tag's own path.
    ctx.push(d.tag);
    const std::string* name = variant_name(*it, ctx);
    if (name == nullptr) return false;
    ctx.pop();
    return read_variant(*name, out,
                        [&](auto& body, auto codec) { return codec.read_object(v, body, ctx); });
  }

  template <class W>
  static void write(const U& u, W& w) {
    constexpr auto d = desc();
    base::apply_fields(
        [&](const auto&... alt) {
          auto one = [&](const auto& a) {
            using V = typename std::decay_t<decltype(a)>::Type;
            if (const V* body = std::get_if<V>(&as_variant(u))) {
              w.begin_object();
              w.key(d.tag);
              w.string(a.wire);
              Codec<V>::write_fields(*body, w);
              w.end_object();
            }
          };
          (one(alt), ...);
        },
        d.alternatives);
  }

  static std::string expecting() { return "internally tagged enum " + std::string(desc().name); }

 private:
  static bool read_array(const Json& v, U& out, ReadContext& ctx) {
    constexpr auto d = desc();
    if (v.empty()) return ctx.fail(missing_field(d.tag));
    ctx.push(std::size_t{0});
    const std::string* name = variant_name(v[0], ctx);
    if (name == nullptr) return false;
    ctx.pop();
    return read_variant(*name, out, [&](auto& body, auto codec) {
      return codec.read_variant_array(v, body, ctx, d.name);
    });
  }

  // The tag's text when it names a variant; otherwise records the failure.
  static const std::string* variant_name(const Json& tag, ReadContext& ctx) {
    constexpr auto d = desc();
    if (!tag.is_string()) {
      ctx.fail(invalid_type(tag, "variant identifier"));
      return nullptr;
    }
    const std::string& name = tag.get_ref<const std::string&>();
    if (std::find(d.names.begin(), d.names.end(), name) == d.names.end()) {
      ctx.fail(unknown_variant(name, d.names.data(), d.names.size()));
      return nullptr;
    }
    return &name;
  }

  // Reads the body of the variant named `name` (known to exist) with
  // `read_body(body, Codec<V>{})`.
  template <class ReadBody>
  static bool read_variant(const std::string& name, U& out, ReadBody&& read_body) {
    constexpr auto d = desc();
    bool found = false;
    return base::apply_fields(
        [&](const auto&... alt) {
          auto one = [&](const auto& a) {
            if (found || a.wire != name) return true;
            found = true;
            using V = typename std::decay_t<decltype(a)>::Type;
            V body{};
            if (!read_body(body, Codec<V>{})) return false;
            out = U(std::move(body));
            return true;
          };
          return (one(alt) && ...);
        },
        d.alternatives);
  }

  template <class... V>
  static const std::variant<V...>& as_variant_impl(const std::variant<V...>& v) {
    return v;
  }
  static const auto& as_variant(const U& u) { return as_variant_impl(u); }
};

// ---------------------------------------------------------------------------
// Entry points.

// Reads T from a JSON value already parsed (a stored column, a payload).
template <class T>
std::expected<T, ReadError> read_value(const Json& value) {
  ReadContext ctx;
  T out{};
  if (!Codec<T>::read(value, out, ctx)) return std::unexpected(ctx.take_error());
  return out;
}

// Reads T from text already parsed with parse_json (for a caller that also
// looks at the value itself); a field of a record given twice is refused.
template <class T>
std::expected<T, ReadError> read_parsed(const ParsedJson& parsed) {
  ReadContext ctx(&parsed.duplicates);
  T out{};
  if (!Codec<T>::read(parsed.value, out, ctx)) return std::unexpected(ctx.take_error());
  return out;
}

// Reads T from JSON text; a field of a record given twice is refused.
template <class T>
std::expected<T, ReadError> read_json(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return read_parsed<T>(*parsed);
}

// Compact JSON text of `value`; records keep their declared field order,
// free-form JSON values their ascending key order.
template <class T>
std::string write_json(const T& value) {
  std::string out;
  out.reserve(128);
  TextWriter w(out);
  Codec<T>::write(value, w);
  return out;
}

// Appends the compact JSON text of `value` to `out`.
template <class T>
void append_json(std::string& out, const T& value) {
  TextWriter w(out);
  Codec<T>::write(value, w);
}

// `value` as a JSON value: every object's keys in ascending byte order.
template <class T>
Json to_value(const T& value) {
  ValueWriter w;
  Codec<T>::write(value, w);
  return w.take();
}

}  // namespace base
