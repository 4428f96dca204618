// The two JSON files of an installed ACP bridge that another program writes
// or owns: the tool root's "manifest.json" (how to launch the bridge; written
// by the local preparation, read back by validation) and the fields read
// from an installed npm package's "package.json".
//
// Both are read with the record toolkit, so the usual reading rules hold:
// unknown keys are ignored, a known key given twice is refused, wrong types
// are refused with the reader's own text.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/record.h"

namespace quroui::runtime::acp_tool_runtime {

// The file name of the manifest inside a tool root.
inline constexpr std::string_view kManifestFileName = "manifest.json";

// What "manifest.json" says. It holds no version, platform or checksum:
// which tool and version it belongs to follows only from the directory it
// lies in.
//   entrypoint    the bridge's entry script relative to the tool root, with
//                 "/" separators; required
//   path_entries  directories relative to the tool root to put in front of
//                 PATH when the bridge runs; missing reads as empty
struct LocalArtifactManifest {
  std::string entrypoint;
  std::vector<std::string> path_entries;

  friend bool operator==(const LocalArtifactManifest&, const LocalArtifactManifest&) = default;
};
constexpr auto json_record(base::Tag<LocalArtifactManifest>) {
  using R = LocalArtifactManifest;
  return base::record<R>("LocalArtifactManifest", base::field("entrypoint", &R::entrypoint),
                         base::with_default("path_entries", &R::path_entries));
}

// The manifest as it is written: the same two keys in the same order.
using LocalArtifactManifestWrite = LocalArtifactManifest;

// Reads a manifest from its file text. Fails with the reader's text when the
// text is not JSON, "entrypoint" is missing or not a string, "path_entries"
// is not an array of strings, or either key stands twice.
std::expected<LocalArtifactManifest, base::ReadError> read_manifest(std::string_view text);

// The file text of a manifest: indented by two spaces per level, one key per
// line, each array item on a line of its own (an empty array as "[]"), and
// no newline after the closing brace.
std::string manifest_text(const LocalArtifactManifestWrite& manifest);

// The fields of an installed package's "package.json" that the ACP tool code
// uses; every other key is ignored. The members of `bin` and `exports`
// objects are held in ascending byte order of their keys, whatever their
// order in the file, so "the first usable entry" of a map is well defined.
//   name     required
//   main     absent when missing or null
//   bin      any JSON value; null when missing
//   exports  any JSON value; null when missing
struct InstalledPackageJson {
  std::string name;
  std::optional<std::string> main;
  base::Json bin;
  base::Json exports;

  friend bool operator==(const InstalledPackageJson&, const InstalledPackageJson&) = default;
};
constexpr auto json_record(base::Tag<InstalledPackageJson>) {
  using R = InstalledPackageJson;
  return base::record<R>("InstalledPackageJson", base::field("name", &R::name),
                         base::optional("main", &R::main), base::with_default("bin", &R::bin),
                         base::with_default("exports", &R::exports));
}

// Reads the used fields from a "package.json" text; fails with the reader's
// text when "name" is missing or a used key has the wrong type or stands
// twice.
std::expected<InstalledPackageJson, base::ReadError> read_installed_package_json(
    std::string_view text);

}  // namespace quroui::runtime::acp_tool_runtime
