#pragma once
// The long-lived parts that the start-up starts on the desktop runtime. Each
// is a plain function of its own module; main() wires them here so that the
// start-up can be exercised with stand-ins under test. Stopping needs no
// wiring: every exit path calls shutdown_managed_panel on the runtime.
#include <functional>
#include <memory>

#include "korvel/paths/desktop_layout.h"
#include "korvel/supervision/desktop_runtime.h"
#include "korvel/ui/app.h"

namespace korvel {

struct RuntimeStarters {
  // Runtime owner: a fresh SupervisorState ("initializing", no child, no
  // starts), then run_supervisor, which writes the initial heartbeat and
  // starts the heartbeat thread and the panel supervisor loop.
  std::function<void(const DesktopRuntime&)> start_supervision;
  // Runtime owner: run_ipc_poller, which starts the request poller thread.
  std::function<void(const DesktopRuntime&)> start_request_poller;
  // Every instance with a window: start_panel_health_gate.
  std::function<void(std::shared_ptr<ui::Window> window, const DesktopLayout& layout)> start_health_gate;
  // Every instance with a window: start_desktop_signals (the tray's state and
  // the panel's notifications).
  std::function<void(ui::App& app, const DesktopLayout& layout)> start_desktop_signals;
};

}  // namespace korvel
