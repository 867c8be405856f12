// refreshStatus: fetches the status snapshot (and, in the developer view, the
// log text), keeping answers in order with a generation number.

export const FORCED_REFRESH_FAILED_TEXT = '刷新状态失败，请稍后重试。';

// deps:
//   fetchStatus()                 -> snapshot (throws on failure)
//   fetchLogs()                   -> text (throws on failure); developer view only
//   wantLogsByDefault(snapshot)   -> whether logs come along when the caller did not say
//   developer                     -> the page is in the developer view
//   onSnapshot(snapshot)          -> present a fresh snapshot
//   onLogs(text)                  -> show fresh log text
//   onForcedFailure()             -> a forced refresh failed outside the developer view
//   afterRefresh()                -> runs after every refresh (schedules the next poll)
// Options of refreshStatus: force (run even while another refresh is in flight),
// withLogs (fetch the logs too; default: wantLogsByDefault), raise (rethrow a
// failure after handling it, for callers that report it themselves).
export function createStatusRefresher(deps) {
  let generation = 0;
  let inFlight = 0;
  let lastSnapshot = null;

  async function refreshStatus({ force = false, withLogs, raise = false } = {}) {
    if (inFlight > 0 && !force) return lastSnapshot;
    const myGeneration = ++generation;
    inFlight += 1;
    try {
      const snapshot = await deps.fetchStatus();
      if (myGeneration !== generation) return lastSnapshot;
      lastSnapshot = snapshot;
      deps.onSnapshot(snapshot);
      const logs = withLogs === undefined ? deps.wantLogsByDefault(snapshot) : withLogs;
      if (deps.developer && logs) {
        try {
          const text = await deps.fetchLogs();
          if (myGeneration === generation) deps.onLogs(text);
        } catch (error) {
          console.warn('log refresh failed', error);
        }
      }
      return snapshot;
    } catch (error) {
      console.warn('status refresh failed', error);
      if (force && !deps.developer && myGeneration === generation) deps.onForcedFailure(error);
      if (raise) throw error;
      return lastSnapshot;
    } finally {
      inFlight -= 1;
      if (deps.afterRefresh) deps.afterRefresh();
    }
  }

  return {
    refreshStatus,
    lastSnapshot: () => lastSnapshot,
    inFlight: () => inFlight > 0,
  };
}
