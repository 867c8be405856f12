// The status poll: one timer, its interval chosen after every refresh.

export const POLL_HIDDEN_MS = 60000;
export const POLL_PENDING_START_MS = 1000;
export const POLL_RUNNING_MS = 5000;
export const POLL_IDLE_MS = 15000;

export function pollDelay({ hidden, pendingStart, running }) {
  if (hidden) return POLL_HIDDEN_MS;
  if (pendingStart) return POLL_PENDING_START_MS;
  if (running) return POLL_RUNNING_MS;
  return POLL_IDLE_MS;
}

// refresh(options) runs one status refresh; isHidden(), isPendingStart() and
// isRunning() describe the page now. The poller schedules through the global
// setTimeout, so tests can drive it with fake timers.
export function createPoller({ refresh, isHidden, isPendingStart, isRunning }) {
  let timer = null;

  function schedule() {
    if (timer !== null) clearTimeout(timer);
    const delay = pollDelay({ hidden: isHidden(), pendingStart: isPendingStart(), running: isRunning() });
    timer = setTimeout(tick, delay);
    return delay;
  }

  async function tick() {
    timer = null;
    if (isHidden()) {
      schedule();
      return;
    }
    try {
      await refresh({});
    } catch (error) {
      console.warn('status poll failed', error);
    }
    // refresh() normally reschedules itself; make sure a timer exists either way.
    if (timer === null) schedule();
  }

  // The page became visible or hidden.
  async function visibilityChanged() {
    if (isHidden()) {
      schedule();
      return;
    }
    schedule();
    await refresh({ force: true });
  }

  return {
    schedule,
    visibilityChanged,
    stop() {
      if (timer !== null) clearTimeout(timer);
      timer = null;
    },
    scheduled: () => timer !== null,
  };
}
