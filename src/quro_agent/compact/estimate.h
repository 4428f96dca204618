// A rough, provider-independent token count of a history, used to check the
// provider's own figure.
#pragma once

#include <cstdint>
#include <vector>

#include "quro_types/message.h"

namespace quro::agent {

// Text, tool-result content and reasoning bytes count one token per 4 bytes;
// a tool call's name plus its compact JSON input one token per 3 bytes (each
// total divided separately, rounding down). Ids, extras and signatures do
// not count. An empty history gives 0.
std::uint64_t estimate_tokens_from_messages(const std::vector<types::Message>& messages);

}  // namespace quro::agent
