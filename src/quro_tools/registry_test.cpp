#include "quro_tools/registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace quro::tools {
namespace {

// A tool that states only what every tool must state, so the interface's
// defaults show through.
class RegistryTestTool final : public Tool {
 public:
  RegistryTestTool(std::string name, std::string description = "d")
      : name_(std::move(name)), description_(std::move(description)) {}

  std::string name() const override { return name_; }
  std::string description() const override { return description_; }
  base::Json input_schema() const override { return schema_; }
  bool is_concurrency_safe(const base::Json&) const override { return true; }
  base::Task<types::ToolResult> execute(base::Json) const override {
    co_return types::ToolResult::ok(name_);
  }
  types::ToolCategory category() const override { return types::ToolCategory::Info; }

  base::Json schema_ = {{"type", "object"}};

 private:
  std::string name_;
  std::string description_;
};

class RegistryTestDeferredTool final : public Tool {
 public:
  std::string name() const override { return "Later"; }
  std::string description() const override { return "loaded on demand"; }
  base::Json input_schema() const override { return base::Json::object(); }
  bool is_concurrency_safe(const base::Json&) const override { return false; }
  base::Task<types::ToolResult> execute(base::Json) const override {
    co_return types::ToolResult{};
  }
  types::ToolCategory category() const override { return types::ToolCategory::Mcp; }
  bool is_deferred() const override { return true; }
};

TEST(ToolRegistryTest, GetFindsTheFirstExactMatchInRegistrationOrder) {
  ToolRegistry registry;
  EXPECT_EQ(registry.get("Read"), nullptr);

  auto first = std::make_shared<RegistryTestTool>("Read", "first");
  auto second = std::make_shared<RegistryTestTool>("Read", "second");
  registry.register_tool(first);
  registry.register_tool(std::make_shared<RegistryTestTool>("Glob"));
  registry.register_tool(second);

  struct Case {
    const char* name;
    std::shared_ptr<Tool> want;
  };
  const Case cases[] = {
      {"Read", first}, {"read", nullptr}, {"Rea", nullptr}, {"Read ", nullptr}, {"", nullptr}};
  for (const auto& c : cases) {
    EXPECT_EQ(registry.get(c.name), c.want) << c.name;
  }
  // Both tools of the shared name stay listed.
  EXPECT_EQ(registry.tool_names(), (std::vector<std::string>{"Read", "Glob", "Read"}));
}

TEST(ToolRegistryTest, ToolDefsFollowRegistrationOrderAndAreSnapshots) {
  ToolRegistry registry;
  auto plain = std::make_shared<RegistryTestTool>("Plain", "a plain tool");
  registry.register_tool(plain);
  registry.register_tool(std::make_shared<RegistryTestDeferredTool>());

  auto defs = registry.to_tool_defs();
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0], (types::ToolDef{"Plain", "a plain tool", {{"type", "object"}}, false}));
  EXPECT_EQ(defs[1], (types::ToolDef{"Later", "loaded on demand", base::Json::object(), true}));

  // The schema is copied, and later registrations leave the list as it was.
  plain->schema_ = {{"type", "string"}};
  registry.register_tool(std::make_shared<RegistryTestTool>("Third"));
  EXPECT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].input_schema, (base::Json{{"type", "object"}}));
  EXPECT_EQ(registry.to_tool_defs()[0].input_schema, (base::Json{{"type", "string"}}));
}

TEST(ToolTest, DefaultsOfTheInterface) {
  RegistryTestTool tool("ToolSearch");
  const base::Json input = {{"query", "x"}};
  EXPECT_EQ(tool.max_result_size(), 50000u);
  EXPECT_FALSE(tool.is_deferred());
  EXPECT_EQ(tool.context_modifier_for(input), std::nullopt);
  EXPECT_EQ(tool.skill_hooks_for(input), std::nullopt);

  struct Case {
    base::Json input;
    const char* want;
  };
  const Case cases[] = {
      {{{"query", "x"}}, "ToolSearch: {\"query\":\"x\"}"},
      {nullptr, "ToolSearch: null"},
      // Members come out in sorted key order, without blanks.
      {{{"z", 1}, {"a", {1, 2}}}, "ToolSearch: {\"a\":[1,2],\"z\":1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(tool.describe(c.input), c.want);
}

TEST(ToolTypesTest, TextFormsOfCategoryAndEffort) {
  using types::Effort;
  using types::ToolCategory;
  EXPECT_EQ(types::to_string(ToolCategory::Info), "info");
  EXPECT_EQ(types::to_string(ToolCategory::Edit), "edit");
  EXPECT_EQ(types::to_string(ToolCategory::Exec), "exec");
  EXPECT_EQ(types::to_string(ToolCategory::Mcp), "mcp");
  EXPECT_EQ(types::effort_to_string(Effort::Low), "low");
  EXPECT_EQ(types::effort_to_string(Effort::Medium), "medium");
  EXPECT_EQ(types::effort_to_string(Effort::High), "high");
  EXPECT_EQ(types::effort_to_string(Effort::Max), "max");
  EXPECT_LT(Effort::High, Effort::Max);
}

}  // namespace
}  // namespace quro::tools
