// Test helper standing in for a shell that dies: starts the given program as
// a child of the given lifetime from a short-lived worker thread, prints the
// child's pid on standard output and then waits to be killed.
//   spawn_and_wait ends_with_shell|outlives_shell PROGRAM [ARG...]
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "korvel/process/child_process.h"
#include "korvel/process/process_start.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  korvel::ProcessSpec spec;
  spec.detached = std::string(argv[1]) == "outlives_shell";
  spec.program = argv[2];
  for (int i = 3; i < argc; ++i) spec.arguments.emplace_back(argv[i]);
  long pid = -1;
  // The thread that asks for the start ends right away: the child must not
  // take that for the shell's death.
  std::thread([&] {
    auto child = korvel::start_child_process(spec);
    if (child) {
      pid = child->id();
      new korvel::ChildProcess(std::move(*child));  // kept for the life of the helper
    }
  }).join();
  if (pid < 0) return 1;
  std::printf("%ld\n", pid);
  std::fflush(stdout);
  for (;;) pause();
}
