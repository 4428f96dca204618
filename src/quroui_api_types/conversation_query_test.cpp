#include "quroui_api_types/conversation_query.h"

#include <gtest/gtest.h>

#include "base/http_response.h"

namespace quroui::api_types {
namespace {

TEST(ConversationQueries, EmptyQueryReadsOrNamesTheMissingKey) {
  auto list = base::read_query<ListConversationsQuery>("");
  ASSERT_TRUE(list);
  EXPECT_FALSE(list->cursor || list->limit || list->source || list->cron_job_id || list->pinned);
  auto messages = base::read_query<ListMessagesQuery>("");
  ASSERT_TRUE(messages);
  EXPECT_EQ(messages->page_or_default(), 1u);
  EXPECT_EQ(messages->page_size_or_default(), 50u);
  EXPECT_FALSE(messages->newest_first());
  EXPECT_FALSE(messages->compact());

  auto search = base::read_query<SearchMessagesQuery>("");
  ASSERT_FALSE(search);
  EXPECT_EQ(base::query_rejection(search.error()).body,
            "Failed to deserialize query string: missing field `keyword`");
  auto approval = base::read_query<ApprovalCheckQuery>("command_type=bash");
  ASSERT_FALSE(approval);
  EXPECT_EQ(approval.error().message, "missing field `action`");
}

TEST(ConversationQueries, FieldRules) {
  struct Case {
    const char* query;
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {"page=", "cannot parse integer from empty string"},
      {"page=0", nullptr},
      {"page=-1", "invalid digit found in string"},
      {"page=4294967296", "number too large to fit in target type"},
      {"page=4294967295", nullptr},
      {"page=1&page=2", "duplicate field `page`"},
  };
  for (const auto& c : cases) {
    auto r = base::read_query<ListMessagesQuery>(c.query);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.query;
    } else {
      ASSERT_FALSE(r) << c.query;
      EXPECT_EQ(r.error().message, c.error) << c.query;
    }
  }
  const Case pinned[] = {
      {"pinned=1", "provided string was not `true` or `false`"},
      {"pinned=TRUE", "provided string was not `true` or `false`"},
      {"pinned=true", nullptr},
  };
  for (const auto& c : pinned) {
    auto r = base::read_query<ListConversationsQuery>(c.query);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.query;
      EXPECT_EQ(r->pinned, true);
    } else {
      ASSERT_FALSE(r) << c.query;
      EXPECT_EQ(r.error().message, c.error) << c.query;
    }
  }
}

TEST(ConversationQueries, OrderAndModeMeanings) {
  struct Case {
    const char* query;
    bool newest_first;
  };
  const Case cases[] = {{"order=desc", true},
                        {"order=DESC", true},
                        {"order=Desc", false},
                        {"order=asc", false},
                        {"", false}};
  for (const auto& c : cases) {
    auto r = base::read_query<ListMessagesQuery>(c.query);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->newest_first(), c.newest_first) << c.query;
  }
  auto compact = base::read_query<ListMessagesQuery>("content_mode=compact");
  ASSERT_TRUE(compact);
  EXPECT_TRUE(compact->compact());
}

TEST(ConversationQueries, KeywordIsDecoded) {
  auto blank = base::read_query<SearchMessagesQuery>("keyword=%20");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->keyword, " ");
  auto plus = base::read_query<SearchMessagesQuery>("keyword=a+b&page=2");
  ASSERT_TRUE(plus);
  EXPECT_EQ(plus->keyword, "a b");
  EXPECT_EQ(plus->page, 2u);
}

}  // namespace
}  // namespace quroui::api_types
