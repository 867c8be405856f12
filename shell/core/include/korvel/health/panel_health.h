#pragma once
// The panel service's readiness as the health gate sees it: one hand-written
// HTTP request to the startup-health endpoint, the answer that passes, and
// the supervisor's own verdict in the heartbeat file.

#include <chrono>
#include <string_view>

#include "korvel/result.h"
#include "korvel/platform/tcp_exchange.h"
#include "korvel/version.h"

namespace korvel {

// The page the window is sent to (the panel listens on kPanelHost:kPanelPort,
// korvel/version.h).
inline constexpr std::string_view kPanelOrigin = "http://127.0.0.1:8765";
inline constexpr std::string_view kPanelUrl = "http://127.0.0.1:8765/";

inline TcpEndpoint panel_endpoint() { return {std::string(kPanelHost), kPanelPort}; }

// The probe, 85 bytes, sent exactly as it stands.
inline constexpr std::string_view kHealthProbeRequest =
    "GET /api/runtime/startup-health HTTP/1.1\r\n"
    "Host: 127.0.0.1:8765\r\n"
    "Connection: close\r\n"
    "\r\n";

// The read and write time-out of the probe connection.
inline constexpr std::chrono::milliseconds kHealthProbeIoTimeout{800};

// The shortest answer that can pass.
inline constexpr std::size_t kShortestHealthyAnswer = 12;

// Success when the whole answer is UTF-8 text of at least 12 bytes that begins
// with "HTTP/1.1 200" or "HTTP/1.0 200"; otherwise an error saying which rule
// the answer broke. Nothing else of the answer is looked at.
Result<void> check_health_answer(std::string_view answer);

// One attempt: sends the probe to `endpoint` and checks the answer. Connection,
// time-out and read failures are errors too.
Result<void> probe_panel_health(const TcpEndpoint& endpoint,
                                std::chrono::milliseconds io_timeout = kHealthProbeIoTimeout);

// True only when <user_data_root>/supervisor/supervisor_heartbeat.json is
// readable, parses as JSON, and is an object whose "status" is the string
// "failed". A missing, unreadable or invalid file reports false.
bool heartbeat_reports_failed(std::string_view user_data_root);

}  // namespace korvel
