/*
 * Sends one request over a new IPv4 TCP connection and collects the answer until the peer closes
 * its side. The steps run in order and the first one that fails ends the exchange with an error,
 * while the Socket object closes the descriptor on every way out. The time-out applies to each
 * send and receive on its own, so an exchange that keeps moving may take longer in total.
 */
#include "korvel/platform/tcp_exchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace korvel {
namespace {

// Sole owner of the descriptor; a copy would close the same number twice, perhaps after it was
// reused.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string describe(const TcpEndpoint& endpoint) {
  return endpoint.ipv4 + ":" + std::to_string(endpoint.port);
}

// A time-out shows as EAGAIN/EWOULDBLOCK from a socket with SO_RCVTIMEO or
// SO_SNDTIMEO; name it as what it is.
Error io_error(int code, std::string_view what, std::chrono::milliseconds timeout) {
  if (code == EAGAIN || code == EWOULDBLOCK) {
    return Error{std::string(what) + ": timed out after " + std::to_string(timeout.count()) + " ms", code};
  }
  return os_error(code, what);
}

}  // namespace

Result<std::string> tcp_exchange(const TcpEndpoint& endpoint, std::string_view request,
                                 std::chrono::milliseconds io_timeout) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(endpoint.port);
  // inet_pton takes dotted-decimal text only, so a host name is refused here and no lookup
  // happens.
  if (::inet_pton(AF_INET, endpoint.ipv4.c_str(), &address.sin_addr) != 1) {
    return fail("invalid IPv4 address '" + endpoint.ipv4 + "'");
  }

  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return fail_os(errno, "cannot create a TCP socket");

  int connected;
  do {
    connected = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) return fail_os(errno, "cannot connect to " + describe(endpoint));

  // timeval wants whole seconds and the rest in microseconds: 1500 ms becomes tv_sec 1 and tv_usec
  // 500000.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(io_timeout);
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(seconds.count());
  timeout.tv_usec = static_cast<suseconds_t>(std::chrono::microseconds(io_timeout - seconds).count());
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
      ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
    return fail_os(errno, "cannot set the time-outs of the connection to " + describe(endpoint));
  }

  while (!request.empty()) {
    // With MSG_NOSIGNAL a closed connection gives EPIPE instead of a SIGPIPE, which would end the
    // process by default. send may take only part of the request; the loop goes on with the rest.
    const ssize_t sent = ::send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno, "cannot send to " + describe(endpoint), io_timeout));
    }
    request.remove_prefix(static_cast<std::size_t>(sent));
  }

  std::string answer;
  char buffer[4096];
  for (;;) {
    const ssize_t received = ::recv(socket.get(), buffer, sizeof buffer, 0);
    // The peer closing its side is the only mark of the answer's end.
    if (received == 0) return answer;
    if (received < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno, "cannot read from " + describe(endpoint), io_timeout));
    }
    answer.append(buffer, static_cast<std::size_t>(received));
  }
}

}  // namespace korvel
