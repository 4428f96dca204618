#include "quroui_channel/telegram_html.h"

#include <cmark.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quroui_channel/code_blocks_test_support.h"
#include "support/fake_bot_api.h"
#include "support/temp_dir.h"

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
      // A run without a closer leaves the later spans as they are.
      {"````a ```b `x` c``` `*y*` `z`",
       "````a <code>b `x` c</code> <code>*y*</code> <code>z</code>"},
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
      // A backslash before ASCII punctuation shows the character alone.
      {R"(\*not\* \_this\_ C:\\Windows \a \\\*)", R"(*not* _this_ C:\Windows \a \*)"},
      // Strikethrough takes two tildes on each side, like emphasis.
      {"~~old~~ new **~~both~~**", "<s>old</s> new <b><s>both</s></b>"},
      {"~one~ and ~~~three~~~ and a ~~ b ~~", "~one~ and ~~~three~~~ and a ~~ b ~~"},
      {R"(\~~not~~ `~~code~~`)", "~~not~~ <code>~~code~~</code>"},
      // Tilde fences open a line; the rest of that line is the info string.
      {"~~~\nx *y* ```\n~~~", "<pre><code>x *y* ```\n</code></pre>"},
      {"text\n  ~~~ python\ncode\n~~~~ \nafter", "text\n  <pre><code>code\n</code></pre> \nafter"},
      {"a ~~~ b\n~~~\nnot closed", "a ~~~ b\n~~~\nnot closed"},
      {"~~~~\n~~~\n~~~~", "<pre><code>~~~\n</code></pre>"},
      // References in an address name their characters.
      {"[q](https://e.org/?a=1&amp;b=2&#38;c&#x3D;3)",
       R"(<a href="https://e.org/?a=1&amp;b=2&amp;c=3">q</a>)"},
      // Telegram lets no entity contain code.
      {"**bold `code` more**", "<b>bold </b><code>code</code><b> more</b>"},
      {"**`code` first**", "<code>code</code><b> first</b>"},
      {"[`x` and **y**](u)", R"(<a href="u">x and <b>y</b></a>)"},
      {"**see [the *docs*](https://e.org/a_b)**",
       R"(<b>see <a href="https://e.org/a_b">the <i>docs</i></a></b>)"},
      // Addresses as CommonMark reads them: parentheses that balance, <...>,
      // a backslash escape, a title (not shown); a link with no text stays
      // text, and so does one whose "(" does not follow the "]".
      {"See [the article](https://en.wikipedia.org/wiki/Foo_(bar)) and (more)",
       R"x(See <a href="https://en.wikipedia.org/wiki/Foo_(bar)">the article</a> and (more))x"},
      {"[a](b [c](d) [](e) [f]\n(g)", R"x([a](b <a href="d">c</a> [](e) [f])x"
                                      "\n(g)"},
      {R"x([x](a\)b) [y](<u v>) [z](u "t") [w](a(b c))x",
       R"x(<a href="a)b">x</a> <a href="u v">y</a> <a href="u">z</a> [w](a(b c))x"},
      // A link's text may go on over a line feed, not past a blank line;
      // emphasis still ends at the line feed.
      {"[Developer\nXchange](https://dx.example/x)",
       "<a href=\"https://dx.example/x\">Developer\nXchange</a>"},
      {"**a [b\nc](u) d**", "**a <a href=\"u\">b\nc</a> d**"},
      {"[one\n\ntwo](u)", "[one\n\ntwo](u)"},
      // A fence's info string is never code, whatever follows its first word.
      {"```c++\nint x;\n```", "<pre><code>int x;\n</code></pre>"},
      {"``` bash\nls -l\n```", "<pre><code>ls -l\n</code></pre>"},
      {"text\n```python title=\"a.py\"\nx = 1\n```", "text\n<pre><code>x = 1\n</code></pre>"},
      // Inside a line a fence has no info string: its text is code.
      {"see ``` bash\nls``` here", "see <pre><code> bash\nls</code></pre> here"},
      {"- item\n  * nested *em*\n* last", "- item\n  * nested <i>em</i>\n* last"},
      {"<b>raw</b> &amp; &#60;", "&lt;b&gt;raw&lt;/b&gt; &amp;amp; &amp;#60;"},
      {"😀 **שלום** עולם", "😀 <b>שלום</b> עולם"},
      // Addresses are read before emphasis and linked as written.
      {"See https://github.com/o/r/blob/main/pkg/__init__.py.",
       R"(See <a href="https://github.com/o/r/blob/main/pkg/__init__.py">)"
       R"(https://github.com/o/r/blob/main/pkg/__init__.py</a>.)"},
      {"https://e.org/search?q=*foo*&x=1 and *b*",
       R"(<a href="https://e.org/search?q=*foo*&amp;x=1">https://e.org/search?q=*foo*&amp;x=1</a>)"
       " and <i>b</i>"},
      {"<https://e.org/?a=1&b=_x_*y*>",
       R"(<a href="https://e.org/?a=1&amp;b=_x_*y*">https://e.org/?a=1&amp;b=_x_*y*</a>)"},
      {"**www.e.org/a_b_c** (see www.x.org/A_(b)))",
       R"(<b><a href="http://www.e.org/a_b_c">www.e.org/a_b_c</a></b> (see )"
       R"x(<a href="http://www.x.org/A_(b)">www.x.org/A_(b)</a>)))x"},
      // An autolink's references are read; a bare address stays as written.
      {"<http://a/?x=1&amp;y=2> http://a/?x=1&amp;y&amp;",
       R"(<a href="http://a/?x=1&amp;y=2">http://a/?x=1&amp;y=2</a> )"
       R"(<a href="http://a/?x=1&amp;amp;y">http://a/?x=1&amp;amp;y</a>&amp;amp;)"},
      // No address after a letter, none with "_" in the host's last labels.
      {"xhttp://a.b_c https://a_b.c/_x_ _www.a.b_ <a@b.org>",
       "xhttp://a.b_c https://a_b.c/<i>x</i> <i>www.a.b</i> a@b.org"},
      // A code span that starts first wins, and so does an address.
      {"`https://a.b/c` https://a.b/`c`d",
       R"(<code>https://a.b/c</code> <a href="https://a.b/`c`d">https://a.b/`c`d</a>)"},
      // Inside a link's text an address is text; a "[" that nothing closes
      // keeps the addresses after it whole.
      {"[see <https://a.b/_x_>](https://c.d) [x https://a.b/__y__",
       R"(<a href="https://c.d">see https://a.b/_x_</a> [x )"
       R"(<a href="https://a.b/__y">https://a.b/__y</a>__)"},
  };
  for (const auto& c : cases) {
    const std::string html = markdown_to_telegram_html(c.markdown);
    EXPECT_EQ(html, c.html) << c.markdown;
    EXPECT_EQ(FakeBotApi::html_fault(html), std::nullopt) << c.markdown << " -> " << html;
  }
}

// The links of Telegram HTML as (address, shown text) pairs.
std::vector<std::pair<std::string, std::string>> tg_links_in(std::string_view html) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t at = html.find("<a href=\""); at != std::string_view::npos;
       at = html.find("<a href=\"", at + 1)) {
    const std::size_t quote = html.find('"', at + 9);
    const std::size_t close = html.find("</a>", quote);
    out.emplace_back(telegram_html_visible_text(html.substr(at + 9, quote - at - 9)),
                     telegram_html_visible_text(html.substr(quote + 2, close - quote - 2)));
  }
  return out;
}

// The same pairs as CommonMark's reference implementation reads them.
std::vector<std::pair<std::string, std::string>> cmark_links_in(std::string_view markdown) {
  std::unique_ptr<cmark_node, decltype(&cmark_node_free)> doc(
      cmark_parse_document(markdown.data(), markdown.size(), CMARK_OPT_DEFAULT), cmark_node_free);
  std::unique_ptr<cmark_iter, decltype(&cmark_iter_free)> it(cmark_iter_new(doc.get()),
                                                             cmark_iter_free);
  std::vector<std::pair<std::string, std::string>> out;
  std::vector<std::string*> open;  // the texts of the links being read
  for (cmark_event_type event; (event = cmark_iter_next(it.get())) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(it.get());
    const auto type = cmark_node_get_type(node);
    if (type == CMARK_NODE_LINK) {
      if (event == CMARK_EVENT_ENTER) {
        out.emplace_back(cmark_node_get_url(node), "");
        open.push_back(&out.back().second);
      } else {
        open.pop_back();
      }
      continue;
    }
    if (open.empty() || event != CMARK_EVENT_ENTER) continue;
    if (type == CMARK_NODE_TEXT || type == CMARK_NODE_CODE)
      *open.back() += cmark_node_get_literal(node);
    if (type == CMARK_NODE_SOFTBREAK) *open.back() += '\n';
  }
  return out;
}

// Links with the addresses and texts a CommonMark client reads, for what
// agents write (Wikipedia addresses, <...>, titles, wrapped texts) and for
// the edges of the rules (brackets and parentheses that do not balance,
// escapes, code spans, blank lines, links inside links).
TEST(TelegramHtmlTest, ReadsLinksAsCommonMarkDoes) {
  const std::string cases[] = {
      "See [the article](https://en.wikipedia.org/wiki/Foo_(bar)) and more.",
      "Use [shebangs](https://en.wikipedia.org/wiki/Shebang_(Unix)), [x](a(b)c(d(e))f).",
      "[spaces](<https://e.org/a b>) and [angle](<u>) [bad](<a\nb>)",
      "[Developer\nXchange](https://dx.example/x) and [c](\n  https://e.org\n)",
      "[t](u \"title\") [s](u 'single') [p](u (paren)) [n](u\"t\") [m](u \"open)",
      "[a](b [c](d) [a [b] c](u) [a [b](u) c](v) [[x]](y) [x]]](z)",
      "[x](a(b c) [y](a\\)b) [z](a\\(b) [w](  u  ) [v](u v)",
      "[blank\n\nline](u) [a `]` b](u2) [a `b](u3) c` [q\\]](r\\_s)",
      "[x](<a>b>) [y](< u >) [z](<>) [e]() [](f) [g] (h)",
      "[amp](https://e.org/?a=1&amp;b=2) [num](u?&#38;x&#x3D;1&#0;) [esc](a\\&amp;b)",
      "[q](<https://e.org/a?x=&quot;1&quot;>) [\\*s\\*](u\\_v) [big](&#xFFFFFFF;)",
      // An autolink comes before the brackets around it.
      "[foo<http://example.com/?search=](uri)> `<http://a>` <irc://x/_a_> <a+b:c*d*>",
      "<http://a&amp;b> <MAILTO:x@y> <http://a>b](c)",
  };
  for (const auto& markdown : cases) {
    const std::string html = markdown_to_telegram_html(markdown);
    auto expected = cmark_links_in(markdown);
    // Telegram shows no link without text or address.
    std::erase_if(expected,
                  [](const auto& link) { return link.first.empty() || link.second.empty(); });
    EXPECT_EQ(tg_links_in(html), expected) << markdown << "\n-> " << html;
    EXPECT_EQ(FakeBotApi::html_fault(html), std::nullopt) << markdown << " -> " << html;
  }
}

// The agent's own <a href> links to its address, its references read
// once; its text is the link's. An address a chat should not open leaves
// the text alone, and nothing in an address breaks the markup.
TEST(TelegramHtmlTest, RawAnchorsLinkToTheirAddress) {
  const TgHtmlCase cases[] = {
      {R"(see <a href="https://x.test/?a=1&b=2">raw</a> now)",
       R"(see <a href="https://x.test/?a=1&amp;b=2">raw</a> now)"},
      {R"(<a href="https://x.test/?a=1&amp;b=2">once</a>)",
       R"(<a href="https://x.test/?a=1&amp;b=2">once</a>)"},
      {R"(<A class="c" HREF='https://x.test/"q' target=_blank>**b**</A >)",
       R"(<a href="https://x.test/&quot;q"><b>b</b></a>)"},
      {R"(<a href=https://x.test/p>bare</a>)", R"(<a href="https://x.test/p">bare</a>)"},
      {R"(<a href="mailto:a@b.test">mail</a>)", R"(<a href="mailto:a@b.test">mail</a>)"},
      {R"(<a href="https://x.test/"></a>)", R"(<a href="https://x.test/">https://x.test/</a>)"},
      {R"x(<a href="javascript:alert(&quot;x&quot;)">click</a>)x", "click"},
      {R"(<a href="/relative">rel</a> <a href="jav&#x61;script:x">j</a>)", "rel j"},
      {R"x([md](u) and <a href="https://x.test/[a](b)">in [brackets]</a>)x",
       R"x(<a href="u">md</a> and <a href="https://x.test/[a](b)">in [brackets]</a>)x"},
      // No end tag, no href, a ">" inside the quotes: text as written.
      {R"(<a href="u">open)", R"(&lt;a href="u"&gt;open)"},
      {R"(<a name="n">x</a>)", R"(&lt;a name="n"&gt;x&lt;/a&gt;)"},
      {R"(<a href="a>b">x</a>)", R"(&lt;a href="a&gt;b"&gt;x&lt;/a&gt;)"},
  };
  for (const auto& c : cases) {
    const std::string html = markdown_to_telegram_html(c.markdown);
    EXPECT_EQ(html, c.html) << c.markdown;
    EXPECT_EQ(FakeBotApi::html_fault(html), std::nullopt) << c.markdown << " -> " << html;
  }
}

// The code of fenced blocks as CommonMark's reference implementation reads
// it, of tilde fences above all (backtick fences inside a line are ours).
TEST(TelegramHtmlTest, ReadsTildeFencesAsCommonMarkDoes) {
  const std::string cases[] = {
      "~~~\nx *y* ```\n~~~",
      "intro\n   ~~~~ js title=\"t\"\nlet a = 1;\n~~~\n  ~~~~~\nafter",
      "~~~\nfirst\n~~~\n\n```\nsecond\n```\n~~~ sh\nthird\n~~~",
      "~~~~\n~~~\n~~~~",
      "- item\n\n~~~\n  indented code\n~~~",
      // Backtick runs inside tilde blocks, then a backtick block after them.
      "~~~\na ```\n~~~\nmid\n~~~\n``` b\n~~~\n\n```\nlast\n```",
  };
  for (const auto& markdown : cases) {
    const std::string html = markdown_to_telegram_html(markdown);
    EXPECT_EQ(testing::telegram_pre_blocks(html), testing::commonmark_code_blocks(markdown))
        << markdown << "\n-> " << html;
  }
}

// Long runs of unmatched markup are read in linear time and kept.
TEST(TelegramHtmlTest, KeepsEveryCharacterOfUnmatchedMarkup) {
  std::string markdown = "``` ` ";
  for (int i = 0; i < 20000; ++i) markdown += "*a _b [c **d __e ]( ";
  const std::string html = markdown_to_telegram_html(markdown);
  EXPECT_EQ(FakeBotApi::html_fault(html), std::nullopt);
  EXPECT_TRUE(telegram_html_visible_text(html) == markdown);
  // Links that nest deeper and deeper, none of them closed.
  std::string nested;
  for (int i = 0; i < 20000; ++i) nested += "[a](<[b](x(";
  EXPECT_TRUE(telegram_html_visible_text(markdown_to_telegram_html(nested)) == nested);
  // Hosts that fail for a "_" and hold ever more "www." starts.
  std::string hosts;
  for (int i = 0; i < 20000; ++i) hosts += "x_www.";
  EXPECT_TRUE(markdown_to_telegram_html(hosts) == hosts);
}

// Replies of coding agents that cite addresses: files named with "_",
// queries with "*" and "&", addresses at the end of a sentence, in
// parentheses, quotes and emphasis, autolinks, links beside them.
const char* const kAddressReplies[] = {
    "I changed `pkg/__init__.py`; see "
    "https://github.com/o/r/blob/main/pkg/__init__.py and "
    "https://github.com/o/r/blob/main/pkg/__main__.py.",
    "The import lives in https://github.com/python/cpython/blob/main/Lib/__future__.py, "
    "line 12.",
    "Search: https://e.org/search?q=*foo*&x=1 or <https://e.org/?a=1&b=_x_*y*>.",
    "**Docs:** https://docs.python.org/3/reference/datamodel.html#object.__init__ (the "
    "`__init__` hook).",
    "See the issue (https://github.com/o/r/issues/42).",
    "Wikipedia: https://en.wikipedia.org/wiki/Pikachu_(Pok%C3%A9mon) and "
    "https://en.wikipedia.org/wiki/Foo_(bar)) with one too many.",
    "Quoted: \"https://e.org/a_b_c\" and 'https://e.org/d_e'!",
    "*Read https://e.org/x_y_z first*, then _https://e.org/w_",
    "~~https://old.example/a_b~~ now https://new.example/a_b?",
    "Try www.example.com/path_to_file.md or www.e.org/__x__.",
    "Download: ftp://ftp.example.org/pub/file_v1.2.tar.gz; checksum below.",
    "Build logs: https://ci.example.org/job/my_job/123/console?start=0&end=100&amp;",
    "Compare https://github.com/o/r/compare/v1.0...v1.1:",
    "1. https://e.org/step_1\n2. https://e.org/step_2\n3. done",
    "- [x] https://e.org/a_done\n- [ ] https://e.org/b_*todo*",
    "> Quote with https://e.org/q_uote_\n\nand after.",
    "# Heading https://e.org/h_1_\n\nBody.",
    "Angle: <http://localhost:8080/api/v1/users?id=1&sort=*name*> and <ftp://a.b/_c_>.",
    "Mixed: [the docs](https://e.org/d_o_c_s) and https://e.org/raw_link, "
    "[`code`](https://e.org/c) too.",
    "The endpoint `GET /v1/items` (https://api.example.com/v1/items?limit=10&offset=20) "
    "returns JSON.",
    "See https://e.org/a*b*c and https://e.org/a**b**c and https://e.org/~user_name/.",
    "A path https://e.org/a_b/c_d/e_f.py#L10-L20 and https://e.org/#/route_x",
    "Unicode https://de.wikipedia.org/wiki/Straße_(Begriffsklärung) here.",
    "Port and user: https://user@host.example.com:8443/p_q?r=s_t.",
    "HTTPS://EXAMPLE.COM/UPPER_CASE_PATH and Https://Example.Com/Mixed_Case",
    "Two in a row: https://a.example/x_1,https://b.example/y_2.",
    "In parentheses (www.e.org/under_score) and brackets [see below].",
    "Trailing colon https://e.org/a_b: and semicolon https://e.org/c_d;",
    "Emphasis inside text **bold https://e.org/__b__ bold** ok",
    "An entity-like end https://e.org/?q=1&amp; and https://e.org/?q=1&lt;x",
    "Nested (see https://e.org/a_(b)_c) and https://e.org/(x)(y)",
    "Line\nhttps://e.org/start_of_line\nend https://e.org/end_of_line",
    "Snake case text my_var_name near https://e.org/my_var_name and __dunder__.",
    "GitHub blob: https://github.com/torvalds/linux/blob/master/kernel/sched/core.c#L1234 ok",
    "Query with stars https://e.org/?glob=**/*.py&exclude=__pycache__ end",
    "Email <someone@example.org> and page <https://example.org/~a_b/>",
    "Markdown: __bold__ and *it* then https://e.org/x?y=_z_ end.",
    "Tilde https://e.org/~x~ and https://e.org/a~~b~~c done",
    "PR https://github.com/o/r/pull/7#issuecomment-123_456 merged.",
    "Not autolinks: \\<http://escaped> <http://with space> <http://a>b](c)",
};

// What GitHub's Markdown reader (cmark-gfm with its autolink extension)
// links in `markdown`, as (address, shown text) pairs, e-mail addresses
// left out (the chat links those itself).
std::vector<std::pair<std::string, std::string>> gfm_links_in(const std::string& markdown) {
  testkit::TempDir dir("quroui_tg_gfm");
  const auto input = dir / "reply.md";
  std::ofstream(input, std::ios::binary) << markdown;
  const std::string command = "cmark-gfm -e autolink -t xml '" + input.string() + "'";
  std::string xml;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      xml.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0) << "cmark-gfm is missing: run scripts/setup.sh";
  }
  const auto unescape = [](std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto rest = text.substr(i);
      if (rest.starts_with("&amp;")) {
        out += '&', i += 4;
      } else if (rest.starts_with("&lt;")) {
        out += '<', i += 3;
      } else if (rest.starts_with("&gt;")) {
        out += '>', i += 3;
      } else if (rest.starts_with("&quot;")) {
        out += '"', i += 5;
      } else {
        out += text[i];
      }
    }
    return out;
  };
  std::vector<std::pair<std::string, std::string>> out;
  constexpr std::string_view kLink = "<link destination=\"";
  for (std::size_t at = xml.find(kLink); at != std::string::npos; at = xml.find(kLink, at + 1)) {
    const std::size_t quote = xml.find('"', at + kLink.size());
    const std::size_t close = xml.find("</link>", quote);
    std::string text;
    const std::string_view inner = std::string_view(xml).substr(quote, close - quote);
    // The shown text: the contents of its text and code elements.
    for (std::size_t t = inner.find('<'); t != std::string_view::npos; t = inner.find('<', t + 1)) {
      const auto tag = inner.substr(t);
      if (tag.starts_with("<softbreak")) text += '\n';
      if (!tag.starts_with("<text") && !tag.starts_with("<code")) continue;
      const std::size_t from = inner.find('>', t) + 1;
      const std::size_t to = inner.find('<', from);
      text += unescape(inner.substr(from, to - from));
      t = to;
    }
    std::string address = unescape(xml.substr(at + kLink.size(), quote - at - kLink.size()));
    if (!address.starts_with("mailto:")) out.emplace_back(std::move(address), std::move(text));
  }
  return out;
}

// Every address of the replies is linked on Telegram as GitHub's reader
// links it, shown exactly as written, with no markup inside; whatever
// emphasis lies outside the addresses stays.
TEST(TelegramHtmlTest, AddressesOfAgentRepliesStayWhole) {
  for (const std::string reply : kAddressReplies) {
    const std::string html = markdown_to_telegram_html(reply);
    EXPECT_EQ(tg_links_in(html), gfm_links_in(reply)) << reply << "\n-> " << html;
    EXPECT_EQ(FakeBotApi::html_fault(html), std::nullopt) << reply << " -> " << html;
    for (std::size_t at = html.find("<a href="); at != std::string::npos;
         at = html.find("<a href=", at + 1)) {
      const std::size_t open_end = html.find('>', at) + 1;
      const std::size_t close = html.find("</a>", open_end);
      EXPECT_EQ(html.substr(open_end, close - open_end).find('<'), std::string::npos)
          << "markup inside a link: " << html;
    }
  }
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
