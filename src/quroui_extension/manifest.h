// Reading an extension manifest: bytes to a checked ExtensionManifest.
//
//   auto manifest = parse_manifest_inner(bytes, extension_dir);
//
// parse_manifest_inner runs five steps, the first fault ending it:
//   1. the bytes are parsed as strict JSON (Json); a key repeated in the
//      text keeps its last value;
//   2. with an extension directory, every string value that starts with
//      "$file:" is replaced by the named file of the extension
//      (resolve_file_refs); without one (an installer's check) such strings
//      stay as they are;
//   3. a top-level object is normalised (normalize_manifest): camelCase
//      keys move to their snake_case spelling (the snake_case one wins when
//      both are given) and older shapes take the current one;
//   4. the tree is read into the records (read_manifest; Json with the
//      reader's text, such as "missing field `version`");
//   5. validate_manifest.
// Every step is synchronous and shares nothing with other calls.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>

#include "base/json.h"
#include "quroui_extension/error.h"
#include "quroui_extension/manifest_types.h"

namespace quroui::extension {

// The manifest file of every extension directory.
inline constexpr std::string_view kManifestFileName = "quro-extension.json";

std::expected<ExtensionManifest, ExtensionError> parse_manifest_inner(
    std::string_view bytes, const std::optional<std::filesystem::path>& extension_dir);

// The canonical paths of the referenced files being expanded right now.
using ReferenceChain = std::set<std::filesystem::path>;

// Expands "$file:" strings depth first, arrays in order and objects in key
// order (member names are never expanded). A reference is a string of at
// least six bytes starting with exactly "$file:"; its path is the rest with
// every leading "$file:" and the surrounding Unicode white space removed,
// relative to `extension_dir` (an absolute one stands alone). Faults, all
// carrying that path text: it does not resolve (FileReferenceNotFound); it
// lies outside the directory, also through a link (PathTraversal); it is
// already being expanded (ManifestValidation "circular $file reference
// detected: <path>"); the directory cannot be canonicalised or the file not
// read as UTF-8 (Io). A file whose extension is json, jsonc or json5 is
// parsed as strict JSON (Json on failure) and expanded in turn, its own
// references again relative to the extension's directory; any other file
// gives its text with the trailing line feeds removed (carriage returns
// stay).
std::expected<base::Json, ExtensionError> resolve_file_refs(
    base::Json value, const std::filesystem::path& extension_dir, ReferenceChain& chain);

// Renames member `from` of `object` to `to`; when `to` is already there,
// `from` is dropped instead. Nothing happens without `from` or when
// `object` is not an object.
void move_key(base::Json& object, std::string_view from, std::string_view to);

// An assistant or agent entry in place: "avatar" becomes "icon",
// "systemPrompt" "system_prompt", and a string "contextFile" becomes a
// "context" of "@file:<value>" unless a "context" is given (a contextFile
// is dropped in every other case). Anything but an object is left alone.
void normalize_assistant(base::Json& value);

// Step 3 on a top-level object: the camelCase moves of the manifest, its
// i18n, lifecycle and contributes sections and of each contribution entry,
// an MCP server's "id" taken from its "name", a channel plugin's "id" from
// its "type", an i18n "defaultLocale" turned into "locales", and the older
// web-UI object turned into its list of entries.
void normalize_manifest(base::Json& manifest);

// Step 4: reads the normalised tree. The second spellings some entries
// accept ("enabledSkills", "presetAgentType" of an assistant,
// "credentialFields", "configFields", a position's "relative_to") are read
// as their key; an entry holding both is "duplicate field `<key>`". A value
// that is not an object (or array) is "invalid type: ..., expected struct
// ExtensionManifest".
std::expected<ExtensionManifest, ExtensionError> read_manifest(base::Json value);

// The checks every manifest passes before an extension is used, in order:
// a non-empty name (ManifestValidation), no reserved prefix ("quro-",
// "internal-", "builtin-", "system-", compared on the Unicode-lowercased
// name; ReservedPrefix), a non-empty version (ManifestValidation), a strict
// semantic version (InvalidVersion with the parser's reason).
std::expected<void, ExtensionError> validate_manifest(const ExtensionManifest& manifest);

// The manifest as a JSON value that parse_manifest_inner reads back to the
// same record (snake_case keys, ascending key order).
base::Json manifest_json(const ExtensionManifest& manifest);

}  // namespace quroui::extension
