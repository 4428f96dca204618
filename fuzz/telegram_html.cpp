// An agent's Markdown reply (whatever the model wrote) built into the HTML
// the Telegram Bot API is sent, and the visible text read back from it.
//
// An input that starts with "*" stands for its rest repeated up to 64 KiB,
// so that long runs of markup are reachable from short inputs; building
// that takes super-linear time shows up as a libFuzzer timeout.
//
// Properties, checked by a reader of its own (not the builder's): the HTML
// holds only <b>, <i>, <s>, <code>, <pre> and <a href="...">, each closed, all
// nested, never around nothing; no entity holds code, and a block stands
// alone; every "<" and "&" of it belongs to a tag or to one of &lt; &gt;
// &amp; &quot;, and '"' never ends an address early. Valid UTF-8 in gives
// valid UTF-8 out, and the visible text of a reply without markup
// characters is the reply. Without "[", every link shows its own address
// and holds no markup. The HTML cut to Telegram's limit holds to the
// same rules, shows at most 4096 UTF-16 units, and shows the beginning of
// what the whole HTML shows followed by "..." (or is the HTML, when that
// fits), cut between two grapheme clusters of it.
#include "quroui_channel/telegram_html.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "fuzz/check.h"
#include "quroui_channel/plugins/telegram/helpers.h"

namespace {

constexpr std::size_t kTgHtmlRepeatedSize = std::size_t{64} << 10;

std::string tg_html_input(std::string_view data) {
  if (!data.starts_with('*') || data.size() < 2) return std::string(data);
  const std::string_view unit = data.substr(1);
  std::string text;
  while (text.size() < kTgHtmlRepeatedSize) text += unit;
  return text;
}

bool tg_html_entity_at(std::string_view html, std::size_t at) {
  const auto rest = html.substr(at);
  return rest.starts_with("&lt;") || rest.starts_with("&gt;") || rest.starts_with("&amp;") ||
         rest.starts_with("&quot;");
}

// Telegram's measure: UTF-16 code units (a byte that starts no character
// is sent as U+FFFD, one unit).
std::size_t tg_html_utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t n = base::utf8_sequence_length(text.substr(pos));
    units += n == 4 ? 2 : 1;
    pos += n == 0 ? 1 : n;
  }
  return units;
}

// Walks the HTML as Telegram's parser would and checks the properties.
void tg_html_check(std::string_view html) {
  struct Open {
    std::string name;
    bool shown_anything = false;
  };
  std::vector<Open> open;
  auto mark_shown = [&open] {
    for (auto& o : open) o.shown_anything = true;
  };
  for (std::size_t i = 0; i < html.size();) {
    const char c = html[i];
    if (c == '&') {
      fuzz::require(tg_html_entity_at(html, i), "every & opens an entity");
      mark_shown();
      i = html.find(';', i) + 1;
      continue;
    }
    if (c == '>') fuzz::require(false, "no > outside a tag");
    if (c != '<') {
      mark_shown();
      ++i;
      continue;
    }
    const auto end = html.find('>', i);
    fuzz::require(end != std::string_view::npos, "every tag ends");
    const std::string_view tag = html.substr(i, end + 1 - i);
    i = end + 1;
    if (tag.starts_with("</")) {
      const std::string_view name = tag.substr(2, tag.size() - 3);
      fuzz::require(!open.empty() && open.back().name == name, "an end tag closes the innermost");
      fuzz::require(open.back().shown_anything, "no tag around nothing");
      open.pop_back();
      continue;
    }
    std::string name;
    if (tag.starts_with("<a href=\"")) {
      const std::string_view address = tag.substr(9, tag.size() - 11);
      fuzz::require(tag.ends_with("\">"), "an address is quoted");
      fuzz::require(address.find('"') == std::string_view::npos, "no \" ends an address early");
      fuzz::require(address.find('<') == std::string_view::npos, "no < inside an address");
      for (std::size_t k = address.find('&'); k != std::string_view::npos;
           k = address.find('&', k + 1)) {
        fuzz::require(tg_html_entity_at(address, k), "every & of an address opens an entity");
      }
      name = "a";
    } else {
      name = std::string(tag.substr(1, tag.size() - 2));
      fuzz::require(name == "b" || name == "i" || name == "s" || name == "code" || name == "pre",
                    "only the supported tags");
    }
    for (const auto& o : open) {
      fuzz::require(o.name != "code" && !(o.name == "pre" && name != "code"),
                    "nothing inside code");
    }
    if (name == "code") {
      const bool in_pre = !open.empty() && open.back().name == "pre";
      fuzz::require(open.empty() || in_pre, "no entity holds code");
    }
    if (name == "pre") fuzz::require(open.empty(), "a block stands alone");
    if (name == "a") {
      for (const auto& o : open) fuzz::require(o.name != "a", "no link inside a link");
    }
    open.push_back({name, false});
  }
  fuzz::require(open.empty(), "every tag is closed");
}

// Whether the reply holds "<a" in any case, which may open an anchor.
bool tg_html_has_raw_anchor(std::string_view markdown) {
  for (std::size_t at = markdown.find('<'); at != std::string_view::npos;
       at = markdown.find('<', at + 1)) {
    if (at + 1 < markdown.size() && (markdown[at + 1] == 'a' || markdown[at + 1] == 'A')) {
      return true;
    }
  }
  return false;
}

void tg_html_check_autolinks(std::string_view html) {
  constexpr std::string_view kOpen = "<a href=\"";
  for (std::size_t at = html.find(kOpen); at != std::string_view::npos;
       at = html.find(kOpen, at + 1)) {
    const std::size_t quote = html.find('"', at + kOpen.size());
    const std::size_t close = html.find("</a>", quote);
    fuzz::require(quote != std::string_view::npos && close != std::string_view::npos,
                  "a link is closed");
    const std::string href = quroui::channel::telegram_html_visible_text(
        html.substr(at + kOpen.size(), quote - at - kOpen.size()));
    const std::string_view inner = html.substr(quote + 2, close - quote - 2);
    fuzz::require(inner.find('<') == std::string_view::npos, "no markup inside an address");
    const std::string shown = quroui::channel::telegram_html_visible_text(inner);
    fuzz::require(href == shown || href == "http://" + shown, "an address shows as it links");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string markdown = tg_html_input(fuzz::as_text(data, size));
  const std::string html = quroui::channel::markdown_to_telegram_html(markdown);
  tg_html_check(html);
  const std::string visible = quroui::channel::telegram_html_visible_text(html);
  if (base::is_valid_utf8(markdown)) {
    fuzz::require(base::is_valid_utf8(html), "valid UTF-8 stays valid");
    fuzz::require(base::is_valid_utf8(visible), "the visible text is valid UTF-8");
  }
  if (markdown.find_first_of("*_`[\\~<") == std::string::npos) {
    fuzz::require(visible == markdown, "a reply without markup shows as written");
  }
  // Without "[" or a raw anchor of its own, every link is an address the
  // reply wrote: it shows that address ("www." ones are linked with
  // "http://" before them). An anchor links its href with its own text.
  if (markdown.find('[') == std::string::npos && !tg_html_has_raw_anchor(markdown)) {
    tg_html_check_autolinks(html);
  }
  const std::string cut = quroui::channel::telegram::truncate_message(html, true);
  tg_html_check(cut);
  const std::string cut_visible = quroui::channel::telegram_html_visible_text(cut);
  fuzz::require(tg_html_utf16_units(cut_visible) <= 4096, "the cut fits Telegram's limit");
  if (cut != html) {
    fuzz::require(
        cut_visible.ends_with("...") &&
            visible.starts_with(std::string_view(cut_visible).substr(0, cut_visible.size() - 3)),
        "the cut shows the beginning of the reply");
    const std::size_t kept = cut_visible.size() - 3;
    fuzz::require(base::grapheme_floor(visible, kept) == kept,
                  "the cut leaves no grapheme cluster in part");
  }
  return 0;
}
