// The code blocks of a reply as a chat shows them, for tests: the blocks
// of a Markdown text as CommonMark's reference implementation reads them,
// and the <pre> elements of Telegram's HTML. Test code only.
#pragma once

#include <cmark.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quroui_channel/telegram_html.h"

namespace quroui::channel::testing {

// The code of every code block of `markdown`, in order.
inline std::vector<std::string> commonmark_code_blocks(std::string_view markdown) {
  std::vector<std::string> out;
  std::unique_ptr<cmark_node, decltype(&cmark_node_free)> doc(
      cmark_parse_document(markdown.data(), markdown.size(), CMARK_OPT_DEFAULT), cmark_node_free);
  std::unique_ptr<cmark_iter, decltype(&cmark_iter_free)> it(cmark_iter_new(doc.get()),
                                                             cmark_iter_free);
  for (cmark_event_type event; (event = cmark_iter_next(it.get())) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(it.get());
    if (event == CMARK_EVENT_ENTER && cmark_node_get_type(node) == CMARK_NODE_CODE_BLOCK) {
      out.emplace_back(cmark_node_get_literal(node));
    }
  }
  return out;
}

// The text a chat shows of every <pre><code> element of Telegram `html`.
inline std::vector<std::string> telegram_pre_blocks(std::string_view html) {
  constexpr std::string_view kOpen = "<pre><code>";
  constexpr std::string_view kClose = "</code></pre>";
  std::vector<std::string> out;
  for (auto at = html.find(kOpen); at != std::string_view::npos; at = html.find(kOpen, at + 1)) {
    const auto end = html.find(kClose, at);
    if (end == std::string_view::npos) break;
    out.push_back(
        telegram_html_visible_text(html.substr(at + kOpen.size(), end - at - kOpen.size())));
  }
  return out;
}

}  // namespace quroui::channel::testing
