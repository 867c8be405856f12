/*
 * Carries the loopback test server's socket calls over to POSIX. Listening yields a descriptor and
 * its port, waiting is done with poll, and failures come back as -1 or a negative count instead of
 * exceptions.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "loopback_server.h"

namespace korvel::testing {

SocketId listen_on_loopback(std::uint16_t& port) {
  // Close-on-exec keeps the socket out of programs that a test starts, which could otherwise hold
  // the port open.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still zero here, so bind lets the system pick a free one; getsockname then
  // overwrites address with the port chosen.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

SocketId accept_within(SocketId listener, int timeout_ms) {
  // Waiting first bounds the call, so the server thread can look at its stop flag between
  // connections.
  if (!readable_within(listener, timeout_ms)) return -1;
  const int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
  return fd < 0 ? -1 : fd;
}

bool readable_within(SocketId socket, int timeout_ms) {
  pollfd waiting{static_cast<int>(socket), POLLIN, 0};
  // A timeout gives 0 and an error -1, and both read as false. A closed peer counts as readable,
  // and the receive that follows returns 0.
  return ::poll(&waiting, 1, timeout_ms) > 0;
}

long receive_some(SocketId socket, char* buffer, std::size_t size) {
  return ::recv(static_cast<int>(socket), buffer, size, 0);
}

long send_some(SocketId socket, const char* bytes, std::size_t size) {
  // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE and
  // end the test process.
  return ::send(static_cast<int>(socket), bytes, size, MSG_NOSIGNAL);
}

void close_socket(SocketId socket) {
  // Accepts -1, so the result of a failed listen can be passed straight in.
  if (socket != -1) ::close(static_cast<int>(socket));
}

}  // namespace korvel::testing
