// A repeated task that runs only while the page is shown: no timer exists
// while the document is hidden (minimised, hidden to the tray, another
// browser tab), so a hidden page costs nothing. When the page shows again
// the task runs at once if its interval passed meanwhile, then on the
// interval again. `when()` (optional) narrows it further, e.g. to a tab; it
// is asked at every turn.
//
//   const timer = repeatWhileVisible({ doc, win, run: load, intervalMs: 60000, when: () => tab() === 'chat' });
//   timer.stop();
export function repeatWhileVisible({ doc, win, run, intervalMs, when = () => true, now = () => Date.now() }) {
  let timer = null;
  let last = now();
  let stopped = false;

  function clear() {
    if (timer !== null) win.clearTimeout(timer);
    timer = null;
  }

  function turn() {
    timer = null;
    last = now();
    if (when()) {
      try {
        const result = run();
        if (result && typeof result.catch === 'function') result.catch((error) => console.warn('repeated task failed', error));
      } catch (error) {
        console.warn('repeated task failed', error);
      }
    }
    schedule();
  }

  function schedule() {
    clear();
    if (stopped || doc.hidden) return;
    timer = win.setTimeout(turn, Math.max(0, last + intervalMs - now()));
  }

  const visibilityChanged = () => schedule();
  doc.addEventListener('visibilitychange', visibilityChanged);
  schedule();
  return {
    stop() {
      stopped = true;
      clear();
      doc.removeEventListener('visibilitychange', visibilityChanged);
    },
    scheduled: () => timer !== null,
  };
}
