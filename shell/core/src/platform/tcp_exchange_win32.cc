#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <mutex>

#include "korvel/platform/tcp_exchange.h"

namespace korvel {
namespace {

class Socket {
 public:
  explicit Socket(SOCKET socket) : socket_(socket) {}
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

// Waits until the socket can be read or written without blocking. Wine does
// not honour SO_RCVTIMEO and SO_SNDTIMEO on blocking sockets, so every read
// and write first waits here for at most the time-out; on Windows the socket
// options still bound a call that blocks after the wait.
Result<void> wait_until_ready(SOCKET socket, short events, std::chrono::milliseconds timeout, std::string_view what) {
  WSAPOLLFD waiting{socket, events, 0};
  const int ready = ::WSAPoll(&waiting, 1, static_cast<INT>(timeout.count()));
  if (ready == SOCKET_ERROR) return std::unexpected(io_error(::WSAGetLastError(), what, timeout));
  if (ready == 0) return std::unexpected(io_error(WSAETIMEDOUT, what, timeout));
  return {};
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

  Socket socket(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  if (socket.get() == INVALID_SOCKET) return fail_os(::WSAGetLastError(), "cannot create a TCP socket");

  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail_os(::WSAGetLastError(), "cannot connect to " + describe(endpoint));
  }

  const DWORD timeout = static_cast<DWORD>(io_timeout.count());
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
                   sizeof timeout) != 0 ||
      ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout),
                   sizeof timeout) != 0) {
    return fail_os(::WSAGetLastError(), "cannot set the time-outs of the connection to " + describe(endpoint));
  }

  const std::string send_what = "cannot send to " + describe(endpoint);
  const std::string read_what = "cannot read from " + describe(endpoint);
  while (!request.empty()) {
    if (auto ready = wait_until_ready(socket.get(), POLLWRNORM, io_timeout, send_what); !ready) {
      return std::unexpected(ready.error());
    }
    const int chunk = static_cast<int>(std::min<std::size_t>(request.size(), 1 << 20));
    const int sent = ::send(socket.get(), request.data(), chunk, 0);
    if (sent == SOCKET_ERROR) {
      return std::unexpected(io_error(::WSAGetLastError(), send_what, io_timeout));
    }
    request.remove_prefix(static_cast<std::size_t>(sent));
  }

  std::string answer;
  char buffer[4096];
  for (;;) {
    if (auto ready = wait_until_ready(socket.get(), POLLRDNORM, io_timeout, read_what); !ready) {
      return std::unexpected(ready.error());
    }
    const int received = ::recv(socket.get(), buffer, sizeof buffer, 0);
    if (received == 0) return answer;
    if (received == SOCKET_ERROR) {
      return std::unexpected(io_error(::WSAGetLastError(), read_what, io_timeout));
    }
    answer.append(buffer, static_cast<std::size_t>(received));
  }
}

}  // namespace korvel
