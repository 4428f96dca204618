// The hub catalogue, a file placed in the install directory from outside:
// whatever the text, a catalogue or a reason, never a crash.
//
// Properties: a refused text says why; a read catalogue writes back and
// reads again to the same entries; every entry's status is one the listing
// may show, and a name the check admits holds no path step.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "fuzz/check.h"
#include "quroui_extension/hub_index.h"

namespace ext = quroui::extension;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto index = ext::read_hub_index(fuzz::as_text(data, size));
  if (!index) {
    fuzz::require(!index.error().empty(), "a refused catalogue says why");
    return 0;
  }
  const auto reread = ext::read_hub_index(base::write_json(*index));
  fuzz::require(reread.has_value(), "a written catalogue reads back");
  fuzz::require(reread->extensions.size() == index->extensions.size(),
                "a written catalogue keeps its entries");
  const std::map<std::string, std::string> loaded{{"demo", "1.0.0"}};
  for (std::size_t i = 0; i < index->extensions.size(); ++i) {
    const auto& e = index->extensions[i];
    fuzz::require(reread->extensions[i].name == e.name &&
                      reread->extensions[i].version == e.version &&
                      reread->extensions[i].tags == e.tags,
                  "an entry reads back the same");
    const auto status = ext::resolve_status(e, loaded);
    fuzz::require(status == ext::HubExtensionStatus::Installed ||
                      status == ext::HubExtensionStatus::NotInstalled ||
                      status == ext::HubExtensionStatus::UpdateAvailable,
                  "the listing shows only installed, not installed or an update");
    if (ext::validate_hub_name(e.name)) {
      fuzz::require(e.name.find('/') == std::string::npos &&
                        e.name.find("..") == std::string::npos && !e.name.empty(),
                    "an admitted name is one directory below the install directory");
    }
  }
  return 0;
}
