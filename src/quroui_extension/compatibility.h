// Whether this host can run an extension: the host-version requirement an
// extension states, the extension API version it was written against, and
// which of two catalogue versions is the newer one. The texts follow the
// strict semantic-version rules of quroui_runtime/node_runtime/semver.h.
//
//   if (check_api_version(*manifest.api_version) != ApiVersionVerdict::Compatible) drop();
//   auto engine = check_engine_requirement(">=1.2", app_version);
#pragma once

#include <string>
#include <string_view>

namespace quroui::extension {

// The extension API this host implements.
inline constexpr std::string_view kSupportedApiVersion = "1.0.0";

enum class EngineVerdict {
  Compatible,
  Incompatible,
  // The requirement text is not a version requirement.
  InvalidRequirement,
  // The host's own version is not a semantic version ("dev"), so no
  // requirement can be judged; the caller decides what that means.
  HostUnknown,
};

struct EngineCheck {
  EngineVerdict verdict = EngineVerdict::Compatible;
  // The parser's message for InvalidRequirement (about the requirement) and
  // HostUnknown (about the host version); empty otherwise.
  std::string error;
};

// Judges `requirement` (">=1.2, <2") against the host version text. The host
// version is looked at first: with an unparsable one the answer is
// HostUnknown whatever the requirement says.
EngineCheck check_engine_requirement(std::string_view requirement, std::string_view host_version);

enum class ApiVersionVerdict { Compatible, Incompatible, Invalid };

// An extension's declared API version is compatible when it has the
// supported major number and does not order after the supported version,
// build metadata included: 1.0.0 and its pre-releases pass; 0.9.0, 1.0.1,
// 2.0.0 and 1.0.0+build.5 do not. A text that is no semantic version
// ("1.0", "v1.0.0") is Invalid.
ApiVersionVerdict check_api_version(std::string_view declared);

// True only when both texts are semantic versions and `candidate` orders
// strictly after `current` (build metadata as the last tiebreak, so
// 1.0.0+build.2 is newer than 1.0.0).
bool is_newer(std::string_view candidate, std::string_view current);

}  // namespace quroui::extension
