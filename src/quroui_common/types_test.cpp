#include "quroui_common/types.h"

#include <gtest/gtest.h>

#include "quroui_common/hooks.h"
#include "quroui_common/pagination.h"

namespace quroui::common {
namespace {

TEST(ProviderWithModel, WritesNullForNoUseModelAndReadsItBack) {
  ProviderWithModel p{"prov", "gpt", std::nullopt};
  std::string text = base::write_json(p);
  EXPECT_EQ(text, R"({"provider_id":"prov","model":"gpt","use_model":null})");
  auto back = base::read_json<ProviderWithModel>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
}

TEST(ProviderWithModel, ReadFailuresAndExtras) {
  auto missing = base::read_json<ProviderWithModel>(R"({"provider_id":"p"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `model`");
  auto extra = base::read_json<ProviderWithModel>(R"({"provider_id":"p","model":"m","x":1})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->model, "m");
  auto array = base::read_json<ProviderWithModel>(R"(["p"])");
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().message,
            "invalid length 1, expected struct ProviderWithModel with 3 elements");
}

TEST(Confirmation, WritesAllSevenKeysWithNulls) {
  Confirmation c;
  c.id = "c1";
  c.call_id = "t1";
  c.description = "Run it?";
  EXPECT_EQ(base::write_json(c),
            R"({"id":"c1","call_id":"t1","title":null,"action":null,"description":"Run it?",)"
            R"("command_type":null,"options":[]})");
  c.options.push_back(
      ConfirmationOption{"Allow", base::Json::parse(R"({"b":1,"a":[true]})"),
                         std::map<std::string, std::string>{{"z", "1"}, {"a", "2"}}});
  c.options.push_back(ConfirmationOption{"Deny", "deny", std::nullopt});
  EXPECT_EQ(base::write_json(c.options),
            R"([{"label":"Allow","value":{"a":[true],"b":1},"params":{"a":"2","z":"1"}},)"
            R"({"label":"Deny","value":"deny","params":null}])");
  // The in-memory value has the same keys and nulls.
  base::Json v = base::to_value(c);
  EXPECT_TRUE(v["title"].is_null());
  EXPECT_EQ(v["options"][1]["params"], nullptr);
}

TEST(PaginatedResult, WritesItsThreeKeys) {
  PaginatedResult<ProviderWithModel> page{{{"p", "m", "u"}}, 7, true};
  EXPECT_EQ(
      base::write_json(page),
      R"({"items":[{"provider_id":"p","model":"m","use_model":"u"}],"total":7,"has_more":true})");
}

struct CountingHook : OnConversationDelete {
  base::Task<void> on_conversation_deleted(std::string) override { co_return; }
};

TEST(ConversationDeleteHooks, KeepsRegistrationOrder) {
  ConversationDeleteHooks hooks;
  auto a = std::make_shared<CountingHook>();
  auto b = std::make_shared<CountingHook>();
  hooks.add(a);
  hooks.add(b);
  auto list = hooks.snapshot();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], a);
  EXPECT_EQ(list[1], b);
}

}  // namespace
}  // namespace quroui::common
