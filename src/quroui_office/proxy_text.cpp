#include <algorithm>

#include "base/utf8.h"
#include "quroui_office/proxy.h"

namespace quroui::office {
namespace {

// Keeps the page's own navigation (script calls, history entries, clicks on
// root-relative links) under the proxy base. PROXY_BASE_PLACEHOLDER is
// replaced by the base.
constexpr std::string_view kNavigationGuard =
    "<script>(function(b){"
    "function rw(u){if(u===undefined||u===null||u==='')return u;var s=String(u);"
    "var m=/^https?:\\/\\/(localhost|127\\.0\\.0\\.1)(:\\d+)?(\\/[^?#]*)?([?#].*)?$/.exec(s);"
    "if(m){var p=(m[3]||'/')+(m[4]||'');if(p.indexOf(b)!==0)return b+p;return p;}"
    "if(s.charAt(0)==='/'&&s.charAt(1)!=='/'&&s.indexOf(b)!==0)return b+s;return s;}"
    "var L=window.location,oa=L.assign.bind(L),orp=L.replace.bind(L);"
    "try{L.assign=function(u){return oa(rw(u));};L.replace=function(u){return orp(rw(u));};}"
    "catch(e){}"
    "var H=window.history,ops=H.pushState.bind(H),ors=H.replaceState.bind(H);"
    "H.pushState=function(s,t,u){return arguments.length>2?ops(s,t,rw(u)):ops(s,t);};"
    "H.replaceState=function(s,t,u){return arguments.length>2?ors(s,t,rw(u)):ors(s,t);};"
    "try{Object.defineProperty(L,'href',{configurable:true,get:function(){return L.toString();},"
    "set:function(u){oa(rw(u));}});}catch(e){}"
    "document.addEventListener('click',function(ev){var n=ev.target;"
    "while(n&&n.nodeName!=='A')n=n.parentNode;if(!n||!n.getAttribute)return;"
    "var h=n.getAttribute('href');"
    "if(h&&h.charAt(0)==='/'&&h.charAt(1)!=='/'&&h.indexOf(b)!==0){ev.preventDefault();oa(b+h);}"
    "},true);"
    "})('PROXY_BASE_PLACEHOLDER');</script>\n";

}  // namespace

std::string proxy_ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Tab or space to tilde only.
bool proxy_visible_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

bool is_hop_by_hop(std::string_view n) {
  static constexpr std::string_view kHopByHop[] = {"te",
                                                   "trailer",
                                                   "upgrade",
                                                   "connection",
                                                   "keep-alive",
                                                   "transfer-encoding",
                                                   "proxy-authenticate",
                                                   "proxy-authorization",
                                                   "authorization",
                                                   "cookie"};
  return std::find(std::begin(kHopByHop), std::end(kHopByHop), n) != std::end(kHopByHop);
}

std::string build_target_url(std::uint16_t port, std::string_view rest) {
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  if (rest.empty() || rest.front() != '/') url += '/';
  url += rest;
  return url;
}

std::string rewrite_location(std::string_view target, std::uint16_t port, std::string_view base) {
  const std::string a = "http://localhost:" + std::to_string(port);
  const std::string b = "http://127.0.0.1:" + std::to_string(port);
  std::string candidate;
  if (target.starts_with(a)) {
    candidate = std::string(base) + std::string(target.substr(a.size()));
  } else if (target.starts_with(b)) {
    candidate = std::string(base) + std::string(target.substr(b.size()));
  } else {
    candidate = std::string(target);
  }
  if (candidate.empty()) return candidate;
  if (candidate == "/") return std::string(base) + "/";
  if (candidate.front() != '/' || candidate.starts_with("//")) return candidate;
  if (candidate.starts_with(base)) return candidate;
  return std::string(base) + candidate;
}

bool is_html_content_type(const HeaderPairs& headers) {
  for (const auto& [name, value] : headers) {
    if (!base::http::iequals(name, "content-type")) continue;
    return proxy_visible_value(value) && value.find("text/html") != std::string::npos;
  }
  return false;
}

std::string inject_navigation_guard(std::string_view body, std::string_view base) {
  const std::string text = base::utf8_lossy(body);
  std::string script(kNavigationGuard);
  constexpr std::string_view kPlaceholder = "PROXY_BASE_PLACEHOLDER";
  for (auto at = script.find(kPlaceholder); at != std::string::npos;
       at = script.find(kPlaceholder, at + base.size())) {
    script.replace(at, kPlaceholder.size(), base);
  }
  const std::string lower = proxy_ascii_lower(text);
  const auto head = lower.find("<head");
  const auto close = head == std::string::npos ? std::string::npos : text.find('>', head);
  if (close == std::string::npos) return script + text;
  std::string out;
  out.reserve(text.size() + script.size());
  out.append(text, 0, close + 1).append(script).append(text, close + 1);
  return out;
}

}  // namespace quroui::office
