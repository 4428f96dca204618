// An agent's Markdown reply as the HTML subset of the Telegram Bot API
// (parse mode HTML), built as a tree so that the Bot API always accepts it:
// every tag it writes is closed, tags nest, and nothing of the reply's text
// is lost. A pure function of its input, safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quroui::channel {

// What the reply's Markdown becomes:
// - a fenced block ("```", an optional language word and a line feed, the
//   code, "```") becomes <pre><code>; the language word is dropped;
// - a code span (`code`) becomes <code>; code keeps every character;
// - a block of tilde fences ("~~~" or longer opening a line, the rest of
//   that line its info string, up to a line of at least as many tildes)
//   becomes <pre><code> too;
// - **text** and __text__ become <b>, *text* and _text_ <i>, after the
//   delimiter rules of CommonMark (flanking runs, no underscore emphasis
//   inside a word, the rule of three), except that no emphasis reaches
//   across a line feed; a delimiter that closes nothing stays as written;
// - ~~text~~ becomes <s> (two tildes on each side, flanking as "*");
// - [text](address) becomes <a href="address">, its text formatted too;
//   the address's character references are read ("&amp;" is "&").
// - autolinks ("<https://...>") and bare addresses ("https://...",
//   "www....", as GitHub's reader finds them: see autolinks.h) are read
//   before emphasis and become <a href> with the address as its text, so
//   that "__init__.py" or "?q=*x*" in an address stays as written; an
//   e-mail autolink ("<a@b.org>") is shown as its address, as text. Inside
//   a link's text nothing is linked again.
// A backslash before an ASCII punctuation character shows the character
// alone, and makes it plain. "<", ">" and "&" of the text, and also '"' of
// an address, are escaped. Telegram lets no entity contain code, so
// emphasis around a code span is closed before it and opened again after
// it, and code inside a link's text is shown as plain text. No tag is
// written around nothing.
std::string markdown_to_telegram_html(std::string_view markdown);

// The text a Telegram chat shows for `html`: the tags left out and the
// entities decoded (&lt; &gt; &amp; &quot; and numeric references naming a
// Unicode scalar value; any other "&" stays as written).
std::string telegram_html_visible_text(std::string_view html);

}  // namespace quroui::channel
