#include "quroui_channel/formatter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quroui::channel {
namespace {

using api_types::PluginType;

struct FormatterCase {
  std::vector<PluginType> platforms;
  std::string input;
  std::string output;
};

TEST(FormatterTest, RewritesEachPlatformsText) {
  const std::vector<PluginType> tg{PluginType::Telegram};
  const std::vector<PluginType> md{PluginType::Lark, PluginType::Dingtalk};
  const std::vector<PluginType> wx{PluginType::Weixin};
  const std::vector<PluginType> plain{PluginType::Slack, PluginType::Discord};
  const FormatterCase cases[] = {
      {tg, "a < b & c", "a &lt; b &amp; c"},
      {tg, "**x** and *y*", "<b>x</b> and <i>y</i>"},
      {tg, "[t](u)", R"(<a href="u">t</a>)"},
      {tg, "```sh\nx\n```", "<pre><code>x\n</code></pre>"},
      // The language word is any run of Unicode word characters.
      {tg, "```пример\nx```", "<pre><code>x</code></pre>"},
      {tg, "a_b_c", "a_b_c"},
      {tg, "**a\nb**", "**a\nb**"},
      {tg, "__u__ `<x>`", "<b>u</b> <code>&lt;x&gt;</code>"},
      {tg, "`**k**`", "<code>**k**</code>"},
      {md, "<b>x</b>", "**x**"},
      {md, "&quot;q&quot;", "\"q\""},
      {md, "&lt;b&gt;", "&lt;b&gt;"},
      {md, "&#60;b&#62;x&#60;/b&#62;", "**x**"},
      {md, "<span>x</span>", "x"},
      {md, "&#x110000;", "&#x110000;"},
      {md, "&#xD800;&#4294967296;&#x41;&#233;&#39;&apos;", "&#xD800;&#4294967296;Aé''"},
      // Unicode digits match the decimal pattern but name no number.
      {md, "&#\u0661\u0662;", "&#\u0661\u0662;"},
      {md, "<pre><code class=\"x\">a\nb</code></pre>", "```\na\nb```"},
      {md, R"(<a href="https://e.org" rel="n">e</a> <a href="javascript:x">j</a>)",
       "[e](https://e.org) j"},
      {md, "<a\u3000href=\"/p\">p</a>", "[p](/p)"},
      {md, "<strong>s</strong><em>e</em><i>i</i>", "**s***e**i*"},
      {wx, "<p>a &amp; b</p>", "a & b"},
      {wx, "1 &lt; 2", "1  2"},
      {wx, "x > y", "x  y"},
      {wx, "a&nbsp;b &quot;c&quot;", "a b \"c\""},
      {plain, "<b>", "&lt;b&gt;"},
      {plain, "**m** & _n_", "**m** &amp; _n_"},
  };
  for (const auto& c : cases) {
    for (const auto platform : c.platforms) {
      EXPECT_EQ(format_text_for_platform(c.input, platform), c.output)
          << "platform " << static_cast<int>(platform) << " input " << c.input;
    }
  }
}

TEST(FormatterTest, StripsTagsUntilNoneRemain) {
  using formatter_detail::strip_tags_loop;
  EXPECT_EQ(strip_tags_loop("a<b>c<>d"), "ac<>d");
  EXPECT_EQ(strip_tags_loop("<<b>b>"), "b>");
  EXPECT_EQ(strip_tags_loop("<<<i>>>x"), ">>x");
}

}  // namespace
}  // namespace quroui::channel
