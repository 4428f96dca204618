#include "base/peer_address.h"

#include <string>

#include "base/http.h"

namespace base::http {

std::optional<std::string> peer_address_text(std::string_view text) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return unmapped_address(address).to_string();
}

}  // namespace base::http
