/*
 * Pins the text that exit_status_text gives for exit codes and signals, without starting a
 * process.
 */
#include "korvel/process/child_process.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(ExitStatusText, ReadsAsTheShellReportsIt) {
  struct Row {
    ExitStatus status;
    const char* text;
  };
  // The form changes at the top bit: 0x7fffffff is still printed in decimal, as 2147483647, while
  // 0x80000000 and above appear in hex, the usual way to write Windows status codes.
  const Row rows[] = {
      {{ExitStatus::Kind::exit_code, 0}, "exit code: 0"},
      {{ExitStatus::Kind::exit_code, 1}, "exit code: 1"},
      {{ExitStatus::Kind::exit_code, 255}, "exit code: 255"},
      {{ExitStatus::Kind::exit_code, 0x7fffffff}, "exit code: 2147483647"},
      {{ExitStatus::Kind::exit_code, 0x80000000}, "exit code: 0x80000000"},
      {{ExitStatus::Kind::exit_code, 0xc0000005}, "exit code: 0xc0000005"},
      {{ExitStatus::Kind::signal, 9}, "signal: 9"},
      {{ExitStatus::Kind::signal, 15}, "signal: 15"},
  };
  for (const auto& row : rows) EXPECT_EQ(exit_status_text(row.status), row.text);
}

}  // namespace
}  // namespace korvel
