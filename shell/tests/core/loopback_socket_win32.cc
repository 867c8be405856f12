/*
 * Carries the loopback test server's socket calls over to Winsock. Handles travel as SocketId and
 * are turned back into SOCKET at each call, with INVALID_SOCKET reported as -1. Listening comes
 * first, since that is where Winsock is started.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "loopback_server.h"

namespace korvel::testing {
namespace {

SOCKET native(SocketId socket) { return static_cast<SOCKET>(socket); }

void start_winsock() {
  // A function-local static is initialised once, even with several threads, so later listeners do
  // not start Winsock again. If the start fails, the socket call after it fails too and the caller
  // gets -1.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

}  // namespace

SocketId listen_on_loopback(std::uint16_t& port) {
  start_winsock();
  const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (socket == INVALID_SOCKET) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  // Binding to port zero lets the system choose, and getsockname reads the choice back into
  // address.
  if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(socket, 16) != 0 ||
      ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::closesocket(socket);
    return -1;
  }
  port = ::ntohs(address.sin_port);
  return static_cast<SocketId>(socket);
}

SocketId accept_within(SocketId listener, int timeout_ms) {
  if (!readable_within(listener, timeout_ms)) return -1;
  const SOCKET socket = ::accept(native(listener), nullptr, nullptr);
  return socket == INVALID_SOCKET ? -1 : static_cast<SocketId>(socket);
}

bool readable_within(SocketId socket, int timeout_ms) {
  WSAPOLLFD waiting{native(socket), POLLRDNORM, 0};
  // WSAPoll returns 0 on timeout and a negative value on error; both mean not readable.
  return ::WSAPoll(&waiting, 1, timeout_ms) > 0;
}

long receive_some(SocketId socket, char* buffer, std::size_t size) {
  // Winsock takes the length as int, so a request is capped at 1 << 20 = 1048576 bytes before the
  // cast. A capped read only returns less.
  return ::recv(native(socket), buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
}

long send_some(SocketId socket, const char* bytes, std::size_t size) {
  // The same cap means that a large reply may go out in part; the caller must loop on the returned
  // count, as the server does.
  return ::send(native(socket), bytes, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
}

void close_socket(SocketId socket) {
  if (socket != -1) ::closesocket(native(socket));
}

}  // namespace korvel::testing
