// The mirror of the remote skill catalog ("vantrel") into
// "<builtin_skills_dir>/vantrel/<name>/" (SKILL.md and
// ".pellix-vantrel.json"), configured by PELLIX_VANTREL_CATALOG_URL.
//
// Listings pass the gate, which syncs at most once per 60 s per process and
// waits for that sync at most 8 s: a slow catalog finishes in the
// background while the listing answers from what is on disk. Every request
// is limited to 8 s; redirects are followed only on the catalog's own
// origin, so the catalog cannot send the backend anywhere else. URLs are
// logged without their user information and query.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.h"
#include "base/json.h"
#include "base/task.h"
#include "quroui_extension/error.h"
#include "quroui_extension/skill_store.h"
#include "quroui_skill/listing.h"

namespace quroui::skill {

inline constexpr std::string_view kVantrelCatalogEnv = "PELLIX_VANTREL_CATALOG_URL";

struct VantrelCatalogSkill {
  std::string name;
  std::string description;
  std::optional<std::string> document;
  bool auto_inject = false;
};

struct VantrelCatalog {
  std::vector<VantrelCatalogSkill> skills;
};

struct VantrelMaterializedCatalog {
  std::vector<SkillListItem> skills;
  std::vector<extension::ScannedSkill> auto_skills;
};

// The trimmed value of PELLIX_VANTREL_CATALOG_URL; none when unset, not
// UTF-8 or blank.
std::optional<std::string> configured_vantrel_catalog_url();

// The gate every listing passes first (see the top of this file). Never
// fails; outcomes are only logged.
base::Task<void> sync_vantrel_catalog_if_configured(extension::SkillPaths paths);

// Forgets the last gated sync (tests run several servers' worth of gates in
// one process).
void reset_vantrel_sync_gate_for_tests();

// One full sync: the catalog, the documents it does not carry inline (one
// after another; a failed one is logged and skipped), then the cache.
base::Task<std::expected<VantrelMaterializedCatalog, extension::ExtensionError>>
sync_vantrel_catalog_from_url(extension::SkillPaths paths, std::string catalog_url);

// The pieces, exposed for tests.
std::expected<VantrelCatalog, extension::ExtensionError> parse_vantrel_catalog_payload(
    const base::Json& payload);
std::expected<std::string, extension::ExtensionError> vantrel_document_url(
    std::string_view catalog_url, std::string_view name);
std::optional<std::string> extract_vantrel_document_content(const base::Json& value);
std::string vantrel_http_error_message(int status, std::string_view body);
std::string redact_vantrel_error_summary(std::string_view summary);
// `url` without user information, query and fragment, for logs.
std::string vantrel_loggable_url(std::string_view url);
// Writes the cache for `catalog`. Blocking.
std::expected<VantrelMaterializedCatalog, extension::ExtensionError> materialize_vantrel_catalog(
    const extension::SkillPaths& paths, const VantrelCatalog& catalog);

}  // namespace quroui::skill
