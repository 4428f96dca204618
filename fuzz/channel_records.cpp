// The chat channels' readers of outside text: a plugin configuration as an
// enable request carries it (an already parsed value), the same as the
// decrypted `config` column of a stored plugin row (text, whatever wrote
// the file), and the /api/channel request bodies.
//
// Properties: every record that reads writes text that reads back to the
// same record (rest-of-keys maps included); the text and the value paths of
// a configuration agree, refusing with the same message; a sealed written
// configuration unseals to the same text; the input taken as a sealed
// column never unseals and fails with a message.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/record.h"
#include "fuzz/check.h"
#include "fuzz/record_round_trip.h"
#include "quroui_api_types/channel.h"
#include "quroui_common/crypto.h"

namespace {

namespace api = quroui::api_types;

constexpr std::array<std::uint8_t, 32> kChannelFuzzKey = {
    7,  1,  4,  9,  2,  8,  3,  6,  5,  0,  11, 13, 17, 19, 23, 29,
    31, 37, 41, 43, 47, 53, 59, 61, 67, 71, 73, 79, 83, 89, 97, 101};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  auto unsealed = quroui::common::decrypt_string(text, kChannelFuzzKey);
  fuzz::require(!unsealed || text.size() >= 40, "only a full sealed text can unseal");
  if (!unsealed) fuzz::require(!unsealed.error().message().empty(), "a refused seal says why");

  auto parsed = base::parse_json(text);
  if (!parsed) return 0;
  fuzz::check_record_round_trips<api::PluginConfig, api::EnablePluginRequest,
                                 api::DisablePluginRequest, api::TestPluginRequest,
                                 api::ApprovePairingRequest, api::RejectPairingRequest,
                                 api::RevokeUserRequest, api::SyncChannelSettingsRequest>(*parsed);

  // The stored column is text, the request's `config` a value: both read
  // alike (the value has lost the duplicates the text may hold).
  auto from_text = base::read_json<api::PluginConfig>(text);
  auto from_value = base::read_value<api::PluginConfig>(parsed->value);
  if (parsed->duplicates.empty()) {
    fuzz::require(from_text.has_value() == from_value.has_value(), "text and value agree");
    if (!from_text) {
      fuzz::require(from_text.error().message == from_value.error().message,
                    "text and value refuse alike");
    }
  }
  if (from_text) {
    const std::string written = base::write_json(*from_text);
    auto sealed = quroui::common::encrypt_string(written, kChannelFuzzKey);
    fuzz::require(sealed.has_value(), "a configuration seals");
    auto opened = quroui::common::decrypt_string(*sealed, kChannelFuzzKey);
    fuzz::require(opened && *opened == written, "a sealed configuration unseals to itself");
  }
  return 0;
}
