/*
 * Performs one request-and-answer exchange over a new IPv4 TCP connection. tcp_exchange starts
 * Winsock if needed, connects, sends the whole request and then collects bytes until the peer
 * closes its side. Socket owns the handle, so each early return closes it, and failures come back
 * as error results that carry the Winsock code.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <mutex>

#include "korvel/tcp_exchange.h"

namespace korvel {
namespace {

class Socket {
 public:
  explicit Socket(SOCKET socket) : socket_(socket) {}
  // A copy would make two destructors close the same handle.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
  }
  SOCKET get() const { return socket_; }

 private:
  SOCKET socket_;
};

std::string describe(const TcpEndpoint& endpoint) {
  return endpoint.ipv4 + ":" + std::to_string(endpoint.port);
}

// Winsock is started once for the life of the process and never cleaned up.
int start_winsock() {
  // Later and concurrent callers get the stored result of the one start, a failure included; it is
  // not tried again.
  static std::once_flag once;
  static int result = 0;
  std::call_once(once, [] {
    WSADATA data;
    result = ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  return result;
}

// A blocking socket with SO_RCVTIMEO or SO_SNDTIMEO fails with WSAETIMEDOUT
// when the time-out passes; name it as the POSIX side does.
Error io_error(int code, std::string_view what, std::chrono::milliseconds timeout) {
  if (code == WSAETIMEDOUT) {
    return Error{std::string(what) + ": timed out after " + std::to_string(timeout.count()) + " ms", code};
  }
  return os_error(code, what);
}

}  // namespace

Result<std::string> tcp_exchange(const TcpEndpoint& endpoint, std::string_view request,
                                 std::chrono::milliseconds io_timeout) {
  if (const int started = start_winsock(); started != 0) return fail_os(started, "cannot start Winsock");

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(endpoint.port);
  if (::inet_pton(AF_INET, endpoint.ipv4.c_str(), &address.sin_addr) != 1) {
    return fail("invalid IPv4 address '" + endpoint.ipv4 + "'");
  }

  // The handle is not inheritable, so a child process started meanwhile cannot keep the connection
  // open after this side closes it.
  Socket socket(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  if (socket.get() == INVALID_SOCKET) return fail_os(::WSAGetLastError(), "cannot create a TCP socket");

  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail_os(::WSAGetLastError(), "cannot connect to " + describe(endpoint));
  }

  // Winsock takes these limits as a DWORD in milliseconds, and 0 means no limit. They are set
  // after connect and bound each single send or recv, not the exchange as a whole.
  const DWORD timeout = static_cast<DWORD>(io_timeout.count());
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
                   sizeof timeout) != 0 ||
      ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout),
                   sizeof timeout) != 0) {
    return fail_os(::WSAGetLastError(), "cannot set the time-outs of the connection to " + describe(endpoint));
  }

  while (!request.empty()) {
    // The cap of 1 MiB keeps the length within int; a request of 2.5 MiB needs at least three
    // rounds. send may also take less than offered, so only the accepted bytes are dropped.
    const int chunk = static_cast<int>(std::min<std::size_t>(request.size(), 1 << 20));
    const int sent = ::send(socket.get(), request.data(), chunk, 0);
    if (sent == SOCKET_ERROR) {
      return std::unexpected(io_error(::WSAGetLastError(), "cannot send to " + describe(endpoint), io_timeout));
    }
    request.remove_prefix(static_cast<std::size_t>(sent));
  }

  std::string answer;
  char buffer[4096];
  for (;;) {
    const int received = ::recv(socket.get(), buffer, sizeof buffer, 0);
    // Zero means the peer has finished sending, the one successful end of the loop. An error
    // discards what was collected so far.
    if (received == 0) return answer;
    if (received == SOCKET_ERROR) {
      return std::unexpected(io_error(::WSAGetLastError(), "cannot read from " + describe(endpoint), io_timeout));
    }
    answer.append(buffer, static_cast<std::size_t>(received));
  }
}

}  // namespace korvel
