#include "quroui_channel/formatter.h"

#include <cmark.h>
#include <gtest/gtest.h>

#include <memory>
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
      // A control character a platform refuses in a text stays a reference;
      // tab and the line ends are text.
      {{PluginType::Lark, PluginType::Dingtalk, PluginType::Weixin},
       "a&#0;b&#x0;&#000;&#1;&#x1f;&#27;&#9;&#x0A;&#13;",
       "a&#0;b&#x0;&#000;&#1;&#x1f;&#27;\t\n\r"},
      // Unicode digits match the decimal pattern but name no number.
      {md, "&#\u0661\u0662;", "&#\u0661\u0662;"},
      {md, "<pre><code class=\"x\">a\nb</code></pre>", "```\na\nb```"},
      {md, R"(<a href="https://e.org" rel="n">e</a> <a href="javascript:x">j</a>)",
       "[e](https://e.org) j"},
      {md, "<a\u3000href=\"/p\">p</a>", "[p](/p)"},
      {md, "<strong>s</strong><em>e</em><i>i</i>", "**s***e**i*"},
      {wx, "<p>a &amp; b</p>", "a & b"},
      {wx, "1 &lt; 2", "1 < 2"},
      {wx, "x > y", "x > y"},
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

// What a Markdown client shows of `markdown`, as CommonMark's reference
// implementation reads it: the text of every node, code as written, raw
// HTML as the markup it is (not shown), entities decoded, a line break for
// every break and after every block.
std::string markdown_visible_text(std::string_view markdown) {
  std::unique_ptr<cmark_node, decltype(&cmark_node_free)> doc(
      cmark_parse_document(markdown.data(), markdown.size(), CMARK_OPT_DEFAULT), cmark_node_free);
  std::unique_ptr<cmark_iter, decltype(&cmark_iter_free)> it(cmark_iter_new(doc.get()),
                                                             cmark_iter_free);
  std::string out;
  auto end_line = [&] {
    if (!out.empty() && !out.ends_with('\n')) out += '\n';
  };
  for (cmark_event_type event; (event = cmark_iter_next(it.get())) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(it.get());
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
        out += cmark_node_get_literal(node);
        break;
      case CMARK_NODE_CODE_BLOCK:
        end_line();
        out += cmark_node_get_literal(node);
        break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        out += '\n';
        break;
      case CMARK_NODE_PARAGRAPH:
      case CMARK_NODE_HEADING:
        if (event == CMARK_EVENT_EXIT) end_line();
        break;
      default:
        break;
    }
  }
  while (out.ends_with('\n')) out.pop_back();
  return out;
}

struct HostileReply {
  std::string input;
  // What the reader must see on Lark and DingTalk (the Markdown rendered)
  // and on WeChat (the text as it is).
  std::string markdown_visible;
  std::string plain_visible;
};

// Replies an agent may well write, each read back as its platform's client
// shows it: text meant as text arrives whole, formatting meant as
// formatting is shown as such (its marks gone), code as written.
TEST(FormatterTest, HostileRepliesReadBackAsTheirVisibleText) {
  const HostileReply replies[] = {
      {"a < b & c > d", "a < b & c > d", "a < b & c > d"},
      {"`x < y`", "x < y", "`x < y`"},
      {"if (a<b && c>d) return;", "if (a<b && c>d) return;", "if (a<b && c>d) return;"},
      {"```cpp\nstd::vector<int> v; // a_b *c* & <b>d</b>\n```",
       "std::vector<int> v; // a_b *c* & <b>d</b>",
       "```cpp\nstd::vector<int> v; // a_b *c* & <b>d</b>\n```"},
      {"<b>bold</b> and <i>it</i>", "bold and it", "bold and it"},
      {"<script>alert('x')</script>", "<script>alert('x')</script>", "<script>alert('x')</script>"},
      {"2 * 3 = 6 and *unclosed", "2 * 3 = 6 and *unclosed", "2 * 3 = 6 and *unclosed"},
      {"**bold", "**bold", "**bold"},
      {"snake_case_name", "snake_case_name", "snake_case_name"},
      {"Vec<T> and Option<&str>", "Vec<T> and Option<&str>", "Vec<T> and Option<&str>"},
      {"x<y>z</y> <!-- note -->", "x<y>z</y> <!-- note -->", "x<y>z</y> <!-- note -->"},
      {"\U0001F44D\U0001F3FD done \U0001F389", "\U0001F44D\U0001F3FD done \U0001F389",
       "\U0001F44D\U0001F3FD done \U0001F389"},
      {"\u0645\u0631\u062D\u0628\u0627 <\u0639\u0627\u0644\u0645> \u05E9\u05DC\u05D5\u05DD",
       "\u0645\u0631\u062D\u0628\u0627 <\u0639\u0627\u0644\u0645> \u05E9\u05DC\u05D5\u05DD",
       "\u0645\u0631\u062D\u0628\u0627 <\u0639\u0627\u0644\u0645> \u05E9\u05DC\u05D5\u05DD"},
      {"a &amp; b &lt;tag&gt;", "a & b <tag>", "a & b <tag>"},
      {"`&lt;` is <", "&lt; is <", "`&lt;` is <"},
      {"<code>a &lt; b</code>", "a < b", "a < b"},
      // WeChat shows no links: a raw one keeps its address beside its text.
      {R"(<a href="https://e.org">site</a>)", "site", "site (https://e.org)"},
      {R"(<A class='x' HREF='https://e.org/?a=1&amp;b=2'><b>the</b> docs</a>.)", "the docs.",
       "the docs (https://e.org/?a=1&b=2)."},
      {R"(<a href="https://e.org/x">https://e.org/x</a> <a href="/p"></a> <a name="n">k</a>)",
       "https://e.org/x  k", "https://e.org/x /p k"},
      {"`<a href=\"u\">t</a>`", "<a href=\"u\">t</a>", "`<a href=\"u\">t</a>`"},
      {"one<br>two", "one\ntwo", "one\ntwo"},
      {"**done** `<div>` <em>now</em>", "done <div> now", "**done** `<div>` now"},
  };
  for (const auto& reply : replies) {
    for (const auto platform : {PluginType::Lark, PluginType::Dingtalk}) {
      const std::string out = format_text_for_platform(reply.input, platform);
      EXPECT_EQ(markdown_visible_text(out), reply.markdown_visible)
          << "platform " << static_cast<int>(platform) << " input " << reply.input << " sent "
          << out;
    }
    EXPECT_EQ(format_text_for_platform(reply.input, PluginType::Weixin), reply.plain_visible)
        << "input " << reply.input;
  }
}

// Every link of `markdown` as CommonMark's reference implementation reads
// it: address, title and the text shown.
std::vector<std::string> markdown_links(std::string_view markdown) {
  std::unique_ptr<cmark_node, decltype(&cmark_node_free)> doc(
      cmark_parse_document(markdown.data(), markdown.size(), CMARK_OPT_DEFAULT), cmark_node_free);
  std::unique_ptr<cmark_iter, decltype(&cmark_iter_free)> it(cmark_iter_new(doc.get()),
                                                             cmark_iter_free);
  std::vector<std::string> links;
  for (cmark_event_type event; (event = cmark_iter_next(it.get())) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(it.get());
    if (event != CMARK_EVENT_ENTER || cmark_node_get_type(node) != CMARK_NODE_LINK) continue;
    std::string shown;
    for (cmark_node* child = cmark_node_first_child(node); child; child = cmark_node_next(child)) {
      if (const char* literal = cmark_node_get_literal(child)) shown += literal;
    }
    links.push_back(std::string(cmark_node_get_url(node)) + " | " + cmark_node_get_title(node) +
                    " | " + shown);
  }
  return links;
}

// The links an agent writes reach Lark and DingTalk with the addresses
// CommonMark reads in the agent's own text, angle brackets and all.
TEST(FormatterTest, LinksKeepTheAddressesTheAgentWrote) {
  const std::string replies[] = {
      "Docs: <https://docs.example.org/x>.",
      "Write to <mailto:support@example.org> or <support@example.org>.",
      "Mirror <ftp://files.example.org/pub/a_b_c.tar.gz> and <HTTPS://E.ORG/Q?a=1&b=2>",
      "See <irc://irc.example.net:6667/chan> then *bold*",
      R"([d](<https://e.org/d> "T") and [e]( <https://e.org/e>))",
      "[the report](<https://example.org/files/Q3 report (final).pdf>)",
      "Per [rfc].\n\n[rfc]: <https://www.rfc-editor.org/rfc/rfc9110> \"HTTP\"",
      "[a][] [b]\n\n[a]:\n  <https://a.example/x y>\n [b]:<https://b.example/>",
      "[esc](<https://e.org/a\\>b>) <https://e.org/&#60;x>",
      "<b>b</b> beside <https://e.org/auto> and <span>s</span>",
      "`<https://in.code/>` is code; <https://out.of.code/> is not",
  };
  for (const auto& reply : replies) {
    const auto wanted = markdown_links(reply);
    ASSERT_FALSE(wanted.empty()) << reply;
    for (const auto platform : {PluginType::Lark, PluginType::Dingtalk}) {
      const std::string out = format_text_for_platform(reply, platform);
      EXPECT_EQ(markdown_links(out), wanted)
          << "platform " << static_cast<int>(platform) << " input " << reply << " sent " << out;
    }
  }
}

// The reader itself: raw HTML is markup, escaped text is text.
TEST(FormatterTest, MarkdownReaderHidesRawHtml) {
  EXPECT_EQ(markdown_visible_text("a <b>x</b> &#60;b>"), "a x <b>");
  EXPECT_EQ(markdown_visible_text("**s** `c <d>`\n\n# h"), "s c <d>\nh");
}

TEST(FormatterTest, StripsTagsUntilNoneRemain) {
  using formatter_detail::strip_tags_loop;
  EXPECT_EQ(strip_tags_loop("a<b>c<>d"), "ac<>d");
  EXPECT_EQ(strip_tags_loop("<<b>b>"), "b>");
  EXPECT_EQ(strip_tags_loop("<<<i>>>x"), ">>x");
}

}  // namespace
}  // namespace quroui::channel
