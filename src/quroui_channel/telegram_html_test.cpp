#include "quroui_channel/telegram_html.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_bot_api.h"

namespace quroui::channel {
namespace {

using testkit::FakeBotApi;

struct TgHtmlCase {
  std::string markdown;
  std::string html;
};

// Each row's HTML is what the Bot API is sent; every one must also be HTML
// the Bot API accepts (checked against the stand-in's parser).
TEST(TelegramHtmlTest, BuildsBalancedHtmlFromMarkdown) {
  const TgHtmlCase cases[] = {
      {"a < b & c > d", "a &lt; b &amp; c &gt; d"},
      {"**x** and *y*", "<b>x</b> and <i>y</i>"},
      {"_emphasis_ and __strong__", "<i>emphasis</i> and <b>strong</b>"},
      {"***both***", "<i><b>both</b></i>"},
      {"[t](u)", R"(<a href="u">t</a>)"},
      {R"([a](http://x/?q="y"&z=<1>))",
       R"(<a href="http://x/?q=&quot;y&quot;&amp;z=&lt;1&gt;">a</a>)"},
      {"```sh\nx\n```", "<pre><code>x\n</code></pre>"},
      // The language word is any run of Unicode word characters.
      {"```пример\nx```", "<pre><code>x</code></pre>"},
      // Without a line feed after it the word is code.
      {"```make all```", "<pre><code>make all</code></pre>"},
      {"```\n<b>&amp;</b> *_*\n```", "<pre><code>&lt;b&gt;&amp;amp;&lt;/b&gt; *_*\n</code></pre>"},
      {"```\n```", ""},
      {"```py\nnot closed *yet*", "```py\nnot closed <i>yet</i>"},
      {"__u__ `<x>`", "<b>u</b> <code>&lt;x&gt;</code>"},
      {"`**k**` `my_var`", "<code>**k**</code> <code>my_var</code>"},
      {"``a`` and ` lone", "<code>a</code> and ` lone"},
      {"````x```` ```a``b```", "<pre><code>x</code></pre> <pre><code>a``b</code></pre>"},
      // Emphasis stays on one line.
      {"**a\nb**", "**a\nb**"},
      // Unbalanced runs nest as CommonMark nests them, never crossing.
      {"**a *b** c* end", "<i><i>a <i>b</i></i> c</i> end"},
      {"*a **b* c**", "<i>a <i><i>b</i> c</i></i>"},
      {"**unclosed and *half", "**unclosed and *half"},
      // Underscores inside words are no emphasis; asterisks may be.
      {"my_var_name and a_b_c", "my_var_name and a_b_c"},
      {"snake_case _real_ x__y__z x**y**z", "snake_case <i>real</i> x__y__z x<b>y</b>z"},
      {"2 * 3 * 4 and a ** b", "2 * 3 * 4 and a ** b"},
      {R"(\*not\* \_this\_)", R"(\*not\* \_this\_)"},
      // Telegram lets no entity contain code.
      {"**bold `code` more**", "<b>bold </b><code>code</code><b> more</b>"},
      {"**`code` first**", "<code>code</code><b> first</b>"},
      {"[`x` and **y**](u)", R"(<a href="u">x and <b>y</b></a>)"},
      {"**see [the *docs*](https://e.org/a_b)**",
       R"(<b>see <a href="https://e.org/a_b">the <i>docs</i></a></b>)"},
      // The address runs to the first ")"; no link is empty or spans lines.
      {"[a](b [c](d) [](e) [f]\n(g) [h](\ni)", "<a href=\"b [c](d\">a</a> [](e) [f]\n(g) [h](\ni)"},
      {"- item\n  * nested *em*\n* last", "- item\n  * nested <i>em</i>\n* last"},
      {"<b>raw</b> &amp; &#60;", "&lt;b&gt;raw&lt;/b&gt; &amp;amp; &amp;#60;"},
      {"😀 **שלום** עולם", "😀 <b>שלום</b> עולם"},
  };
  for (const auto& c : cases) {
    const std::string html = markdown_to_telegram_html(c.markdown);
    EXPECT_EQ(html, c.html) << c.markdown;
    EXPECT_EQ(FakeBotApi::html_fault(html), std::nullopt) << c.markdown << " -> " << html;
  }
}

// Long runs of unmatched markup are read in linear time and kept.
TEST(TelegramHtmlTest, KeepsEveryCharacterOfUnmatchedMarkup) {
  std::string markdown = "``` ` ";
  for (int i = 0; i < 20000; ++i) markdown += "*a _b [c **d __e ]( ";
  const std::string html = markdown_to_telegram_html(markdown);
  EXPECT_EQ(FakeBotApi::html_fault(html), std::nullopt);
  EXPECT_TRUE(telegram_html_visible_text(html) == markdown);
}

TEST(TelegramHtmlTest, VisibleTextLeavesTagsOutAndDecodesEntities) {
  EXPECT_EQ(telegram_html_visible_text(R"(<b>a</b> <a href="x&quot;">l</a>)"), "a l");
  EXPECT_EQ(telegram_html_visible_text("&lt;&gt;&amp;&quot;&#x41;&#66;&#x1F600;"), "<>&\"AB😀");
  EXPECT_EQ(telegram_html_visible_text("&nbsp; &#xD800; &#99999999999; & x;"),
            "&nbsp; &#xD800; &#99999999999; & x;");
  EXPECT_EQ(telegram_html_visible_text("a <unclosed"), "a <unclosed");
}

}  // namespace
}  // namespace quroui::channel
