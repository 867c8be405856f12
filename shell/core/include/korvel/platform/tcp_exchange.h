#pragma once
// One request over a plain TCP connection: connect, send, read the whole
// answer until the peer closes. Used by the health gate to ask the panel
// service directly whether it is ready, without an HTTP client.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "korvel/result.h"

namespace korvel {

struct TcpEndpoint {
  std::string ipv4;  // dotted IPv4 literal, e.g. "127.0.0.1"
  std::uint16_t port = 0;
};

// Connects to `endpoint` (connection set-up has no time-out of its own: the
// operating system's limits apply), sets the read and the write time-out to
// `io_timeout`, sends all of `request` and returns every byte received until
// the peer closes the connection. A refused or reset connection, a read or
// write time-out and any other socket failure are errors carrying the
// system's text. The connection is closed before returning.
Result<std::string> tcp_exchange(const TcpEndpoint& endpoint, std::string_view request,
                                 std::chrono::milliseconds io_timeout);

}  // namespace korvel
