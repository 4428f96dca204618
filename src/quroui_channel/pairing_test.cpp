#include "quroui_channel/pairing.h"

#include <gtest/gtest.h>

#include <deque>

#include "quroui_channel/channel_test_support.h"
#include "quroui_channel/session.h"

namespace quroui::channel {
namespace {

using testing::ChannelTest;

class PairingTest : public ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    pairing = std::make_shared<PairingService>(
        repo, bus, [this] { return now; },
        [this]() -> std::expected<std::uint32_t, std::string> {
          if (draws.empty()) return std::unexpected(std::string("source exhausted"));
          auto v = draws.front();
          draws.pop_front();
          return v;
        });
  }
  std::string code_status(const std::string& code) const {
    return one<std::string>("SELECT status FROM assistant_pairing_codes WHERE code = '" + code +
                            "'")
        .value_or("<none>");
  }

  std::int64_t now = 1'000'000;
  std::deque<std::uint32_t> draws;
  std::shared_ptr<PairingService> pairing;
};

TEST_F(PairingTest, CodesAreSixDigitsPaddedWithZeros) {
  EXPECT_EQ(format_pairing_code(42), "000042");
  EXPECT_EQ(format_pairing_code(4'294'967'295U), "967295");
  EXPECT_EQ(format_pairing_code(1'000'000), "000000");
  auto drawn = generate_pairing_code();
  ASSERT_TRUE(drawn);
  EXPECT_EQ(drawn->size(), 6u);
  EXPECT_EQ(drawn->find_first_not_of("0123456789"), std::string::npos);
}

TEST_F(PairingTest, ValidUpToTheMillisecondBeforeExpiry) {
  struct Case {
    std::int64_t after_ms;
    const char* error;  // empty: approved
    const char* status;
  };
  const Case cases[] = {{599'999, "", "approved"},
                        {600'000, "Pairing code expired: ", "expired"},
                        {600'001, "Pairing code expired: ", "expired"}};
  std::uint32_t next = 100'001;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after_ms);
    now = 1'000'000;
    draws.push_back(next);
    const std::string user = "u" + std::to_string(next);
    ++next;
    auto code = run(pairing->request_pairing(user, "telegram", std::nullopt));
    ASSERT_TRUE(code) << code.error().message();
    now += c.after_ms;
    auto approved = run(pairing->approve_pairing(*code));
    if (*c.error == '\0') {
      EXPECT_TRUE(approved) << approved.error().message();
    } else {
      ASSERT_FALSE(approved);
      EXPECT_EQ(approved.error().message(), c.error + *code);
    }
    EXPECT_EQ(code_status(*code), c.status);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_users"), 1);
}

TEST_F(PairingTest, NewRequestExpiresTheSendersOlderCodeOnThatPlatformOnly) {
  draws = {111'111, 222'222, 333'333};
  ASSERT_TRUE(run(pairing->request_pairing("u1", "telegram", "Ann")));
  ASSERT_TRUE(run(pairing->request_pairing("u1", "lark", std::nullopt)));
  ASSERT_TRUE(run(pairing->request_pairing("u1", "telegram", "Ann")));
  EXPECT_EQ(code_status("111111"), "expired");
  EXPECT_EQ(code_status("222222"), "pending");
  EXPECT_EQ(code_status("333333"), "pending");
  // The event leaves out an absent display name.
  auto events = bus->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, kPairingRequestedEvent);
  EXPECT_EQ(events[0].data.at("display_name"), "Ann");
  EXPECT_FALSE(events[1].data.contains("display_name"));
  EXPECT_EQ(events[1].data.at("expires_at"), 1'600'000);
}

TEST_F(PairingTest, CollidingCodeIsDrawnAgain) {
  exec(
      "INSERT INTO assistant_pairing_codes VALUES ('123456', 'x', 'telegram', NULL, 0, 1, "
      "'approved')");
  draws = {123'456, 654'321};
  auto code = run(pairing->request_pairing("u1", "telegram", std::nullopt));
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, "654321");
  // Every draw colliding: the conflict is reported once the redraws are spent.
  draws.assign(kPairingCodeRedraws + 1, 123'456);
  auto failed = run(pairing->request_pairing("u2", "telegram", std::nullopt));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Duplicate record: Pairing code '123456' already exists");
  auto no_source = run(pairing->request_pairing("u2", "telegram", std::nullopt));
  ASSERT_FALSE(no_source);
  EXPECT_EQ(no_source.error().message(),
            "Invalid plugin configuration: RNG failure: source exhausted");
}

TEST_F(PairingTest, FailingWriteChangesNothing) {
  draws = {111'111};
  ASSERT_TRUE(run(pairing->request_pairing("u1", "telegram", std::nullopt)));
  // Approval: the code's update fails after the user insert; neither stays.
  exec(
      "CREATE TRIGGER refuse_approval BEFORE UPDATE ON assistant_pairing_codes "
      "WHEN NEW.status = 'approved' BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  auto approved = run(pairing->approve_pairing("111111"));
  ASSERT_FALSE(approved);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_users"), 0);
  EXPECT_EQ(code_status("111111"), "pending");
  EXPECT_EQ(bus->events().size(), 1u);  // the request's event alone
  // Request: the insert fails after the older code was expired; it stays
  // pending.
  exec(
      "CREATE TRIGGER refuse_codes BEFORE INSERT ON assistant_pairing_codes "
      "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  draws = {222'222};
  auto requested = run(pairing->request_pairing("u1", "telegram", std::nullopt));
  ASSERT_FALSE(requested);
  EXPECT_EQ(code_status("111111"), "pending");
  EXPECT_EQ(code_status("222222"), "<none>");
  // Session reset: the insert fails after the delete; the old session stays.
  exec("DROP TRIGGER refuse_approval");
  ASSERT_TRUE(run(pairing->approve_pairing("111111")));
  auto user_id = one<std::string>("SELECT id FROM assistant_users");
  ASSERT_TRUE(user_id);
  SessionManager sessions(repo, [this] { return now; });
  auto first = run(sessions.get_or_create_session(*user_id, "chat", "acp", std::nullopt));
  ASSERT_TRUE(first);
  exec(
      "CREATE TRIGGER refuse_sessions BEFORE INSERT ON assistant_sessions "
      "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  auto reset = run(sessions.reset_session(*user_id, "chat", "gemini", std::nullopt));
  ASSERT_FALSE(reset);
  EXPECT_EQ(one<std::string>("SELECT id FROM assistant_sessions"), first->id);
}

TEST_F(PairingTest, ApproveRejectAndPendingList) {
  draws = {111'111, 222'222, 333'333};
  ASSERT_TRUE(run(pairing->request_pairing("u1", "telegram", std::nullopt)));
  ASSERT_TRUE(run(pairing->request_pairing("u2", "telegram", "Bo")));
  now += 1;
  ASSERT_TRUE(run(pairing->request_pairing("u3", "lark", std::nullopt)));

  struct Case {
    bool approve;
    const char* code;
    const char* error;
  };
  const Case cases[] = {{true, "999999", "Pairing code not found: 999999"},
                        {true, "111111", ""},
                        {true, "111111", "Pairing code already processed: 111111"},
                        {false, "111111", "Pairing code already processed: 111111"},
                        {false, "222222", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto r = run(c.approve ? pairing->approve_pairing(c.code) : pairing->reject_pairing(c.code));
    if (*c.error == '\0') {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  auto authorized = bus->events().back();
  EXPECT_EQ(authorized.name, kUserAuthorizedEvent);
  EXPECT_FALSE(authorized.data.contains("display_name"));
  auto user = run(pairing->is_user_authorized("u1", "telegram"));
  ASSERT_TRUE(user && *user);
  EXPECT_EQ(authorized.data.at("id"), (*user)->id);
  EXPECT_FALSE((*user)->last_active);
  // u3's code stays listed until it expires, then drops out while its row
  // still says pending.
  auto pending = run(pairing->get_pending_pairings());
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].code, "333333");
  now = (*pending)[0].expires_at;
  pending = run(pairing->get_pending_pairings());
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->empty());
  EXPECT_EQ(code_status("333333"), "pending");
}

}  // namespace
}  // namespace quroui::channel
