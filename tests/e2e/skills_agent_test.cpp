// A user skill reaching an agent: a conversation that enables a skill of
// the user's skills directory starts the scripted ACP agent, whose first
// prompt carries the skills index with that skill's entry, looked up in
// the server's skill listing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "chat_fixture.h"

namespace e2e {
namespace skills_agent_e2e {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class SkillsAgent : public ChatFixture {};

TEST_F(SkillsAgent, FirstPromptCarriesTheEnabledUserSkillsIndexEntry) {
  fs::create_directories(data_ / "skills" / "pdf-tools");
  std::ofstream(data_ / "skills" / "pdf-tools" / "SKILL.md")
      << "---\nname: pdf-tools\ndescription: Split and merge PDF files\n---\nbody\n";
  start();
  auto& agent = script_agent(
      "skill-agent",
      {{"methods",
        {{"session/prompt",
          Json::array({{{"step", "chunks"}, {"count", 1}, {"text", "ok"}},
                       {{"step", "respond"}, {"result", {{"stopReason", "end_turn"}}}}})}}}});
  const std::string agent_id = add_custom_agent("skill-agent");
  ASSERT_FALSE(agent_id.empty());
  const std::string id = create_conversation(
      {{"backend", "claude"}, {"agent_id", agent_id}, {"enabled_skills", {"pdf-tools"}}});
  ASSERT_FALSE(id.empty());
  auto ws = listen();
  auto sent = send_text(id, "hello");
  ASSERT_EQ(sent.status, 202) << sent.body;
  bool completed = false;
  read_turn(ws, id, std::chrono::seconds(30), &completed);
  ASSERT_TRUE(completed) << server_->out();
  const auto prompts = agent.received("session/prompt");
  ASSERT_FALSE(prompts.empty());
  const std::string text = prompts.at(0).at("params").at("prompt").at(0).value("text", "");
  EXPECT_NE(text.find("## Available Skills"), std::string::npos) << text;
  EXPECT_NE(text.find("- **pdf-tools**: Split and merge PDF files"), std::string::npos) << text;
  EXPECT_NE(text.find("hello"), std::string::npos) << text;
}

}  // namespace skills_agent_e2e
}  // namespace e2e
