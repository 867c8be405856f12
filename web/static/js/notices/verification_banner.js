// The verification banner: the countdown of the pending challenge, the link
// that starts a verification in the seller's browser, and the session
// followed every second until it ends.
//
// Every show, hide or new start of a verification raises the generation
// number; an answer for an older generation is dropped when it arrives.
import { VERIFY_TEXTS, countdownText, pollOutcome, shownText } from './verification_model.js';

export const VERIFY_POLL_MS = 1000;
export const VERIFY_HIDE_DELAY_MS = 1200;

// One status line of a banner: hidden when empty, "error" tone on request.
export function setLine(element, text, tone = '') {
  if (!element) return;
  element.textContent = text || '';
  element.hidden = !text;
  if (tone) element.dataset.tone = tone;
  else delete element.dataset.tone;
}
// deps: doc, getJson, postForm, showBanner, safeMessage, refreshStatus(options),
// onPassed(), now() (ms), setTimer, clearTimer
export function createVerificationBanner(deps) {
  const {
    doc, getJson, postForm, showBanner, safeMessage, onPassed,
    refreshStatus = async () => {},
    now = () => Date.now(),
    setTimer = (fn, ms) => setTimeout(fn, ms),
    clearTimer = (id) => clearTimeout(id),
  } = deps;
  const card = createCountdownCard(doc, { now, setTimer, clearTimer });
  const { link, status: verifyStatus, setLink } = card;
  const line = setLine;
  let generation = 0;
  let pollTimer = null;
  const openRequests = new Set();

  function stopPolling() {
    if (pollTimer !== null) clearTimer(pollTimer);
    pollTimer = null;
  }

  // options: pendingAccountChange, error (a text for the status line)
  function showVerification(when, options = {}) {
    generation += 1;
    stopPolling();
    card.show(when, options);
  }

  function hideVerification() {
    generation += 1;
    stopPolling();
    card.hide();
  }

  async function startVerification() {
    if (!link || link.disabled || card.expired()) return;
    generation += 1;
    stopPolling();
    const mine = generation;
    setLink(true, VERIFY_TEXTS.opening);
    let answer;
    try {
      answer = await postForm('/api/captcha/browser/start', {});
    } catch (error) {
      answer = { success: false, message: error && error.message };
    }
    if (mine !== generation) return;
    if (!answer || answer.success !== true || !answer.session_id) {
      setLink(card.expired());
      line(verifyStatus, safeMessage(VERIFY_TEXTS.startFailed, (answer && answer.message) || ''), 'error');
      return;
    }
    setLink(true, VERIFY_TEXTS.opened);
    line(verifyStatus, answer.message || VERIFY_TEXTS.waiting);
    poll(String(answer.session_id));
  }

  async function afterFailure(text) {
    let latest = null;
    try {
      latest = await getJson('/api/captcha/latest');
    } catch {
      latest = null;
    }
    if (latest && latest.has) {
      showVerification(latest.expires_at, { pendingAccountChange: latest.pending_account_change === true, error: text });
    } else {
      hideVerification();
      showBanner(text, 'error');
    }
  }

  function finish(outcome) {
    generation += 1; // later answers of this session are dropped
    stopPolling();
    if (outcome.success) {
      line(verifyStatus, outcome.text);
      onPassed();
      showBanner(VERIFY_TEXTS.passedBanner, 'success');
      Promise.resolve()
        .then(() => refreshStatus({ force: true }))
        .catch(() => undefined);
      const settled = generation;
      setTimer(() => {
        if (generation === settled) hideVerification();
      }, VERIFY_HIDE_DELAY_MS);
      return;
    }
    afterFailure(shownText(safeMessage, VERIFY_TEXTS.notCompleted, outcome.text));
  }

  function poll(sessionId) {
    const mine = generation;
    followSession(sessionId, {
      getJson,
      openRequests,
      isCurrent: () => mine === generation,
      schedule: (ask) => { pollTimer = setTimer(ask, VERIFY_POLL_MS); },
      onText: (text) => line(verifyStatus, text),
      onDone: finish,
    });
  }

  async function loadLatest() {
    try {
      const latest = await getJson('/api/captcha/latest');
      if (latest && latest.has) {
        showVerification(latest.expires_at, { pendingAccountChange: latest.pending_account_change === true });
      }
    } catch (error) {
      console.warn('pending verification unavailable', error);
    }
  }

  // A verification that the risk banner's check started: shown, its link
  // disabled, its session followed.
  function followStarted(answer) {
    showVerification(answer.expires_at);
    setLink(true, VERIFY_TEXTS.opened);
    line(verifyStatus, answer.message || VERIFY_TEXTS.waiting);
    poll(String(answer.session_id));
  }

  link?.addEventListener('click', (event) => {
    event.preventDefault();
    startVerification();
  });

  return {
    show: showVerification,
    hide: hideVerification,
    start: startVerification,
    followStarted,
    loadLatest,
    generation: () => generation,
  };
}

// Asks for a verification session's status every second, skipping a tick
// while the previous request is still open, as long as the session is the
// current one; a failed request is ignored and polling goes on.
function followSession(sessionId, { getJson, openRequests, isCurrent, schedule, onText, onDone }) {
  const ask = () => {
    if (!isCurrent()) return;
    if (!openRequests.has(sessionId)) {
      openRequests.add(sessionId);
      getJson(`/api/captcha/browser/status?session_id=${encodeURIComponent(sessionId)}`)
        .then((answer) => {
          if (!isCurrent()) return; // an older session's late answer
          const outcome = pollOutcome(answer);
          if (outcome.done) onDone(outcome);
          else onText(outcome.text);
        })
        .catch(() => undefined)
        .finally(() => openRequests.delete(sessionId));
    }
    if (isCurrent()) schedule(ask);
  };
  ask();
}

// The banner itself: shown with the challenge's expiry, a countdown updated
// every second, and at zero the link disabled.
function createCountdownCard(doc, { now, setTimer, clearTimer }) {
  const root = doc.getElementById('verification-banner');
  const countdown = doc.getElementById('verification-countdown');
  const link = doc.getElementById('verification-link');
  const status = doc.getElementById('verification-status');
  let tickTimer = null;
  let expiresAt = null;
  let expired = false;

  function setLink(disabled, label = VERIFY_TEXTS.link) {
    if (!link) return;
    link.disabled = disabled;
    link.textContent = label;
  }

  function stopTicker() {
    if (tickTimer !== null) clearTimer(tickTimer);
    tickTimer = null;
  }

  function tick() {
    tickTimer = null;
    if (root.hidden || expiresAt === null) return;
    const shown = countdownText(expiresAt, now());
    if (countdown) countdown.textContent = shown.text;
    if (shown.expired) {
      expired = true;
      setLink(true);
      return;
    }
    tickTimer = setTimer(tick, 1000);
  }

  function show(when, options) {
    stopTicker();
    const number = Number(when);
    expiresAt = when === null || when === undefined || !Number.isFinite(number) ? null : number;
    expired = false;
    root.hidden = false;
    setLink(false);
    if (options.error) setLine(status, options.error, 'error');
    else setLine(status, options.pendingAccountChange ? VERIFY_TEXTS.accountChange : '');
    if (countdown) countdown.textContent = '';
    tick();
  }

  function hide() {
    stopTicker();
    expiresAt = null;
    root.hidden = true;
    setLine(status, '');
  }

  return { link, status, setLink, show, hide, expired: () => expired };
}
