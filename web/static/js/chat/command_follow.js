// Following a queued command until the bot has carried it out: its status is
// asked for every 500 ms until "success" or "failed", or until 15 000 ms have
// passed (then it is shown as failed with the time-out text). A failed query
// is simply asked again. The status label shows each state; success hides
// after 3000 ms, failure after 8000 ms. A failure's detail is shown through
// detailText (the page's error-text rule).
import {
  COMMAND_HIDE_MS, COMMAND_POLL_MS, COMMAND_TIMEOUT_MS, COMMAND_TIMEOUT_TEXT, commandLabel,
} from './model.js';

// show(text, status) draws the label; hide() removes it. Returns a follower
// whose follow(commandId) follows one command (a newer one replaces it) and
// whose settled() resolves once the command followed now is done, replaced or
// cancelled.
export function createCommandFollower({
  getJson,
  show,
  hide,
  detailText = (detail) => detail,
  now = () => Date.now(),
  setTimer = (fn, ms) => setTimeout(fn, ms),
  clearTimer = (id) => clearTimeout(id),
}) {
  let generation = 0;
  let pollTimer = null;
  let hideTimer = null;
  let waiters = [];
  let following = false;

  function release() {
    following = false;
    const done = waiters;
    waiters = [];
    for (const resolve of done) resolve();
  }

  function clearTimers() {
    if (pollTimer !== null) clearTimer(pollTimer);
    if (hideTimer !== null) clearTimer(hideTimer);
    pollTimer = null;
    hideTimer = null;
  }

  function display(status, detail = '') {
    show(commandLabel(status, detail ? detailText(detail) : ''), status);
    if (status === 'success' || status === 'failed') {
      release();
      hideTimer = setTimer(() => {
        hideTimer = null;
        hide();
      }, COMMAND_HIDE_MS[status]);
    }
  }

  function queued() {
    generation += 1;
    release();
    clearTimers();
    display('queued');
    return generation;
  }

  function failed(detail) {
    generation += 1;
    release();
    clearTimers();
    display('failed', detail);
  }

  function follow(commandId, mine = queued()) {
    following = true;
    const deadline = now() + COMMAND_TIMEOUT_MS;
    const ask = async () => {
      pollTimer = null;
      if (mine !== generation) return;
      if (now() >= deadline) {
        display('failed', COMMAND_TIMEOUT_TEXT);
        return;
      }
      let command = null;
      try {
        const answer = await getJson(`/api/commands/${encodeURIComponent(commandId)}/status`);
        command = answer && answer.command;
      } catch (error) {
        command = null;
      }
      if (mine !== generation) return;
      if (command && (command.status === 'success' || command.status === 'failed')) {
        display(command.status, command.result_detail || '');
        return;
      }
      if (command && command.status) show(commandLabel(command.status), command.status);
      if (now() >= deadline) {
        display('failed', COMMAND_TIMEOUT_TEXT);
        return;
      }
      pollTimer = setTimer(ask, COMMAND_POLL_MS);
    };
    pollTimer = setTimer(ask, COMMAND_POLL_MS);
  }

  function settled() {
    if (!following) return Promise.resolve();
    return new Promise((resolve) => { waiters.push(resolve); });
  }

  return { queued, follow, failed, settled, cancel: () => { generation += 1; release(); clearTimers(); } };
}
