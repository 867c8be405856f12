/*
 * Feeds sample tasklist outputs to tasklist_output_lists_pid and compares each answer with the
 * expected one. Together the samples fix the rule: a pid is listed when its decimal text is the
 * whole second token of some line. Messages without tasks, other encodings and stray bytes must
 * neither match nor stop the search. The samples are plain text, so no process is started.
 */
#include "korvel/process/tasklist_output.h"

#include <gtest/gtest.h>

#include <string_view>

namespace korvel {
namespace {

struct TasklistCase {
  const char* name;
  std::string_view output;  // as `tasklist /FI "PID eq N" /NH` prints it
  std::uint32_t pid;
  bool listed;
};

// Outputs in the shape Windows prints them: a leading empty line, CR LF line
// ends, image names padded to 25 columns, "K" memory sizes.
constexpr std::string_view kBotLine =
    "\r\npython.exe                    4242 Console                    1     48,312 K\r\n";
// 14242 ends in 4242, so a plain substring search would report the wrong process.
constexpr std::string_view kOtherPidLine =
    "\r\npython.exe                   14242 Console                    1     48,312 K\r\n";
constexpr std::string_view kNoTasksEnglish =
    "INFO: No tasks are running which match the specified criteria.\r\n";
constexpr std::string_view kNoTasksChinese = "信息: 没有运行的任务匹配指定标准。\r\n";
// The same message in the GBK code page of a Chinese console: not UTF-8.
constexpr std::string_view kNoTasksGbk = "\xD0\xC5\xCF\xA2: \xC3\xBB\xD3\xD0\xD4\xCB\xD0\xD0\r\n";
// The match is on the second task line, so the search must go on after a line with another pid.
constexpr std::string_view kSeveralLines =
    "\r\nsvchost.exe                    968 Services                   0     12,100 K\r\n"
    "KorvelOperator.exe            4242 Console                    1     60,004 K\r\n";
// Two tabs in a row must count as one separator, or the second token would be empty.
constexpr std::string_view kTabsAndLf = "bot.exe\t\t4242\tConsole\n";
// The second token here is "Idle", not 0, so pid 0 is expected to be absent.
constexpr std::string_view kIdleProcess =
    "\r\nSystem Idle Process              0 Services                   0          8 K\r\n";

// In the full-width space row the literal is split before 4242, because a hex escape would
// otherwise take the digits as its own.
const TasklistCase kCases[] = {
    {"matching line", kBotLine, 4242, true},
    {"14242 is not 4242", kOtherPidLine, 4242, false},
    {"4242 is not 14242", kBotLine, 14242, false},
    {"no tasks, English", kNoTasksEnglish, 4242, false},
    {"no tasks, Chinese", kNoTasksChinese, 4242, false},
    {"no tasks, GBK bytes", kNoTasksGbk, 4242, false},
    {"empty output", "", 4242, false},
    {"second of several lines", kSeveralLines, 4242, true},
    {"tabs and bare line feeds", kTabsAndLf, 4242, true},
    {"pid in the first column only", "4242 python.exe\r\n", 4242, false},
    {"pid in the third column only", "python.exe Console 4242\r\n", 4242, false},
    {"line with one token", "4242\r\n", 4242, false},
    {"leading zero is another text", "python.exe 04242 Console\r\n", 4242, false},
    {"image name with spaces shifts the columns", kIdleProcess, 0, false},
    {"no final line break", "python.exe 4242", 4242, true},
    {"invalid bytes elsewhere on the line", "py\xFF\xFEthon.exe 4242 Console\r\n", 4242, true},
    {"full-width space separates tokens", "python.exe\xE3\x80\x80" "4242\r\n", 4242, true},
    {"largest pid", "a.exe 4294967295 x\r\n", 4294967295u, true},
};

TEST(TasklistOutput, ListsPidByWholeSecondToken) {
  for (const TasklistCase& c : kCases) {
    EXPECT_EQ(tasklist_output_lists_pid(c.output, c.pid), c.listed) << c.name;
  }
}

}  // namespace
}  // namespace korvel
