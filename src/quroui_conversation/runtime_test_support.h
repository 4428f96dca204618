// Test helpers for the turn-path writers of the conversation service: a
// conversation repository that passes every call to a real one (tests
// override the calls they want to fail or to interfere with), and a fixture
// with a migrated database, a recording event bus, a shared runtime state
// and a service over them. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/testing.h"
#include "quroui_conversation/create_steps_test_support.h"
#include "quroui_conversation/service.h"
#include "quroui_db/repository/acp_session_repository.h"
#include "quroui_db/repository/agent_metadata_repository.h"
#include "quroui_db/repository/conversation_repository.h"
#include "quroui_realtime/recording_broadcaster.h"

namespace quroui::conversation::runtime_test_support {

// Every operation goes to `inner`; override one to change it.
class ForwardingConversationTx : public db::ConversationTx {
 public:
  explicit ForwardingConversationTx(db::ConversationTx& inner) : inner_(inner) {}

  Result<std::optional<ConversationRow>> get(const std::string& id) override {
    return inner_.get(id);
  }
  Result<void> create(const ConversationRow& row) override { return inner_.create(row); }
  Result<void> update(const std::string& id, const db::ConversationRowUpdate& update) override {
    return inner_.update(id, update);
  }
  Result<bool> update_extra_if_unchanged(const std::string& id, const std::string& expected_extra,
                                         const std::string& new_extra) override {
    return inner_.update_extra_if_unchanged(id, expected_extra, new_extra);
  }
  Result<void> remove(const std::string& id) override { return inner_.remove(id); }
  Result<std::optional<MessageRow>> get_message(const std::string& conversation_id,
                                                const std::string& id) override {
    return inner_.get_message(conversation_id, id);
  }
  Result<std::optional<MessageRow>> get_message_by_msg_id(const std::string& conversation_id,
                                                          const std::string& msg_id,
                                                          const std::string& type) override {
    return inner_.get_message_by_msg_id(conversation_id, msg_id, type);
  }
  Result<void> insert_message(const MessageRow& row) override { return inner_.insert_message(row); }
  Result<void> update_message(const std::string& id, const db::MessageRowUpdate& update) override {
    return inner_.update_message(id, update);
  }
  Result<void> update_conversation_message(const std::string& conversation_id,
                                           const std::string& id,
                                           const db::MessageRowUpdate& update) override {
    return inner_.update_conversation_message(conversation_id, id, update);
  }
  Result<bool> clear_history(const std::string& conversation_id, std::int64_t batch) override {
    return inner_.clear_history(conversation_id, batch);
  }
  Result<bool> delete_acp_session(const std::string& conversation_id) override {
    return inner_.delete_acp_session(conversation_id);
  }
  Result<db::models::AcpSessionRow> create_acp_session(
      const db::AcpSessionRowInput& input) override {
    return inner_.create_acp_session(input);
  }
  Result<bool> save_acp_runtime_state(const std::string& conversation_id,
                                      const db::PersistedSessionStateUpdate& update) override {
    return inner_.save_acp_runtime_state(conversation_id, update);
  }
  Result<std::optional<SnapshotRow>> get_assistant_snapshot(
      const std::string& conversation_id) override {
    return inner_.get_assistant_snapshot(conversation_id);
  }
  Result<std::optional<SnapshotRow>> upsert_assistant_snapshot(
      const db::models::ConversationAssistantSnapshotFields& input) override {
    return inner_.upsert_assistant_snapshot(input);
  }
  Result<std::optional<db::models::AssistantDefinitionRow>> get_assistant_definition_by_key(
      const std::string& assistant_key) override {
    return inner_.get_assistant_definition_by_key(assistant_key);
  }
  Result<std::optional<db::models::AssistantPreferenceRow>> get_assistant_preference(
      const std::string& definition_id) override {
    return inner_.get_assistant_preference(definition_id);
  }
  Result<db::models::AssistantPreferenceRow> upsert_assistant_preference(
      const db::models::AssistantPreferenceFields& input) override {
    return inner_.upsert_assistant_preference(input);
  }

 private:
  db::ConversationTx& inner_;
};

// Every call goes to `inner`; override a call to change it.
class ForwardingConversationRepository : public db::IConversationRepository {
 public:
  explicit ForwardingConversationRepository(std::shared_ptr<db::IConversationRepository> inner)
      : inner_(std::move(inner)) {}

  Result<std::optional<ConversationRow>> get(std::string id) override {
    return inner_->get(std::move(id));
  }
  Result<void> create(ConversationRow row) override { return inner_->create(std::move(row)); }
  Result<void> update(std::string id, db::ConversationRowUpdate update) override {
    return inner_->update(std::move(id), std::move(update));
  }
  Result<void> remove(std::string id) override { return inner_->remove(std::move(id)); }
  Result<bool> remove_in_steps(std::string id, std::int64_t batch) override {
    return inner_->remove_in_steps(std::move(id), batch);
  }
  Result<std::int64_t> purge_removed_rows(std::string conversation_id,
                                          std::int64_t batch) override {
    return inner_->purge_removed_rows(std::move(conversation_id), batch);
  }
  Result<std::vector<std::string>> list_removed_with_rows() override {
    return inner_->list_removed_with_rows();
  }
  Result<common::PaginatedResult<ConversationRow>> list_paginated(
      std::string user_id, db::ConversationFilters filters) override {
    return inner_->list_paginated(std::move(user_id), std::move(filters));
  }
  Result<std::optional<ConversationRow>> find_by_source_and_chat(std::string user_id,
                                                                 std::string source,
                                                                 std::string channel_chat_id,
                                                                 std::string type) override {
    return inner_->find_by_source_and_chat(std::move(user_id), std::move(source),
                                           std::move(channel_chat_id), std::move(type));
  }
  Result<std::vector<ConversationRow>> list_by_cron_job(std::string user_id,
                                                        std::string cron_job_id) override {
    return inner_->list_by_cron_job(std::move(user_id), std::move(cron_job_id));
  }
  Result<std::vector<ConversationRow>> list_associated(std::string user_id,
                                                       std::string conversation_id) override {
    return inner_->list_associated(std::move(user_id), std::move(conversation_id));
  }
  Result<bool> has_workspace(std::string workspace) override {
    return inner_->has_workspace(std::move(workspace));
  }
  Result<std::optional<SnapshotRow>> get_assistant_snapshot(std::string conversation_id) override {
    return inner_->get_assistant_snapshot(std::move(conversation_id));
  }
  Result<std::optional<SnapshotRow>> upsert_assistant_snapshot(
      db::ConversationAssistantSnapshotInput input) override {
    return inner_->upsert_assistant_snapshot(std::move(input));
  }
  Result<bool> delete_assistant_snapshot(std::string conversation_id) override {
    return inner_->delete_assistant_snapshot(std::move(conversation_id));
  }
  Result<common::PaginatedResult<MessageRow>> get_messages(std::string conversation_id,
                                                           std::uint32_t page,
                                                           std::uint32_t page_size,
                                                           bool descending) override {
    return inner_->get_messages(std::move(conversation_id), page, page_size, descending);
  }
  Result<std::optional<MessageRow>> get_message(std::string conversation_id,
                                                std::string id) override {
    return inner_->get_message(std::move(conversation_id), std::move(id));
  }
  Result<void> insert_message(MessageRow row) override {
    return inner_->insert_message(std::move(row));
  }
  Result<void> update_message(std::string id, db::MessageRowUpdate update) override {
    return inner_->update_message(std::move(id), std::move(update));
  }
  Result<void> update_conversation_message(std::string conversation_id, std::string id,
                                           db::MessageRowUpdate update) override {
    return inner_->update_conversation_message(std::move(conversation_id), std::move(id),
                                               std::move(update));
  }
  Result<void> delete_messages_by_conversation(std::string conversation_id) override {
    return inner_->delete_messages_by_conversation(std::move(conversation_id));
  }
  Result<std::optional<MessageRow>> get_message_by_msg_id(std::string conversation_id,
                                                          std::string msg_id,
                                                          std::string type) override {
    return inner_->get_message_by_msg_id(std::move(conversation_id), std::move(msg_id),
                                         std::move(type));
  }
  Result<std::vector<MessageRow>> list_stale_runtime_messages() override {
    return inner_->list_stale_runtime_messages();
  }
  Result<common::PaginatedResult<db::MessageSearchRow>> search_messages(
      std::string user_id, std::string query, std::uint32_t page,
      std::uint32_t page_size) override {
    return inner_->search_messages(std::move(user_id), std::move(query), page, page_size);
  }
  Result<std::vector<ArtifactRow>> list_artifacts(std::string conversation_id) override {
    return inner_->list_artifacts(std::move(conversation_id));
  }
  Result<std::optional<ArtifactRow>> get_artifact(std::string conversation_id,
                                                  std::string id) override {
    return inner_->get_artifact(std::move(conversation_id), std::move(id));
  }
  Result<ArtifactRow> upsert_artifact(ArtifactRow row) override {
    return inner_->upsert_artifact(std::move(row));
  }
  Result<std::optional<ArtifactRow>> update_artifact_status(std::string conversation_id,
                                                            std::string id, std::string status,
                                                            std::int64_t updated_at) override {
    return inner_->update_artifact_status(std::move(conversation_id), std::move(id),
                                          std::move(status), updated_at);
  }
  Result<std::vector<ArtifactRow>> mark_skill_suggest_artifacts_saved(
      std::string cron_job_id, std::int64_t updated_at) override {
    return inner_->mark_skill_suggest_artifacts_saved(std::move(cron_job_id), updated_at);
  }
  Result<void> delete_artifacts_by_conversation(std::string conversation_id) override {
    return inner_->delete_artifacts_by_conversation(std::move(conversation_id));
  }
  Result<std::vector<MessageRow>> list_legacy_cron_trigger_messages(
      std::string conversation_id) override {
    return inner_->list_legacy_cron_trigger_messages(std::move(conversation_id));
  }
  Result<void> write_transaction(std::function<bool(db::ConversationTx&)> body) override {
    return inner_->write_transaction(std::move(body));
  }

 protected:
  const std::shared_ptr<db::IConversationRepository>& inner() const { return inner_; }

 private:
  std::shared_ptr<db::IConversationRepository> inner_;
};

// A migrated database with the users "u1" and "u2", a recording bus, one shared
// runtime state and a service over them. The service's conversation
// repository forwards to sqlite_repo() unless a test installs its own with
// use_repo() before calling service().
class RuntimeServiceTest : public create_test_support::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    sqlite_repo_ = std::make_shared<db::SqliteConversationRepository>(*db_);
    repo_ = std::make_shared<ForwardingConversationRepository>(sqlite_repo_);
    seed_users();
  }

  const std::shared_ptr<db::SqliteConversationRepository>& sqlite_repo() const {
    return sqlite_repo_;
  }
  void use_repo(std::shared_ptr<db::IConversationRepository> repo) { repo_ = std::move(repo); }

  ConversationService service() const {
    ConversationService service(dir() / "workspaces", bus_, nullptr, nullptr, repo_,
                                std::make_shared<db::SqliteAgentMetadataRepository>(*db_),
                                std::make_shared<db::SqliteAcpSessionRepository>(*db_));
    service.with_runtime_state(runtime_);
    return service;
  }

  // A conversation of "u1" with the given status.
  void seed_conversation(const std::string& id, const std::string& status = "running") {
    exec(
        "INSERT INTO conversations (id, user_id, name, type, extra, status, created_at, "
        "updated_at) VALUES (?, 'u1', 'Chat', 'acp', '{}', ?, 1, 1)",
        id, status);
  }

  std::shared_ptr<realtime::RecordingBroadcaster> bus_ =
      std::make_shared<realtime::RecordingBroadcaster>();
  std::shared_ptr<ConversationRuntimeStateService> runtime_ =
      std::make_shared<ConversationRuntimeStateService>();
  base::testing::LogCapture logs_;

 private:
  std::shared_ptr<db::SqliteConversationRepository> sqlite_repo_;
  std::shared_ptr<db::IConversationRepository> repo_;
};

}  // namespace quroui::conversation::runtime_test_support
