#include "base/record.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/query_string.h"

namespace fixture {

enum class Colour { Red, DarkBlue, Green };
constexpr auto json_enum(base::Tag<Colour>) {
  return base::enumeration<Colour>(
      "Colour", {{Colour::Red, "red"}, {Colour::DarkBlue, "dark-blue"}, {Colour::Green, "green"}});
}

struct Inner {
  std::string name;
  std::optional<std::uint32_t> size;
};
constexpr auto json_record(base::Tag<Inner>) {
  using R = Inner;
  return base::record<R>("Inner", base::field("name", &R::name), base::optional("size", &R::size));
}

struct Sample {
  std::string id;
  std::uint32_t count = 0;
  std::optional<std::string> note;     // written as null when absent
  std::optional<std::string> comment;  // left out when absent
  std::vector<std::string> tags;       // defaults to empty, left out when empty
  bool enabled = true;                 // defaults to true
  base::Patch<std::string> label;      // absent, null or a value
  std::optional<Colour> colour;
  std::vector<Inner> items;
  base::Json extra;
  std::int8_t small = 0;
};
constexpr auto json_record(base::Tag<Sample>) {
  using R = Sample;
  return base::record<R>("Sample", base::field("id", &R::id), base::field("count", &R::count),
                         base::optional("note", &R::note, base::kNullIfAbsent),
                         base::optional("comment", &R::comment),
                         base::with_default("tags", &R::tags, base::kOmitIfEmpty),
                         base::with_default("enabled", &R::enabled),
                         base::tristate("label", &R::label), base::optional("colour", &R::colour),
                         base::with_default("items", &R::items, base::kOmitIfEmpty),
                         base::with_default("extra", &R::extra, base::kOmitIfEmpty),
                         base::with_default("small", &R::small));
}

struct Pair {
  std::string provider_id;
  std::string model;
  std::optional<std::string> use_model;
};
constexpr auto json_record(base::Tag<Pair>) {
  using R = Pair;
  return base::record<R>("Pair", base::field("provider_id", &R::provider_id),
                         base::field("model", &R::model),
                         base::optional("use_model", &R::use_model, base::kNullIfAbsent));
}

struct Circle {
  double radius = 0;
};
constexpr auto json_record(base::Tag<Circle>) {
  return base::record<Circle>("Circle", base::field("radius", &Circle::radius));
}
struct Square {
  std::uint32_t side = 0;
  std::optional<std::string> label;
};
constexpr auto json_record(base::Tag<Square>) {
  return base::record<Square>("Square", base::field("side", &Square::side),
                              base::optional("label", &Square::label));
}
struct Dot {};
constexpr auto json_record(base::Tag<Dot>) { return base::record<Dot>("Dot"); }

struct Shape : std::variant<Circle, Square, Dot> {
  using variant::variant;
};
constexpr auto json_union(base::Tag<Shape>) {
  return base::tagged_union<Shape>("Shape", "kind", base::alternative<Circle>("circle"),
                                   base::alternative<Square>("square"),
                                   base::alternative<Dot>("dot"));
}

// A machine-size count beside a fixed-width one.
struct Limits {
  std::uint32_t max_tokens = 8192;
  std::optional<base::Usize> max_turns;
};
constexpr auto json_record(base::Tag<Limits>) {
  using R = Limits;
  return base::record<R>("Limits", base::with_default("max_tokens", &R::max_tokens),
                         base::with_default("max_turns", &R::max_turns));
}

// A union that also reads the array form.
struct Pipe {
  std::string command;
  std::vector<std::string> args;
};
constexpr auto json_record(base::Tag<Pipe>) {
  return base::record<Pipe>("Pipe", base::field("command", &Pipe::command),
                            base::with_default("args", &Pipe::args));
}
struct Link {
  std::string url;
};
constexpr auto json_record(base::Tag<Link>) {
  return base::record<Link>("Link", base::field("url", &Link::url));
}
struct Channel : std::variant<Pipe, Link> {
  using variant::variant;
};
constexpr auto json_union(base::Tag<Channel>) {
  return base::tagged_union<Channel>("Channel", "kind", base::alternative<Pipe>("pipe"),
                                     base::alternative<Link>("link"))
      .with_array_form();
}

// A record that also reads older key names, with an enumeration that also
// reads older texts ("quiet" and "active" sit between the written ones).
enum class Mood { Calm, Busy, Broken };
constexpr auto json_enum(base::Tag<Mood>) {
  using E = Mood;
  return base::enumeration<E>("Mood", {{E::Calm, "calm"},
                                       base::read_only_name(E::Calm, "quiet"),
                                       base::read_only_name(E::Busy, "active"),
                                       {E::Busy, "busy"},
                                       {E::Broken, "broken"}});
}
struct Renamed {
  std::string slot_id;
  std::string model;
  std::optional<std::string> note;
  base::Patch<std::string> label;
  std::optional<Mood> mood;
};
constexpr auto json_record(base::Tag<Renamed>) {
  using R = Renamed;
  return base::record<R>("Renamed", base::field("slot_id", &R::slot_id).alias("slotId"),
                         base::with_default("model", &R::model).alias("modelName"),
                         base::optional("note", &R::note).alias("Note"),
                         base::tristate("label", &R::label).alias("Label"),
                         base::optional("mood", &R::mood));
}

}  // namespace fixture

namespace base {
namespace {

using fixture::Colour;
using fixture::Pair;
using fixture::Sample;
using fixture::Shape;

template <class T>
std::string read_error(std::string_view text) {
  auto r = read_json<T>(text);
  if (r) return "<ok>";
  return r.error().message;
}

TEST(RecordRead, FailuresCarryTheConventionalTexts) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"count":1})", "missing field `id`"},
      {R"({"id":"a","count":1,"id":"b"})", "duplicate field `id`"},
      {R"({"id":5,"count":1})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"a","count":"1"})", "invalid type: string \"1\", expected u32"},
      {R"({"id":"a","count":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"id":"a","count":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"a","count":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"id":"a","count":1,"small":128})", "invalid value: integer `128`, expected i8"},
      {R"({"id":"a","count":1,"tags":null})", "invalid type: null, expected a sequence"},
      {R"({"id":"a","count":1,"enabled":null})", "invalid type: null, expected a boolean"},
      {R"({"id":"a","count":1,"tags":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"id":"a","count":1,"colour":"Red"})",
       "unknown variant `Red`, expected one of `red`, `dark-blue`, `green`"},
      {R"({"id":"a","count":1,"colour":2})", "invalid type: integer `2`, expected string or map"},
      {R"({"id":"a","count":1,"colour":{"red":true}})",
       "invalid type: boolean `true`, expected unit variant"},
      {R"({"id":"a","count":1,"items":[{"size":1}]})", "missing field `name`"},
      {R"({"id":"a","count":1,"items":[{"name":"x","name":"y"}]})", "duplicate field `name`"},
      {R"("text")", "invalid type: string \"text\", expected struct Sample"},
      {R"(true)", "invalid type: boolean `true`, expected struct Sample"},
      {R"([])", "invalid length 0, expected struct Sample with 11 elements"},
      {R"(["a"])", "invalid length 1, expected struct Sample with 11 elements"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error<Sample>(c.text), c.message) << c.text;
  }
}

// The keys of an object are read in ascending byte order, whatever the
// declared order of the fields: of several faulty keys the smallest name is
// reported, and a missing required field only after every present key.
TEST(RecordRead, SmallestFaultyKeyIsReportedFirst) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      // "tags" is declared before "enabled".
      {R"({"id":"a","count":1,"tags":null,"enabled":null})",
       "invalid type: null, expected a boolean"},
      // "small" is declared last but sorts before "tags".
      {R"({"id":"a","count":1,"tags":[1],"small":300})",
       "invalid value: integer `300`, expected i8"},
      // "id" is missing and declared first; the faulty "count" is present.
      {R"({"count":"1"})", "invalid type: string \"1\", expected u32"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error<Sample>(c.text), c.message) << c.text;
  }
}

TEST(RecordRead, ErrorCarriesThePathOfTheFailingValue) {
  auto r = read_json<Sample>(R"({"id":"a","count":1,"items":[{"name":"x"},{"name":7}]})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path, "/items/1/name");
}

TEST(RecordRead, AbsentNullAndDefaultsAreKeptApart) {
  auto r = read_json<Sample>(R"({"id":"a","count":3,"unknown":[1,2],"note":null,"label":null})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->id, "a");
  EXPECT_EQ(r->count, 3u);
  EXPECT_FALSE(r->note.has_value());
  EXPECT_TRUE(r->enabled);
  EXPECT_TRUE(r->tags.empty());
  EXPECT_TRUE(r->label.is_null());

  auto absent = read_json<Sample>(R"({"id":"a","count":3})");
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->label.is_absent());

  auto value = read_json<Sample>(R"({"id":"a","count":3,"label":"L","colour":{"dark-blue":null}})");
  ASSERT_TRUE(value);
  ASSERT_TRUE(value->label.has_value());
  EXPECT_EQ(value->label.value(), "L");
  EXPECT_EQ(value->colour, Colour::DarkBlue);
}

TEST(RecordRead, DuplicatesOfUnknownKeysAndInsideFreeFormValuesAreAllowed) {
  auto r = read_json<Sample>(R"({"id":"a","count":1,"x":1,"x":2,"extra":{"k":1,"k":2}})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->extra, Json::parse(R"({"k":2})"));
}

TEST(RecordRead, ArrayFormReadsFieldsInDeclaredOrder) {
  auto r = read_json<Pair>(R"(["p","m",null])");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->provider_id, "p");
  EXPECT_EQ(r->model, "m");
  EXPECT_EQ(read_error<Pair>(R"(["p"])"), "invalid length 1, expected struct Pair with 3 elements");
  EXPECT_EQ(read_error<Pair>(R"(["p","m",null,1])"),
            "invalid length 4, expected fewer elements in array");
}

TEST(RecordRead, ValuesFromStorageSkipTheDuplicateCheck) {
  auto r = read_value<Pair>(Json::parse(R"({"provider_id":"p","model":"m","use_model":"u"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->use_model, "u");
  auto bad = read_value<Pair>(Json::parse(R"({"provider_id":"p"})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "missing field `model`");
}

TEST(RecordRead, SyntaxErrorsAndDeepNestingAreRefused) {
  EXPECT_FALSE(read_json<Pair>(R"({"provider_id":"p",)"));
  EXPECT_FALSE(read_json<Pair>(R"({"provider_id":"p","model":"m"} x)"));
  EXPECT_FALSE(read_json<Json>("\"\xFF\""));  // invalid UTF-8
  std::string deep(200, '[');
  deep += std::string(200, ']');
  auto r = read_json<Json>(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  std::string ok(100, '[');
  ok += std::string(100, ']');
  EXPECT_TRUE(read_json<Json>(ok));
}

TEST(RecordWrite, DeclaredOrderAndPerFieldAbsenceRules) {
  Sample s;
  s.id = "a";
  s.count = 2;
  EXPECT_EQ(write_json(s), R"({"id":"a","count":2,"note":null,"enabled":true,"small":0})");

  s.comment = "c";
  s.tags = {"t"};
  s.label = Patch<std::string>::null();
  s.colour = Colour::DarkBlue;
  s.extra = Json::parse(R"({"z":1,"a":{"y":2,"b":3}})");
  EXPECT_EQ(write_json(s),
            R"({"id":"a","count":2,"note":null,"comment":"c","tags":["t"],"enabled":true,)"
            R"("label":null,"colour":"dark-blue","extra":{"a":{"b":3,"y":2},"z":1},"small":0})");
}

TEST(RecordWrite, ValuesHaveSortedKeys) {
  Pair p{"p", "m", std::nullopt};
  EXPECT_EQ(write_json(p), R"({"provider_id":"p","model":"m","use_model":null})");
  EXPECT_EQ(dump_compact(to_value(p)), R"({"model":"m","provider_id":"p","use_model":null})");
  // What is written reads back to the same value.
  auto back = read_json<Pair>(write_json(p));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->use_model, std::nullopt);
  EXPECT_EQ(back->model, "m");
}

TEST(RecordWrite, StringsAreEscapedAndInvalidUtf8Replaced) {
  Pair p{"a\"b\\c\n\x01", "\xC3\xA9\xFF", std::nullopt};
  EXPECT_EQ(write_json(p),
            "{\"provider_id\":\"a\\\"b\\\\c\\n\\u0001\",\"model\":\"\xC3\xA9\xEF\xBF\xBD\","
            "\"use_model\":null}");
}

TEST(RecordWrite, FreeFormValuesAreWrittenAsTheLibraryWritesThem) {
  // Every kind of value, nested, with every escape; the library's own
  // serialiser is the reference for valid text.
  const Json cases[] = {
      Json(),
      Json::object(),
      Json::array(),
      Json(true),
      Json(false),
      Json(std::int64_t{-9223372036854775807 - 1}),
      Json(std::uint64_t{18446744073709551615u}),
      Json(0.1),
      Json(1e300),
      Json(-0.0),
      Json(std::nan("")),
      Json("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f \xC3\xA9 \xF0\x9F\x98\x80"),
      Json::parse(R"({"b":[1,-2,3.5,null,{"":"x"}],"a":{"z":[],"y":{}},"c":"\u00e9"})"),
      Json::binary({1, 2, 3}, 7),
  };
  for (const auto& value : cases) {
    const std::string expected = value.dump(-1, ' ', false, Json::error_handler_t::strict);
    SCOPED_TRACE(expected);
    EXPECT_EQ(dump_compact(value), expected);
    std::string appended = "[";
    append_json_value(appended, value);
    EXPECT_EQ(appended, "[" + expected);
  }
  // Invalid UTF-8 inside a value is replaced, byte by byte, as in records.
  const Json bad = {{"k", std::string("a\xFF\xE2\x82"
                                      "b")}};
  EXPECT_EQ(dump_compact(bad),
            "{\"k\":\"a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
            "b\"}");
}

TEST(Union, TagIsReadAnywhereAndWrittenFirst) {
  auto r = read_json<Shape>(R"({"side":3,"kind":"square"})");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(std::holds_alternative<fixture::Square>(*r));
  EXPECT_EQ(std::get<fixture::Square>(*r).side, 3u);
  EXPECT_EQ(write_json(*r), R"({"kind":"square","side":3})");
  EXPECT_EQ(write_json(Shape(fixture::Dot{})), R"({"kind":"dot"})");
  EXPECT_EQ(dump_compact(to_value(Shape(fixture::Square{4, "x"}))),
            R"({"kind":"square","label":"x","side":4})");
}

TEST(Union, FailuresCarryTheConventionalTexts) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"side":3})", "missing field `kind`"},
      {R"({"kind":"hexagon"})",
       "unknown variant `hexagon`, expected one of `circle`, `square`, `dot`"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"kind":"dot","kind":"dot"})", "duplicate field `kind`"},
      {R"({"kind":"square"})", "missing field `side`"},
      {R"([1])", "invalid type: sequence, expected internally tagged enum Shape"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error<Shape>(c.text), c.message) << c.text;
  }
}

TEST(Union, ArrayFormTakesTheTagFirst) {
  auto pipe = read_json<fixture::Channel>(R"(["pipe","cat",["-n"]])");
  ASSERT_TRUE(pipe) << pipe.error().message;
  ASSERT_TRUE(std::holds_alternative<fixture::Pipe>(*pipe));
  EXPECT_EQ(std::get<fixture::Pipe>(*pipe).command, "cat");
  EXPECT_EQ(std::get<fixture::Pipe>(*pipe).args, std::vector<std::string>{"-n"});
  auto defaulted = read_json<fixture::Channel>(R"(["pipe","cat"])");
  ASSERT_TRUE(defaulted) << defaulted.error().message;
  EXPECT_TRUE(std::get<fixture::Pipe>(*defaulted).args.empty());

  struct Case {
    const char* text;
    const char* message;
    const char* path;
  };
  const Case cases[] = {
      {R"([])", "missing field `kind`", ""},
      {R"(["pipe"])", "invalid length 0, expected struct variant Channel::Pipe with 2 elements",
       ""},
      {R"(["link"])", "invalid length 0, expected struct variant Channel::Link with 1 element", ""},
      {R"(["link","u",1])", "invalid length 3, expected fewer elements in array", ""},
      {R"(["tube","x"])", "unknown variant `tube`, expected `pipe` or `link`", "/0"},
      {R"([1,"x"])", "invalid type: integer `1`, expected variant identifier", "/0"},
      {R"(["pipe",5])", "invalid type: integer `5`, expected a string", "/1"},
      {R"("pipe")", "invalid type: string \"pipe\", expected internally tagged enum Channel", ""},
  };
  for (const auto& c : cases) {
    auto r = read_json<fixture::Channel>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    EXPECT_EQ(r.error().path, c.path) << c.text;
  }
}

TEST(RecordRead, UsizeNamesItselfInErrors) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"max_turns":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"max_turns":1.5})", "invalid type: floating point `1.5`, expected usize"},
      {R"({"max_turns":"3"})", "invalid type: string \"3\", expected usize"},
      {R"({"max_turns":18446744073709551615})", "<ok>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error<fixture::Limits>(c.text), c.message) << c.text;
  }
  auto absent = read_json<fixture::Limits>(R"({"max_turns":null})");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->max_turns.has_value());
  fixture::Limits l;
  l.max_turns = Usize(18446744073709551615ull);
  EXPECT_EQ(write_json(l), R"({"max_tokens":8192,"max_turns":18446744073709551615})");
  auto query = read_query<fixture::Limits>("max_turns=3");
  ASSERT_TRUE(query) << query.error().message;
  EXPECT_EQ(query->max_turns, std::optional<Usize>(3));
  EXPECT_EQ(read_query<fixture::Limits>("max_turns=-3").error().message,
            "invalid digit found in string");
}

TEST(Enum, WireNamesRoundTrip) {
  for (Colour c : {Colour::Red, Colour::DarkBlue, Colour::Green}) {
    auto back = read_json<Colour>(write_json(c));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c);
  }
  EXPECT_EQ(wire_name(Colour::DarkBlue), "dark-blue");
  EXPECT_EQ(from_wire_name<Colour>("green"), Colour::Green);
  EXPECT_EQ(from_wire_name<Colour>(" green"), std::nullopt);
}

// An alias reads like the key itself and is never written; both spellings
// of one field in one object are a duplicate under the main key. Read-only
// enumeration texts read as their value, are written as its wire text, and
// are named in the unknown-variant error in declared order.
TEST(RecordRead, AliasesAndReadOnlyEnumTexts) {
  struct Case {
    const char* text;
    const char* written;  // null when the read fails
    const char* message_or_path;
  };
  const Case cases[] = {
      {R"({"slotId":"s","modelName":"m","Note":"n","Label":null,"mood":"quiet"})",
       R"({"slot_id":"s","model":"m","note":"n","label":null,"mood":"calm"})", ""},
      {R"({"slot_id":"s","mood":"active"})", R"({"slot_id":"s","model":"","mood":"busy"})", ""},
      {R"({"slot_id":"s","mood":"busy"})", R"({"slot_id":"s","model":"","mood":"busy"})", ""},
      {R"(["s","m","n","l","broken"])",
       R"({"slot_id":"s","model":"m","note":"n","label":"l","mood":"broken"})", ""},
      {R"({"slot_id":"a","slotId":"b"})", nullptr, "duplicate field `slot_id`"},
      {R"({"slotId":"a","slotId":"b"})", nullptr, "duplicate field `slot_id`"},
      {R"({"slot_id":"a","model":"x","modelName":"y"})", nullptr, "duplicate field `model`"},
      {R"({"slot_id":"a","Label":null,"label":"x"})", nullptr, "duplicate field `label`"},
      {R"({"modelName":"m"})", nullptr, "missing field `slot_id`"},
      {R"({"slotId":"s","mood":"Calm"})", nullptr,
       "unknown variant `Calm`, expected one of `calm`, `quiet`, `active`, `busy`, `broken`"},
      // The error's path names the key as the text spelled it.
      {R"({"slotId":7})", nullptr, "/slotId"},
  };
  for (const auto& c : cases) {
    auto r = read_json<fixture::Renamed>(c.text);
    if (c.written == nullptr) {
      ASSERT_FALSE(r) << c.text;
      const std::string want = c.message_or_path;
      EXPECT_EQ(want.starts_with("/") ? r.error().path : r.error().message, want) << c.text;
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error().message;
    EXPECT_EQ(write_json(*r), c.written) << c.text;
    // Values read the same way as text.
    auto from_value = read_value<fixture::Renamed>(parse_json(c.text)->value);
    ASSERT_TRUE(from_value) << c.text;
    EXPECT_EQ(write_json(*from_value), c.written) << c.text;
  }
  EXPECT_EQ(wire_name(fixture::Mood::Busy), "busy");
  EXPECT_EQ(from_wire_name<fixture::Mood>("active"), std::nullopt);
  EXPECT_EQ(from_read_name<fixture::Mood>("active"), fixture::Mood::Busy);
}

// Query strings read aliases and read-only texts by the same rules.
TEST(ReadQuery, AliasesAndReadOnlyEnumTexts) {
  auto r = read_query<fixture::Renamed>("slotId=s&mood=quiet");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->slot_id, "s");
  EXPECT_EQ(r->mood, fixture::Mood::Calm);
  EXPECT_EQ(read_query<fixture::Renamed>("slot_id=a&slotId=b").error().message,
            "duplicate field `slot_id`");
  EXPECT_EQ(read_query<fixture::Renamed>("modelName=m").error().message, "missing field `slot_id`");
}

}  // namespace
}  // namespace base

namespace fixture {

// Named keys beside a rest-of-keys map, as a stored configuration keeps
// the keys it does not know.
struct WithRest {
  std::optional<std::string> token;
  std::optional<std::uint32_t> limit;
  std::string id;
  std::map<std::string, base::Json> rest;
};
constexpr auto json_record(base::Tag<WithRest>) {
  using R = WithRest;
  return base::record<R>("WithRest", base::optional("token", &R::token),
                         base::optional("limit", &R::limit), base::field("id", &R::id),
                         base::rest(&R::rest));
}

}  // namespace fixture

TEST(RecordRest, KeepsUnnamedKeysAndNamedKeysKeepTheirErrors) {
  using fixture::WithRest;
  struct Case {
    const char* text;
    const char* error;  // empty: reads
    const char* rest;   // the rest map as JSON when it reads
  };
  const Case cases[] = {
      {R"({"id":"a","token":"t","base_url":"u","n":{"x":1}})", "",
       R"({"base_url":"u","n":{"x":1}})"},
      {R"({"id":"a","x":1,"x":2})", "", R"({"x":2})"},
      {R"({"id":"a","token":null})", "", "{}"},
      {R"({"id":"a","token":"t","token":"u"})", "duplicate field `token`", ""},
      {R"({"token":"t","other":1})", "missing field `id`", ""},
      {R"({"id":"a","limit":4294967296})", "invalid value: integer `4294967296`, expected u32", ""},
      {R"({"id":"a","limit":"5"})", "invalid type: string \"5\", expected u32", ""},
      {R"(["a"])", "invalid length 1, expected struct WithRest with 3 elements", ""},
      {R"([null,null,"a"])", "", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = base::read_json<WithRest>(c.text);
    if (*c.error != '\0') {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(base::to_value(r->rest), base::Json::parse(c.rest));
  }
}

TEST(RecordRest, WritesTheRestAfterTheNamedFieldsAndRoundTrips) {
  fixture::WithRest w;
  w.id = "a";
  w.token = "t";
  w.rest["base_url"] = "u";
  w.rest["a"] = base::Json::parse(R"({"k":[1]})");
  const std::string text = base::write_json(w);
  EXPECT_EQ(text, R"({"token":"t","id":"a","a":{"k":[1]},"base_url":"u"})");
  auto back = base::read_json<fixture::WithRest>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rest, w.rest);
  EXPECT_EQ(back->token, w.token);
  // An unnamed key may not be mistaken for a named one on the way back.
  w.rest.clear();
  w.rest["token2"] = 1;
  EXPECT_EQ(base::write_json(w), R"({"token":"t","id":"a","token2":1})");
}
