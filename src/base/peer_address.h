// The form a peer's address takes in `base::http::Peer`, shared by the
// server that fills it in and by peer_address_text (http.h). Includes Asio:
// for those two .cpp files only.
#pragma once

#include <boost/asio/ip/address.hpp>

namespace base::http {

// An IPv4-mapped IPv6 address (a dual-stack socket's IPv4 peer) as the
// IPv4 address it is; any other address as it is.
inline boost::asio::ip::address unmapped_address(boost::asio::ip::address address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

}  // namespace base::http
