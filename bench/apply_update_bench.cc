// Runs one "apply_update" request in its plan form against a user-data root
// prepared by bench/apply_update, and prints the time the request logic took,
// its outcome and the peak resident memory of this process:
//   <seconds> <status> <peak RSS in KiB>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "korvel/requests/claim.h"
#include "korvel/requests/pipeline.h"

namespace {

long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s USER_DATA_ROOT\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  korvel::Json request = korvel::Json::object();
  request["schema_version"] = "1.0.0";
  request["request_id"] = "bench";
  request["action"] = "apply_update";
  request["expected_runtime_root"] = root;
  request["expected_panel_pid"] = 1;
  request["payload"] = korvel::Json{{"update_plan_path", "staging/update_plan.json"}};
  const korvel::RequestContext context = korvel::build_request_context(request, root, root);

  const auto start = std::chrono::steady_clock::now();
  const korvel::ExecutionResult result = korvel::execute_request_logic(context, request);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;

  if (result.status != "success") {
    std::fprintf(stderr, "apply_update did not succeed: %s\n", result.error.value_or("").c_str());
    return 1;
  }
  std::printf("%.6f %s %ld\n", took.count(), result.status.c_str(), peak_rss_kib());
  return 0;
}
