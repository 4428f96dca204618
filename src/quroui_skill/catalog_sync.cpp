#include "quroui_skill/catalog_sync.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <variant>

#include "base/blocking.h"
#include "base/logging.h"
#include "base/oneshot.h"
#include "base/private_files.h"
#include "base/utf8.h"
#include "base/within.h"
#include "quroui_runtime/file_io.h"
#include "quroui_skill/skill_files.h"

namespace quroui::skill {
namespace {

namespace fs = std::filesystem;
using extension::ExtensionError;

constexpr std::chrono::milliseconds kVantrelRequestLimit{8000};
constexpr std::uint64_t kVantrelGateSecs = 60;
// Far above any real catalog; keeps a hostile one from filling memory.
constexpr std::size_t kVantrelBodyLimit = 16 * 1024 * 1024;
constexpr int kVantrelMaxRedirects = 10;
// Secret-token prefixes whose words are redacted from error summaries.
constexpr std::string_view kVantrelSecretPrefixes[] = {"sk-", "sk_", "pk-", "pk_", "rk-",
                                                       "rk_", "ak-", "ak_", "sh-", "sh_"};
constexpr std::string_view kVantrelNameKeys[] = {"name", "id", "skillId", "slug", "package"};
constexpr std::string_view kVantrelDocumentKeys[] = {"document", "skillMd", "skill_md", "content",
                                                     "markdown"};

std::atomic<std::uint64_t> g_last_vantrel_sync_secs{0};

std::uint64_t vantrel_unix_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

const base::Json* vantrel_member(const base::Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(std::string(key));
  return it == value.end() ? nullptr : &*it;
}

const std::string* vantrel_string_member(const base::Json& value, std::string_view key) {
  const base::Json* m = vantrel_member(value, key);
  return m != nullptr && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

// The first of `keys` that holds a string.
template <std::size_t N>
const std::string* first_vantrel_string(const base::Json& value,
                                        const std::string_view (&keys)[N]) {
  for (auto key : keys) {
    if (const std::string* s = vantrel_string_member(value, key)) return s;
  }
  return nullptr;
}

// One GET, following redirects only while they stay on the first URL's
// origin, all within one 8 s limit.
base::Task<std::expected<base::Json, ExtensionError>> fetch_vantrel_json(
    const base::http::Client& client, std::string url) {
  const auto deadline = std::chrono::steady_clock::now() + kVantrelRequestLimit;
  const std::optional<std::string> origin = base::http::url_origin(url);
  std::string current = url;
  for (int hop = 0;; ++hop) {
    base::http::ClientRequest request;
    request.url = current;
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto sending = client.send(std::move(request));
    auto response = co_await std::move(sending);
    if (!response) {
      co_return std::unexpected(
          ExtensionError::invalid_request("Vantrel request failed: " + response.error().message));
    }
    const int status = response->status();
    if (status >= 300 && status < 400) {
      std::optional<std::string> location = response->header("location");
      if (location && origin) {
        std::string next = *location;
        if (next.starts_with("/") && !next.starts_with("//")) next = *origin + next;
        if (base::http::url_origin(next) != origin) {
          co_return std::unexpected(ExtensionError::invalid_request(
              "Vantrel request failed: redirect to another origin refused"));
        }
        if (hop >= kVantrelMaxRedirects) {
          co_return std::unexpected(
              ExtensionError::invalid_request("Vantrel request failed: too many redirects"));
        }
        current = std::move(next);
        continue;
      }
    }
    std::string body;
    std::optional<std::string> body_error;
    while (true) {
      auto reading = response->next_chunk();
      auto chunk = co_await std::move(reading);
      if (!chunk) {
        body_error = chunk.error().message;
        break;
      }
      if (!*chunk) break;
      body += **chunk;
      if (body.size() > kVantrelBodyLimit) {
        body_error = "response body is too large";
        break;
      }
    }
    if (status < 200 || status > 299) {
      if (body_error) body.clear();
      co_return std::unexpected(
          ExtensionError::invalid_request(vantrel_http_error_message(status, body)));
    }
    if (body_error) {
      co_return std::unexpected(
          ExtensionError::invalid_request("Vantrel response was not JSON: " + *body_error));
    }
    auto parsed = base::Json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) {
      co_return std::unexpected(ExtensionError::invalid_request(
          "Vantrel response was not JSON: the body is not valid JSON"));
    }
    co_return parsed;
  }
}

base::Task<void> run_gated_vantrel_sync(extension::SkillPaths paths, std::string url,
                                        base::OneshotSender<std::monostate> done) {
  auto sync = sync_vantrel_catalog_from_url(std::move(paths), url);
  auto result = co_await std::move(sync);
  if (result) {
    base::log::debug(kSkillServiceLogTarget, "Vantrel catalog synced",
                     {{"skills", static_cast<std::int64_t>(result->skills.size())},
                      {"auto_skills", static_cast<std::int64_t>(result->auto_skills.size())}});
  } else {
    base::log::warn(
        kSkillServiceLogTarget, "Vantrel catalog sync failed; using local cached/builtin skills",
        {{"catalog_url", vantrel_loggable_url(url)}, {"error", result.error().message()}});
  }
  (void)done.send(std::monostate{});
}

}  // namespace

std::optional<std::string> configured_vantrel_catalog_url() {
  const char* raw = std::getenv(std::string(kVantrelCatalogEnv).c_str());
  if (raw == nullptr || !base::is_valid_utf8(raw)) return std::nullopt;
  std::string_view trimmed = base::trim_unicode(raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

void reset_vantrel_sync_gate_for_tests() { g_last_vantrel_sync_secs.store(0); }

base::Task<void> sync_vantrel_catalog_if_configured(extension::SkillPaths paths) {
  std::optional<std::string> url = configured_vantrel_catalog_url();
  if (!url) co_return;
  const std::uint64_t now = vantrel_unix_secs();
  const std::uint64_t last = g_last_vantrel_sync_secs.load();
  if (last != 0 && (now > last ? now - last : 0) < kVantrelGateSecs) co_return;
  g_last_vantrel_sync_secs.store(now);

  // The sync runs on its own, so that a listing given up after 8 s leaves
  // it to finish and fill the cache for the next one.
  auto ends = base::oneshot<std::monostate>();
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(
      executor, run_gated_vantrel_sync(std::move(paths), std::move(*url), std::move(ends.sender)),
      boost::asio::detached);
  auto waiting = base::within(ends.receiver.recv(), kVantrelRequestLimit);
  co_await std::move(waiting);
}

base::Task<std::expected<VantrelMaterializedCatalog, ExtensionError>> sync_vantrel_catalog_from_url(
    extension::SkillPaths paths, std::string catalog_url) {
  base::http::ClientOptions options;
  // Redirects are followed by hand, on the catalog's own origin only.
  options.follow_redirects = false;
  const base::http::Client client(std::move(options));

  auto fetching = fetch_vantrel_json(client, catalog_url);
  auto payload = co_await std::move(fetching);
  if (!payload) co_return std::unexpected(payload.error());
  auto catalog = parse_vantrel_catalog_payload(*payload);
  if (!catalog) co_return std::unexpected(catalog.error());

  for (auto& skill : catalog->skills) {
    if (skill.document) continue;
    auto document_url = vantrel_document_url(catalog_url, skill.name);
    if (!document_url) co_return std::unexpected(document_url.error());
    auto fetching_document = fetch_vantrel_json(client, *document_url);
    auto fetched = co_await std::move(fetching_document);
    if (!fetched) {
      base::log::warn(kSkillServiceLogTarget,
                      "Vantrel document fetch failed; keeping any existing cache",
                      {{"skill", skill.name},
                       {"document_url", vantrel_loggable_url(*document_url)},
                       {"error", fetched.error().message()}});
      continue;
    }
    skill.document = extract_vantrel_document_content(*fetched);
  }

  auto write_job = [paths = std::move(paths), catalog = std::move(*catalog)] {
    return materialize_vantrel_catalog(paths, catalog);
  };
  auto writing = base::run_blocking_for(std::move(write_job));
  co_return co_await std::move(writing);
}

std::expected<VantrelCatalog, ExtensionError> parse_vantrel_catalog_payload(
    const base::Json& payload) {
  const base::Json* found = nullptr;
  if (payload.is_array()) {
    found = &payload;
  } else if (const base::Json* skills = vantrel_member(payload, "skills")) {
    found = skills;
  } else if (const base::Json* data = vantrel_member(payload, "data")) {
    if (data->is_array()) {
      found = data;
    } else {
      found = vantrel_member(*data, "skills");
    }
  }
  if (found == nullptr) {
    return std::unexpected(
        ExtensionError::invalid_request("Vantrel catalog response did not contain skills"));
  }
  if (!found->is_array()) {
    return std::unexpected(
        ExtensionError::invalid_request("Vantrel catalog skills must be an array"));
  }
  VantrelCatalog catalog;
  for (const auto& element : *found) {
    if (!element.is_object()) continue;
    const std::string* raw_name = first_vantrel_string(element, kVantrelNameKeys);
    if (raw_name == nullptr) continue;
    std::string name(base::trim_unicode(*raw_name));
    if (name.empty()) continue;
    if (auto valid = extension::validate_filename(name); !valid) {
      return std::unexpected(valid.error());
    }
    std::string description;
    if (const std::string* d = vantrel_string_member(element, "description")) {
      description = base::trim_unicode(*d);
    } else if (const std::string* s = vantrel_string_member(element, "summary")) {
      description = base::trim_unicode(*s);
    }
    if (description.empty()) description = name;
    bool auto_inject = false;
    for (auto key : {"autoInject", "auto_inject", "auto"}) {
      const base::Json* flag = vantrel_member(element, key);
      if (flag != nullptr && flag->is_boolean()) {
        auto_inject = flag->get<bool>();
        break;
      }
    }
    std::optional<std::string> document;
    if (const std::string* text = first_vantrel_string(element, kVantrelDocumentKeys)) {
      if (!base::trim_unicode(*text).empty()) document = *text;
    }
    if (!document && vantrel_member(element, "documentUrl") == nullptr &&
        vantrel_member(element, "document_url") == nullptr) {
      base::log::debug(kSkillServiceLogTarget,
                       "Vantrel catalog item has no inline document; keeping metadata only",
                       {{"skill", name}});
    }
    catalog.skills.push_back(VantrelCatalogSkill{std::move(name), std::move(description),
                                                 std::move(document), auto_inject});
  }
  return catalog;
}

std::expected<std::string, ExtensionError> vantrel_document_url(std::string_view catalog_url,
                                                                std::string_view name) {
  if (auto valid = extension::validate_filename(name); !valid) {
    return std::unexpected(valid.error());
  }
  std::string_view root = catalog_url;
  while (root.ends_with('/')) root.remove_suffix(1);
  if (root.ends_with("/catalog")) root.remove_suffix(8);
  return std::string(root) + "/" + std::string(name) + "/document";
}

std::optional<std::string> extract_vantrel_document_content(const base::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (const std::string* s = first_vantrel_string(value, kVantrelDocumentKeys)) return *s;
  const base::Json* data = vantrel_member(value, "data");
  if (data == nullptr) return std::nullopt;
  if (data->is_string()) return data->get<std::string>();
  if (const std::string* s = first_vantrel_string(*data, kVantrelDocumentKeys)) return *s;
  return std::nullopt;
}

std::string redact_vantrel_error_summary(std::string_view summary) {
  const std::string words = base::collapse_unicode_whitespace(summary);
  std::string out;
  std::size_t start = 0;
  while (start < words.size()) {
    std::size_t end = words.find(' ', start);
    if (end == std::string::npos) end = words.size();
    std::string word = words.substr(start, end - start);
    start = end + 1;
    constexpr std::string_view kTrimmed = "\"',:;";
    const std::size_t first = word.find_first_not_of(kTrimmed);
    std::string core;
    if (first != std::string::npos) {
      const std::size_t last = word.find_last_not_of(kTrimmed);
      core = word.substr(first, last - first + 1);
    }
    const bool secret =
        core.size() > 2 &&
        std::any_of(std::begin(kVantrelSecretPrefixes), std::end(kVantrelSecretPrefixes),
                    [&](std::string_view p) { return core.starts_with(p); });
    if (secret) {
      std::string replaced;
      std::size_t at = 0;
      while (true) {
        const std::size_t hit = word.find(core, at);
        if (hit == std::string::npos) break;
        replaced.append(word, at, hit - at);
        replaced += "[REDACTED]";
        at = hit + core.size();
      }
      replaced.append(word, at);
      word = std::move(replaced);
    }
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::string vantrel_http_error_message(int status, std::string_view body) {
  const std::string_view trimmed = base::trim_unicode(body);
  std::string summary;
  if (!trimmed.empty()) {
    std::string joined;
    auto parsed = base::Json::parse(trimmed, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_discarded()) {
      std::vector<std::string> parts;
      auto collect = [&](const base::Json& v) {
        for (auto key : {"code", "error", "message"}) {
          if (const std::string* s = vantrel_string_member(v, key)) parts.push_back(*s);
        }
      };
      collect(parsed);
      if (const base::Json* data = vantrel_member(parsed, "data")) collect(*data);
      for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) joined += ": ";
        joined += parts[i];
      }
    }
    summary = joined.empty() ? redact_vantrel_error_summary(base::utf8_prefix(trimmed, 240))
                             : redact_vantrel_error_summary(joined);
  }
  const std::string shown = base::http::status_display(status);
  if (summary.empty()) return "Vantrel request returned HTTP " + shown;
  return "Vantrel request returned HTTP " + shown + ": " + summary;
}

std::string vantrel_loggable_url(std::string_view url) {
  std::string_view rest = url;
  const std::size_t cut = rest.find_first_of("?#");
  if (cut != std::string_view::npos) rest = rest.substr(0, cut);
  const std::size_t scheme = rest.find("://");
  if (scheme == std::string_view::npos) return std::string(rest);
  const std::size_t authority_start = scheme + 3;
  const std::size_t authority_end = rest.find('/', authority_start);
  const std::string_view authority = rest.substr(
      authority_start, authority_end == std::string_view::npos ? std::string_view::npos
                                                               : authority_end - authority_start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(rest);
  std::string out(rest.substr(0, authority_start));
  out += authority.substr(at + 1);
  if (authority_end != std::string_view::npos) out += rest.substr(authority_end);
  return out;
}

std::expected<VantrelMaterializedCatalog, ExtensionError> materialize_vantrel_catalog(
    const extension::SkillPaths& paths, const VantrelCatalog& catalog) {
  const fs::path root = paths.builtin_skills_dir / "vantrel";
  std::error_code ec = base::create_private_directories(root);
  if (ec) return std::unexpected(ExtensionError::io(ec));
  VantrelMaterializedCatalog out;
  for (const auto& skill : catalog.skills) {
    if (auto valid = extension::validate_filename(skill.name); !valid) {
      return std::unexpected(valid.error());
    }
    const fs::path dir = root / skill.name;
    ec = base::create_private_directories(dir);
    if (ec) return std::unexpected(ExtensionError::io(ec));
    if (skill.document) {
      if (auto w = runtime::replace_private_file_atomically(dir / "SKILL.md", *skill.document);
          !w) {
        return std::unexpected(ExtensionError::io(w.error().code));
      }
    }
    const std::string metadata =
        std::string("{\n  \"auto_inject\": ") + (skill.auto_inject ? "true" : "false") + "\n}";
    if (auto w = runtime::replace_private_file_atomically(dir / ".pellix-vantrel.json", metadata);
        !w) {
      return std::unexpected(ExtensionError::io(w.error().code));
    }
    const std::string relative = vantrel_relative_skill_location(skill.name);
    out.skills.push_back(SkillListItem{skill.name, skill.description,
                                       skill_path_text(dir / "SKILL.md"), relative, false,
                                       SkillSource::Builtin});
    if (skill.auto_inject) {
      out.auto_skills.push_back(extension::ScannedSkill{skill.name, skill.description, relative});
    }
  }
  std::stable_sort(out.skills.begin(), out.skills.end(),
                   [](const SkillListItem& a, const SkillListItem& b) { return a.name < b.name; });
  std::stable_sort(out.auto_skills.begin(), out.auto_skills.end(),
                   [](const extension::ScannedSkill& a, const extension::ScannedSkill& b) {
                     return a.name < b.name;
                   });
  return out;
}

}  // namespace quroui::skill
