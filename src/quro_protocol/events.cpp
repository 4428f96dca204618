#include "quro_protocol/events.h"

namespace quro::protocol {

base::Json to_json(const ProtocolEvent& event) { return base::to_value(event); }

std::string to_json_text(const ProtocolEvent& event) { return base::write_json(event); }

}  // namespace quro::protocol
