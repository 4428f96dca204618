// The addresses an agent's Markdown reply links without link syntax: the
// autolinks of CommonMark ("<scheme:address>", "<local@domain>") and the
// bare addresses GitHub's reader links ("https://...", "www...."). Both are
// read before emphasis, so that the characters of an address ("__init__",
// "*", "&") stay as written. Pure functions of their input.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace quroui::channel {

// The autolink opening `text` ("<" first): its length with both brackets,
// and whether it is an e-mail address (its link is "mailto:" + address).
struct AngleAutolink {
  std::size_t length = 0;
  bool email = false;
};
std::optional<AngleAutolink> angle_autolink_at(std::string_view text);

// A bare address starting at `text[pos]`, read as GitHub's Markdown reader
// reads one in the paragraph `text[begin, end)`: "http://", "https://" or
// "ftp://" (any case) after no ASCII letter, or "www." at the start, after
// white space or after one of "*_~("; a host with no "_" in its last two
// labels; then everything up to white space or "<", less the trailing
// punctuation ("?!.,:*_~'\"", a ")" that closes no "(", an entity-like
// "&name;"). Its end, and whether it is a "www." address (linked with
// "http://" before it).
//
// `memo` carries what one look learnt to the next, so that looks at ever
// later places of one paragraph cost linear time in all (a host that
// fails for a "_" is not read again from every "_www." inside it).
struct BareUrl {
  std::size_t end = 0;
  bool www = false;
};
struct BareUrlMemo {
  // Every "www." address starting before this place fails.
  std::size_t www_fails_before = 0;
};
std::optional<BareUrl> bare_url_at(std::string_view text, std::size_t pos, std::size_t begin,
                                   std::size_t end, BareUrlMemo& memo);

// Whether `c` may start a bare address (a cheap test before bare_url_at).
constexpr bool may_start_bare_url(char c) {
  return c == 'h' || c == 'H' || c == 'f' || c == 'F' || c == 'w';
}

}  // namespace quroui::channel
