// The status poll: one timer, its interval chosen after every refresh.
// Changes of the service reach the page over the live connection (the panel
// announces them, status.js refreshes on them), so the poll is only a slow
// safety net while the page shows, quick while a start is pending, every
// few seconds while the developer view's running log shows, and absent
// while the page is hidden (it refreshes when it shows again).

export const POLL_PENDING_START_MS = 1000;
export const POLL_LOGS_MS = 5000;
export const POLL_VISIBLE_MS = 60000;

// null: no poll.
export function pollDelay({ hidden, pendingStart, watchingLogs = false }) {
  if (hidden) return null;
  if (pendingStart) return POLL_PENDING_START_MS;
  if (watchingLogs) return POLL_LOGS_MS;
  return POLL_VISIBLE_MS;
}

// refresh(options) runs one status refresh; isHidden(), isPendingStart() and
// isWatchingLogs() describe the page now. The poller schedules through the
// global setTimeout, so tests can drive it with fake timers.
export function createPoller({ refresh, isHidden, isPendingStart, isWatchingLogs = () => false }) {
  let timer = null;

  function schedule() {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    const delay = pollDelay({ hidden: isHidden(), pendingStart: isPendingStart(), watchingLogs: isWatchingLogs() });
    if (delay !== null) timer = setTimeout(tick, delay);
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
    // refresh() normally reschedules itself; make sure it is scheduled either way.
    if (timer === null) schedule();
  }

  // The page became visible or hidden.
  async function visibilityChanged() {
    schedule();
    if (!isHidden()) await refresh({ force: true });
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
