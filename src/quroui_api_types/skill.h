// The request and answer records of the /api/skills routes. Answers are
// written with their keys in declared order; every request field listed
// as required is a string, unknown keys are ignored and a key given twice
// rejects the body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"

namespace quroui::api_types {

enum class SkillSourceResponse { Builtin, Custom, Extension };
constexpr auto json_enum(base::Tag<SkillSourceResponse>) {
  using E = SkillSourceResponse;
  return base::enumeration<E>(
      "SkillSourceResponse",
      {{E::Builtin, "builtin"}, {E::Custom, "custom"}, {E::Extension, "extension"}});
}

struct SkillListItemResponse {
  std::string name;
  std::string description;
  std::string location;
  std::optional<std::string> relative_location;
  bool is_custom = false;
  SkillSourceResponse source = SkillSourceResponse::Builtin;
};
constexpr auto json_record(base::Tag<SkillListItemResponse>) {
  using R = SkillListItemResponse;
  return base::record<R>(
      "SkillListItemResponse", base::field("name", &R::name),
      base::field("description", &R::description), base::field("location", &R::location),
      base::optional("relative_location", &R::relative_location),
      base::field("is_custom", &R::is_custom), base::field("source", &R::source));
}

struct BuiltinAutoSkillResponse {
  std::string name;
  std::string description;
  std::string location;
};
constexpr auto json_record(base::Tag<BuiltinAutoSkillResponse>) {
  using R = BuiltinAutoSkillResponse;
  return base::record<R>("BuiltinAutoSkillResponse", base::field("name", &R::name),
                         base::field("description", &R::description),
                         base::field("location", &R::location));
}

struct ReadSkillInfoRequest {
  std::string skill_path;
};
constexpr auto json_record(base::Tag<ReadSkillInfoRequest>) {
  using R = ReadSkillInfoRequest;
  return base::record<R>("ReadSkillInfoRequest", base::field("skill_path", &R::skill_path));
}

struct ReadSkillInfoResponse {
  std::string name;
  std::string description;
};
constexpr auto json_record(base::Tag<ReadSkillInfoResponse>) {
  using R = ReadSkillInfoResponse;
  return base::record<R>("ReadSkillInfoResponse", base::field("name", &R::name),
                         base::field("description", &R::description));
}

struct SkillPathsResponse {
  std::string user_skills_dir;
  std::string builtin_skills_dir;
};
constexpr auto json_record(base::Tag<SkillPathsResponse>) {
  using R = SkillPathsResponse;
  return base::record<R>("SkillPathsResponse", base::field("user_skills_dir", &R::user_skills_dir),
                         base::field("builtin_skills_dir", &R::builtin_skills_dir));
}

struct ImportSkillRequest {
  std::string skill_path;
};
constexpr auto json_record(base::Tag<ImportSkillRequest>) {
  using R = ImportSkillRequest;
  return base::record<R>("ImportSkillRequest", base::field("skill_path", &R::skill_path));
}

// An entry of a skill's folder that an import left out: its path relative
// to the folder, and why.
struct SkippedSkillEntryResponse {
  std::string path;
  std::string reason;
};
constexpr auto json_record(base::Tag<SkippedSkillEntryResponse>) {
  using R = SkippedSkillEntryResponse;
  return base::record<R>("SkippedSkillEntryResponse", base::field("path", &R::path),
                         base::field("reason", &R::reason));
}

struct ImportSkillResponse {
  std::string skill_name;
  std::vector<std::string> skill_names;
  // Written only when the import left something out.
  std::vector<SkippedSkillEntryResponse> skipped;
};
constexpr auto json_record(base::Tag<ImportSkillResponse>) {
  using R = ImportSkillResponse;
  return base::record<R>("ImportSkillResponse", base::field("skill_name", &R::skill_name),
                         base::with_default("skill_names", &R::skill_names, base::kOmitIfEmpty),
                         base::with_default("skipped", &R::skipped, base::kOmitIfEmpty));
}

struct ExportSkillRequest {
  std::string skill_path;
  std::string target_dir;
};
constexpr auto json_record(base::Tag<ExportSkillRequest>) {
  using R = ExportSkillRequest;
  return base::record<R>("ExportSkillRequest", base::field("skill_path", &R::skill_path),
                         base::field("target_dir", &R::target_dir));
}

struct ScanForSkillsRequest {
  std::string folder_path;
};
constexpr auto json_record(base::Tag<ScanForSkillsRequest>) {
  using R = ScanForSkillsRequest;
  return base::record<R>("ScanForSkillsRequest", base::field("folder_path", &R::folder_path));
}

struct ScannedSkillResponse {
  std::string name;
  std::string description;
  std::string path;
};
constexpr auto json_record(base::Tag<ScannedSkillResponse>) {
  using R = ScannedSkillResponse;
  return base::record<R>("ScannedSkillResponse", base::field("name", &R::name),
                         base::field("description", &R::description),
                         base::field("path", &R::path));
}

struct ScanForSkillsResponse {
  std::vector<ScannedSkillResponse> skills;
};
constexpr auto json_record(base::Tag<ScanForSkillsResponse>) {
  using R = ScanForSkillsResponse;
  return base::record<R>("ScanForSkillsResponse", base::field("skills", &R::skills));
}

struct AddExternalPathRequest {
  std::string name;
  std::string path;
};
constexpr auto json_record(base::Tag<AddExternalPathRequest>) {
  using R = AddExternalPathRequest;
  return base::record<R>("AddExternalPathRequest", base::field("name", &R::name),
                         base::field("path", &R::path));
}

struct RemoveExternalPathRequest {
  std::string path;
};
constexpr auto json_record(base::Tag<RemoveExternalPathRequest>) {
  using R = RemoveExternalPathRequest;
  return base::record<R>("RemoveExternalPathRequest", base::field("path", &R::path));
}

struct NamedPathResponse {
  std::string name;
  std::string path;
};
constexpr auto json_record(base::Tag<NamedPathResponse>) {
  using R = NamedPathResponse;
  return base::record<R>("NamedPathResponse", base::field("name", &R::name),
                         base::field("path", &R::path));
}

struct ExternalSkillSourceResponse {
  std::string name;
  std::string path;
  std::string source;
  std::uint64_t skill_count = 0;
  std::vector<ScannedSkillResponse> skills;
};
constexpr auto json_record(base::Tag<ExternalSkillSourceResponse>) {
  using R = ExternalSkillSourceResponse;
  return base::record<R>("ExternalSkillSourceResponse", base::field("name", &R::name),
                         base::field("path", &R::path), base::field("source", &R::source),
                         base::field("skill_count", &R::skill_count),
                         base::field("skills", &R::skills));
}

struct ReadBuiltinResourceRequest {
  std::string file_name;
};
constexpr auto json_record(base::Tag<ReadBuiltinResourceRequest>) {
  using R = ReadBuiltinResourceRequest;
  return base::record<R>("ReadBuiltinResourceRequest", base::field("file_name", &R::file_name));
}

struct ReadAssistantRuleRequest {
  std::string assistant_id;
  std::optional<std::string> locale;
};
constexpr auto json_record(base::Tag<ReadAssistantRuleRequest>) {
  using R = ReadAssistantRuleRequest;
  return base::record<R>("ReadAssistantRuleRequest", base::field("assistant_id", &R::assistant_id),
                         base::optional("locale", &R::locale));
}

struct WriteAssistantRuleRequest {
  std::string assistant_id;
  std::string content;
  std::optional<std::string> locale;
};
constexpr auto json_record(base::Tag<WriteAssistantRuleRequest>) {
  using R = WriteAssistantRuleRequest;
  return base::record<R>("WriteAssistantRuleRequest", base::field("assistant_id", &R::assistant_id),
                         base::field("content", &R::content), base::optional("locale", &R::locale));
}

struct MaterializeSkillsRequest {
  std::string conversation_id;
  std::vector<std::string> skills;
};
constexpr auto json_record(base::Tag<MaterializeSkillsRequest>) {
  using R = MaterializeSkillsRequest;
  return base::record<R>("MaterializeSkillsRequest",
                         base::field("conversation_id", &R::conversation_id),
                         base::with_default("skills", &R::skills).alias("enabled_skills"));
}

struct MaterializedSkillRef {
  std::string name;
  std::string source_path;
};
constexpr auto json_record(base::Tag<MaterializedSkillRef>) {
  using R = MaterializedSkillRef;
  return base::record<R>("MaterializedSkillRef", base::field("name", &R::name),
                         base::field("source_path", &R::source_path));
}

struct MaterializeSkillsResponse {
  std::vector<MaterializedSkillRef> skills;
};
constexpr auto json_record(base::Tag<MaterializeSkillsResponse>) {
  using R = MaterializeSkillsResponse;
  return base::record<R>("MaterializeSkillsResponse", base::field("skills", &R::skills));
}

// POST /api/skills/sync-vantrel takes any JSON object; no field is read.
struct SyncVantrelRequest {};
constexpr auto json_record(base::Tag<SyncVantrelRequest>) {
  return base::record<SyncVantrelRequest>("SyncVantrelRequest");
}

struct SyncVantrelResponse {
  std::uint64_t auto_skills = 0;
  std::uint64_t skills = 0;
};
constexpr auto json_record(base::Tag<SyncVantrelResponse>) {
  using R = SyncVantrelResponse;
  return base::record<R>("SyncVantrelResponse", base::field("auto_skills", &R::auto_skills),
                         base::field("skills", &R::skills));
}

}  // namespace quroui::api_types
