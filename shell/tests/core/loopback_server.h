#pragma once
// A TCP server on 127.0.0.1 written for the tests: it accepts connections one
// after another on a port of its own and answers each as the test says, the
// way a panel service would (or would not). The few socket calls it needs are
// in loopback_socket_posix.cc and loopback_socket_win32.cc.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvel::testing {

// Sockets as the platform numbers them; -1 is none.
using SocketId = std::intptr_t;

// A listening socket on 127.0.0.1 at a port the system picks, or -1.
SocketId listen_on_loopback(std::uint16_t& port);
// The next connection if one arrives within `timeout_ms`, else -1.
SocketId accept_within(SocketId listener, int timeout_ms);
// Whether the socket has something to read within `timeout_ms`.
bool readable_within(SocketId socket, int timeout_ms);
// Bytes received (0 at the end, negative on error).
long receive_some(SocketId socket, char* buffer, std::size_t size);
// Bytes sent (negative on error).
long send_some(SocketId socket, const char* bytes, std::size_t size);
void close_socket(SocketId socket);

// What the server does with one connection.
struct ServerReply {
  enum class Kind { answer, silence } kind = Kind::answer;
  std::string bytes;  // sent before closing (answer)

  static ServerReply answer(std::string bytes) { return {Kind::answer, std::move(bytes)}; }
  // Reads the request, then keeps the connection open without a word.
  static ServerReply silence() { return {Kind::silence, {}}; }
};

class LoopbackServer {
 public:
  // `reply(n)` decides for the n-th connection (counting from 1).
  explicit LoopbackServer(std::function<ServerReply(int)> reply)
      : LoopbackServer(std::function<ServerReply(int, const std::string&)>(
            [reply = std::move(reply)](int n, const std::string&) { return reply(n); })) {}
  // `reply(n, request)` also sees the request head it answers.
  explicit LoopbackServer(std::function<ServerReply(int, const std::string&)> reply) : reply_(std::move(reply)) {
    listener_ = listen_on_loopback(port_);
    if (listener_ == -1) throw std::runtime_error("cannot start the loopback server");
    thread_ = std::thread([this] { serve(); });
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer() {
    stopping_ = true;
    thread_.join();
    for (SocketId held : held_) close_socket(held);
    close_socket(listener_);
  }

  std::uint16_t port() const { return port_; }
  int connections() const { return connections_; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stopping_) {
      const SocketId connection = accept_within(listener_, 20);
      if (connection == -1) continue;
      std::string request = read_request(connection);
      const ServerReply reply = reply_(++connections_, request);
      record(std::move(request));
      if (reply.kind == ServerReply::Kind::silence) {
        held_.push_back(connection);
        continue;
      }
      std::string_view rest = reply.bytes;
      while (!rest.empty()) {
        const long sent = send_some(connection, rest.data(), rest.size());
        if (sent <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(sent));
      }
      close_socket(connection);
    }
  }

  // Everything up to the empty line that ends the request head.
  static std::string read_request(SocketId connection) {
    std::string request;
    char buffer[512];
    while (request.find("\r\n\r\n") == std::string::npos && readable_within(connection, 2000)) {
      const long got = receive_some(connection, buffer, sizeof buffer);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    return request;
  }

  void record(std::string request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }

  std::function<ServerReply(int, const std::string&)> reply_;
  SocketId listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::vector<SocketId> held_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

// A port on 127.0.0.1 where nothing listens (bound once, then released).
inline std::uint16_t unused_loopback_port() {
  std::uint16_t port = 0;
  close_socket(listen_on_loopback(port));
  return port;
}

}  // namespace korvel::testing
