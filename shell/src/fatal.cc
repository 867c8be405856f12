/*
 * Reports an unrecoverable error and ends the process, a path that a worker thread's failed start
 * takes too.
 */
#include "fatal.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

namespace korvel {

void fatal_error(std::string_view message) {
  // A string_view need not end in a zero, so the length is passed as the precision.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  // std::_Exit runs no exit handlers or static destructors and need not flush streams, so the
  // flush comes first.
  std::fflush(stderr);
  std::_Exit(1);
}

void start_detached_thread(std::string_view name, std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& error) {
    // std::thread reports a failed start only by throwing.
    fatal_error("failed to start " + std::string(name) + " thread: " + error.what());
  }
}

}  // namespace korvel
