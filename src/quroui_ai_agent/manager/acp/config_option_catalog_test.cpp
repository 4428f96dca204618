#include "quroui_ai_agent/manager/acp/config_option_catalog.h"

#include <gtest/gtest.h>

#include "base/record.h"
#include "quroui_ai_agent/manager/acp/session_test_support.h"

namespace quroui::ai_agent {
namespace {

using base::Json;
using session_testing::options_from_json;
using session_testing::select_option;

std::vector<std::string> option_ids_of(const std::vector<acp::SessionConfigOption>& options) {
  std::vector<std::string> out;
  for (const auto& o : options) out.push_back(o.id + "=" + o.current_value_text().value_or("?"));
  return out;
}

TEST(MergeConfigOptions, ReplacesInPlaceAndAppends) {
  auto a = select_option("a", std::nullopt, "1", {"1"});
  auto b = select_option("b", std::nullopt, "1", {"1", "2"});
  auto b2 = select_option("b", std::nullopt, "2", {"1", "2"});
  auto c = select_option("c", std::nullopt, "1", {"1"});

  EXPECT_EQ(option_ids_of(merge_config_options(std::nullopt, {b2, c})),
            (std::vector<std::string>{"b=2", "c=1"}));
  EXPECT_EQ(option_ids_of(merge_config_options(std::vector{a, b}, {b2, c})),
            (std::vector<std::string>{"a=1", "b=2", "c=1"}));
  // Only the first of two same-id options is replaced.
  EXPECT_EQ(option_ids_of(merge_config_options(std::vector{b, a, b}, {b2})),
            (std::vector<std::string>{"b=2", "a=1", "b=1"}));
}

TEST(SnakeToCamel, Table) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"current_value", "currentValue"},
      {"thought_level", "thoughtLevel"},
      {"a__b", "aB"},                                 // a run of underscores acts as one
      {"_meta", "Meta"},                              // a leading underscore capitalises
      {"trailing_", "trailing"},                      // a trailing one disappears
      {"x_\xC3\xA9t\xC3\xA9", "x\xC3\x89t\xC3\xA9"},  // x_été -> xÉté
      {"stra_\xC3\x9F"
       "e",
       "straSSe"},      // ß upper-cases to two letters
      {"a_1b", "a1b"},  // a digit has no case
      {"a_\xFF"
       "b",
       "a\xFF"
       "b"},  // a stray byte is copied as it is
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(snake_to_camel(c.in), c.out) << c.in;
}

TEST(KeysToCamelCase, ConvertsDeeplyButLeavesMetaAlone) {
  Json in = Json::parse(R"({
    "current_value": "x",
    "options": [{"group_name": 1}],
    "_meta": {"keep_me": {"inner_key": 1}},
    "plain": "snake_value"
  })");
  Json want = Json::parse(R"({
    "currentValue": "x",
    "options": [{"groupName": 1}],
    "_meta": {"keep_me": {"inner_key": 1}},
    "plain": "snake_value"
  })");
  EXPECT_EQ(keys_to_camel_case(in), want);
  // "a_b" sorts after "aB": the converted "a_b" wins.
  EXPECT_EQ(keys_to_camel_case(Json::parse(R"({"aB": 1, "a_b": 2})")), Json::parse(R"({"aB": 2})"));
}

constexpr std::string_view kCamelOptions =
    R"([{"id":"effort","name":"Effort","category":"thought_level","type":"select",
         "currentValue":"low","options":[{"value":"low","name":"Low"},{"value":"high","name":"High"}]}])";
constexpr std::string_view kSnakeOptions =
    R"([{"id":"effort","name":"Effort","category":"thought_level","type":"select",
         "current_value":"low","options":[{"value":"low","name":"Low"},{"value":"high","name":"High"}]}])";

TEST(DecodeConfigOptions, CamelDirectSnakeThroughRetryObjectsNever) {
  auto camel = decode_config_options(Json::parse(kCamelOptions));
  ASSERT_TRUE(camel);
  auto snake = decode_config_options(Json::parse(kSnakeOptions));
  ASSERT_TRUE(snake);
  EXPECT_EQ(*camel, *snake);
  EXPECT_EQ(snake->front().current_value_text(), "low");

  EXPECT_FALSE(decode_config_options(Json::parse(R"({"configOptions": []})")));
  // One unreadable element fails the whole list.
  Json mixed = Json::parse(kCamelOptions);
  mixed.push_back(Json::parse(R"({"id": 3})"));
  EXPECT_FALSE(decode_config_options(mixed));
}

TEST(ExtractConfigOptionsFromValue, Table) {
  const Json list = Json::parse(kCamelOptions);
  struct Case {
    const char* name;
    Json value;
    bool found;
  };
  const Case cases[] = {
      {"bare list", list, true},
      {"configOptions member", Json{{"configOptions", list}}, true},
      {"config_options member", Json{{"config_options", Json::parse(kSnakeOptions)}}, true},
      {"config_options tried first", Json{{"config_options", 3}, {"configOptions", list}}, false},
      {"no member", Json{{"options", list}}, false},
      {"a string", Json("x"), false},
  };
  for (const auto& c : cases) {
    auto got = extract_config_options_from_value(c.value);
    EXPECT_EQ(got.has_value(), c.found) << c.name;
    if (got) {
      EXPECT_EQ(got->front().id, "effort") << c.name;
    }
  }
}

TEST(MergeConfigOptionValues, KeepsTheShapeOfTheIncomingValue) {
  const Json existing = Json{{"configOptions", Json::parse(R"([
      {"id":"a","name":"A","type":"select","currentValue":"1","options":[]},
      {"id":"effort","name":"E","type":"select","currentValue":"high","options":[]}])")}};
  const Json incoming_list = Json::parse(kCamelOptions);

  auto bare = merge_config_option_values(existing, incoming_list);
  ASSERT_TRUE(bare && bare->is_array());
  ASSERT_EQ(bare->size(), 2u);
  EXPECT_EQ((*bare)[0]["id"], "a");
  EXPECT_EQ((*bare)[1]["currentValue"], "low");  // replaced in place

  Json incoming_object = Json{{"configOptions", incoming_list}, {"other", 1}};
  auto object = merge_config_option_values(existing, incoming_object);
  ASSERT_TRUE(object && object->is_object());
  EXPECT_EQ((*object)["other"], 1);
  EXPECT_EQ((*object)["configOptions"].size(), 2u);

  EXPECT_FALSE(merge_config_option_values(existing, Json{{"nothing", 1}}));
  // Without an existing value the incoming options stand alone.
  auto alone = merge_config_option_values(std::nullopt, incoming_list);
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->size(), 1u);
}

TEST(DeriveFromConfigOptions, ModesAndModels) {
  // An empty current value takes the first offered value; without a mode
  // category the id "modes" is used.
  auto modes =
      derive_modes_from_config_options({select_option("modes", std::nullopt, "", {"ask", "code"})});
  ASSERT_TRUE(modes);
  EXPECT_EQ(modes->current_mode_id, "ask");
  ASSERT_EQ(modes->available_modes.items.size(), 2u);
  EXPECT_EQ(modes->available_modes.items[1].id, "code");

  // Category model beats an earlier category-less "model".
  auto both = std::vector{select_option("model", std::nullopt, "m1", {"m1"}),
                          select_option("llm", "model", "m2", {"m2", "m3"})};
  auto models = derive_models_from_config_options(both);
  ASSERT_TRUE(models);
  EXPECT_EQ(models->current_model_id, "m2");
  EXPECT_EQ(models->available_models.items.size(), 2u);
  auto fallback = derive_models_from_config_options({both[0]});
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->current_model_id, "m1");

  EXPECT_FALSE(derive_modes_from_config_options({select_option("mode", "mode", "x", {})}));
  EXPECT_FALSE(
      derive_modes_from_config_options({select_option("effort", "thought_level", "x", {"x"})}));
}

TEST(DeriveFromConfigOptions, GroupedSelectIsFlattened) {
  auto options =
      options_from_json(R"([{"id":"model","name":"Model","type":"select","currentValue":"b",
      "options":[{"group":"g1","name":"G1","options":[{"value":"a","name":"A"}]},
                 {"group":"g2","name":"G2","options":[{"value":"b","name":"B"},{"value":"c","name":"C"}]}]}])");
  auto models = derive_models_from_config_options(options);
  ASSERT_TRUE(models);
  std::vector<std::string> ids;
  for (const auto& m : models->available_models.items) ids.push_back(m.model_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(EnrichHandshake, DerivesModesAndModelsKeepsTheRest) {
  api_types::AgentHandshake handshake;
  handshake.auth_methods = Json::array({Json{{"id", "x"}}});
  handshake.available_models = Json("stale");
  handshake.config_options = base::to_value(std::vector{
      select_option("mode", "mode", "plan", {"plan", "code"}),
      select_option("model", "model", "m2", {"m1", "m2"}),
  });

  auto enriched = enrich_handshake_with_config_option_catalog(handshake);
  EXPECT_EQ(enriched.auth_methods, handshake.auth_methods);
  EXPECT_EQ(enriched.config_options, handshake.config_options);
  ASSERT_TRUE(enriched.available_modes);
  EXPECT_EQ((*enriched.available_modes)["current_mode_id"], "plan");
  EXPECT_EQ((*enriched.available_modes)["available_modes"][1]["id"], "code");
  ASSERT_TRUE(enriched.available_models);
  EXPECT_EQ(*enriched.available_models, Json::parse(R"({
      "current_model_id": "m2", "current_model_label": "m2",
      "available_models": [{"id": "m1", "label": "m1"}, {"id": "m2", "label": "m2"}]})"));

  // Options without mode or model leave both members as they were.
  handshake.config_options =
      base::to_value(std::vector{select_option("effort", "thought_level", "x", {"x"})});
  auto unchanged = enrich_handshake_with_config_option_catalog(handshake);
  EXPECT_EQ(unchanged, handshake);
}

TEST(ModelInfoPayload, LabelFallsBackToTheCurrentId) {
  acp::SessionModelState state = session_testing::model_state("gone", {"a"});
  state.available_models.items[0].name = "Model A";
  auto payload = model_info_payload(state);
  EXPECT_EQ(payload.current_model_label, "gone");
  ASSERT_EQ(payload.available_models.size(), 1u);
  EXPECT_EQ(payload.available_models[0].label, "Model A");
  state.current_model_id = "a";
  EXPECT_EQ(model_info_payload(state).current_model_label, "Model A");
}

}  // namespace
}  // namespace quroui::ai_agent
