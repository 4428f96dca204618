// A user skill reaching an agent: a conversation that enables a skill of
// the user's skills directory starts the scripted ACP agent, whose first
// prompt carries the skills index with that skill's entry, looked up in
// the server's skill listing, as the skills folder holds it when the
// conversation starts.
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

class SkillsAgent : public ChatFixture {
 protected:
  // The scripted agent "skill-agent", answering each prompt with one
  // chunk, registered as a custom agent whose id is left in `agent_id`.
  quroui::testkit::ScriptedAgent& answering_agent(std::string& agent_id) {
    auto& agent = script_agent(
        "skill-agent",
        {{"methods",
          {{"session/prompt",
            Json::array({{{"step", "chunks"}, {"count", 1}, {"text", "ok"}},
                         {{"step", "respond"}, {"result", {{"stopReason", "end_turn"}}}}})}}}});
    agent_id = add_custom_agent("skill-agent");
    return agent;
  }
};

TEST_F(SkillsAgent, FirstPromptCarriesTheEnabledUserSkillsIndexEntry) {
  fs::create_directories(data_ / "skills" / "pdf-tools");
  std::ofstream(data_ / "skills" / "pdf-tools" / "SKILL.md")
      << "---\nname: pdf-tools\ndescription: Split and merge PDF files\n---\nbody\n";
  start();
  std::string agent_id;
  auto& agent = answering_agent(agent_id);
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

  // Skills written and edited by hand while the server runs reach the next
  // conversation's first prompt.
  fs::create_directories(data_ / "skills" / "hand-made");
  std::ofstream(data_ / "skills" / "hand-made" / "SKILL.md")
      << "---\nname: hand-made\ndescription: Written in a shell\n---\nbody\n";
  std::ofstream(data_ / "skills" / "pdf-tools" / "SKILL.md")
      << "---\nname: pdf-tools\ndescription: Split PDF files only\n---\nbody\n";
  const std::string next = create_conversation({{"backend", "claude"},
                                                {"agent_id", agent_id},
                                                {"enabled_skills", {"pdf-tools", "hand-made"}}});
  ASSERT_FALSE(next.empty());
  sent = send_text(next, "again");
  ASSERT_EQ(sent.status, 202) << sent.body;
  completed = false;
  read_turn(ws, next, std::chrono::seconds(30), &completed);
  ASSERT_TRUE(completed) << server_->out();
  const auto texts = agent.prompt_texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[1].find("- **hand-made**: Written in a shell"), std::string::npos) << texts[1];
  EXPECT_NE(texts[1].find("- **pdf-tools**: Split PDF files only"), std::string::npos) << texts[1];
  EXPECT_EQ(texts[1].find("merge"), std::string::npos) << texts[1];
}

// A skill linked through a generation link (a dotfile manager's layout):
// switching the link, or moving the generation aside and making it again,
// reaches the next conversation's first prompt as it reaches the listing.
TEST_F(SkillsAgent, ALinkedSkillsNewGenerationReachesTheNextFirstPrompt) {
  const fs::path store = data_ / "dotfiles";
  const auto write_generation = [&store](const std::string& gen, const std::string& description) {
    fs::create_directories(store / gen / "pdf-tools");
    std::ofstream(store / gen / "pdf-tools" / "SKILL.md")
        << "---\nname: pdf-tools\ndescription: " << description << "\n---\nbody\n";
  };
  write_generation("gen1", "First generation");
  write_generation("gen2", "Second generation");
  fs::create_directory_symlink("gen1", store / "current");
  fs::create_directories(data_ / "skills");
  fs::create_directory_symlink(store / "current" / "pdf-tools", data_ / "skills" / "pdf-tools");
  start();
  std::string agent_id;
  auto& agent = answering_agent(agent_id);
  ASSERT_FALSE(agent_id.empty());
  auto ws = listen();
  // The first prompt of a new conversation enabling the skill.
  const auto first_prompt = [&]() -> std::string {
    const std::string id = create_conversation(
        {{"backend", "claude"}, {"agent_id", agent_id}, {"enabled_skills", {"pdf-tools"}}});
    if (id.empty()) return "no conversation";
    const auto sent = send_text(id, "hello");
    if (sent.status != 202) return sent.body;
    bool completed = false;
    read_turn(ws, id, std::chrono::seconds(30), &completed);
    if (!completed) return "no turn: " + server_->out();
    const auto texts = agent.prompt_texts();
    return texts.empty() ? "no prompt" : texts.back();
  };
  const auto listed_description = [&]() -> std::string {
    for (const auto& item : success_data(call("GET", "/api/skills"), true)) {
      if (item.value("name", "") == "pdf-tools") return item.value("description", "");
    }
    return "not listed";
  };

  std::string text = first_prompt();
  EXPECT_NE(text.find("- **pdf-tools**: First generation"), std::string::npos) << text;

  // `ln -sfn gen2 current`: a new link renamed over the old one.
  fs::create_directory_symlink("gen2", store / ".current.new");
  fs::rename(store / ".current.new", store / "current");
  EXPECT_EQ(listed_description(), "Second generation");
  text = first_prompt();
  EXPECT_NE(text.find("- **pdf-tools**: Second generation"), std::string::npos) << text;

  fs::rename(store / "gen2", store / "gen2.old");
  write_generation("gen2", "Second generation, rebuilt");
  EXPECT_EQ(listed_description(), "Second generation, rebuilt");
  text = first_prompt();
  EXPECT_NE(text.find("- **pdf-tools**: Second generation, rebuilt"), std::string::npos) << text;
}

}  // namespace skills_agent_e2e
}  // namespace e2e
