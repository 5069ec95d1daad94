#pragma once
// Who a connection counts as under a listener's per-client caps.
#include <string>

#include <boost/asio/ip/address.hpp>

namespace http {

// An IPv4 client by its address (an IPv4-mapped IPv6 one too); an IPv6
// client by its /64, since one host is given a whole /64 to pick addresses from.
std::string client_key(const boost::asio::ip::address& address);

}  // namespace http
