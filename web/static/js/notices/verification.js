// The workbench's security verification: the risk banner (the marketplace
// paused the shop's messaging) with its check-and-recover button, and the
// verification banner with its countdown and the link that opens the
// marketplace's slider page in the seller's browser, followed every second
// until it ends.
//
// Every show, hide or new start of a verification raises the generation
// number; an answer for an older generation is dropped when it arrives.

export const VERIFY_POLL_MS = 1000;
export const VERIFY_HIDE_DELAY_MS = 1200;

export const VERIFY_TEXTS = Object.freeze({
  checking: '正在检查授权…',
  checkingStatus: '正在检查当前账号的安全验证状态…',
  checkFailed: '安全检查失败，请稍后重试。',
  opened: '安全浏览器已打开',
  restored: '连接已恢复。',
  authorizationSaved: '授权已更新，请点击【开始接待】。',
  notFinished: '尚未完成安全检查，请稍后重试。',
  expiresIn: (seconds) => `验证入口还有 ${seconds} 秒过期`,
  expired: '验证入口已过期，请等待新的安全提示',
  accountChange: '这是新账号的安全验证；验证成功前会保留当前账号。',
  link: '在安全浏览器中验证',
  opening: '正在打开安全浏览器…',
  startFailed: '安全验证入口已失效，请等待新的提示。',
  passedStatus: '安全验证已通过，授权已自动更新。',
  passedBanner: '安全验证已通过，授权已自动恢复。',
  incomplete: '安全验证结果不完整，未能确认授权是否已更新。',
  notCompleted: '安全验证没有完成，请等待新的提示后再试。',
  validating: '已检测到滑块完成，正在确认验证结果…',
  applying: '验证已通过，正在恢复授权…',
  waiting: '请在弹出的安全浏览器中完成滑块，完成后会自动恢复。',
});

const FAILED_STATES = new Set(['complete', 'failed', 'expired', 'not_found']);

// Whether a status snapshot reports the pause (its risk_state).
export function snapshotPaused(snapshot) {
  const risk = snapshot && snapshot.risk_state;
  return Boolean(risk && typeof risk === 'object' && risk.paused === true);
}

// What a poll answer means for the page: { done, success, text }.
export function pollOutcome(answer) {
  const status = answer && answer.status;
  const message = answer && typeof answer.message === 'string' && answer.message.trim() ? answer.message : '';
  if (status === 'complete' && answer.success === true) {
    return { done: true, success: true, text: message || VERIFY_TEXTS.passedStatus };
  }
  if (FAILED_STATES.has(status)) {
    return {
      done: true,
      success: false,
      text: message || (status === 'complete' ? VERIFY_TEXTS.incomplete : VERIFY_TEXTS.notCompleted),
    };
  }
  const text = status === 'validating' ? VERIFY_TEXTS.validating
    : status === 'applying' ? VERIFY_TEXTS.applying : VERIFY_TEXTS.waiting;
  return { done: false, success: false, text };
}

// The countdown line for `expiresAt` (epoch seconds) at `nowMs`.
export function countdownText(expiresAt, nowMs) {
  const left = Number(expiresAt) - nowMs / 1000;
  if (!Number.isFinite(left) || left <= 0) return { expired: true, text: VERIFY_TEXTS.expired };
  return { expired: false, text: VERIFY_TEXTS.expiresIn(Math.ceil(left)) };
}

// deps: doc, getJson, postForm, showBanner, safeMessage(fallback, detail),
// refreshStatus(options), scrollToAuthorization(), scrollToStart(),
// now() (ms), setTimer, clearTimer
export function createVerification(deps) {
  const {
    doc, getJson, postForm, showBanner, safeMessage,
    refreshStatus = async () => {},
    scrollToAuthorization = () => {},
    scrollToStart = () => {},
    now = () => Date.now(),
    setTimer = (fn, ms) => setTimeout(fn, ms),
    clearTimer = (id) => clearTimeout(id),
  } = deps;
  const riskRoot = doc.getElementById('risk-banner');
  const riskMessage = doc.getElementById('risk-banner-message');
  const riskButton = doc.getElementById('btn-risk-resume');
  const riskStatus = doc.getElementById('risk-status');
  const verifyRoot = doc.getElementById('verification-banner');
  const countdown = doc.getElementById('verification-countdown');
  const link = doc.getElementById('verification-link');
  const verifyStatus = doc.getElementById('verification-status');
  if (!riskRoot || !verifyRoot) return null;
  const defaultRiskMessage = riskMessage ? riskMessage.textContent : '';

  let pausedBySnapshot = false;
  let pausedByEvent = false;
  let generation = 0;
  let pollTimer = null;
  let tickTimer = null;
  let expiresAt = null;
  let expired = false;
  const openRequests = new Set();

  function line(element, text, tone = '') {
    if (!element) return;
    element.textContent = text || '';
    element.hidden = !text;
    if (tone) element.dataset.tone = tone;
    else delete element.dataset.tone;
  }

  // -- risk banner ---------------------------------------------------------------

  function renderRisk() {
    riskRoot.hidden = !(pausedBySnapshot || pausedByEvent);
  }

  function snapshotArrived(snapshot) {
    pausedBySnapshot = snapshotPaused(snapshot);
    if (pausedBySnapshot && snapshot.risk_state.message && riskMessage) riskMessage.textContent = snapshot.risk_state.message;
    renderRisk();
  }

  function showRisk(message = '') {
    pausedByEvent = true;
    if (riskMessage) riskMessage.textContent = message || defaultRiskMessage;
    renderRisk();
  }

  function hideRisk() {
    pausedByEvent = false;
    pausedBySnapshot = false;
    line(riskStatus, '');
    renderRisk();
  }

  function restoreRiskButton() {
    if (!riskButton) return;
    riskButton.disabled = false;
    riskButton.textContent = riskButton.dataset.label || riskButton.textContent;
  }

  async function checkAndRecover() {
    if (!riskButton || riskButton.disabled) return;
    riskButton.disabled = true;
    riskButton.textContent = VERIFY_TEXTS.checking;
    line(riskStatus, VERIFY_TEXTS.checkingStatus);
    let answer;
    try {
      answer = await postForm('/api/risk/resume', {});
    } catch (error) {
      restoreRiskButton();
      const text = safeMessage(VERIFY_TEXTS.checkFailed, error);
      line(riskStatus, text, 'error');
      showBanner(text, 'error');
      return;
    }
    restoreRiskButton();
    if (!answer || answer.success !== true) {
      const text = safeMessage(VERIFY_TEXTS.checkFailed, (answer && answer.message) || '');
      line(riskStatus, text, 'error');
      showBanner(text, 'error');
      if (answer && answer.code === 'reauthorization_required') scrollToAuthorization();
      return;
    }
    if (answer.status === 'verification_started' && answer.session_id) {
      line(riskStatus, answer.message || '');
      showVerification(answer.expires_at);
      setLink(true, VERIFY_TEXTS.opened);
      line(verifyStatus, answer.message || VERIFY_TEXTS.waiting);
      poll(String(answer.session_id));
      return;
    }
    if (answer.status === 'restored' || answer.status === 'authorization_saved') {
      hideRisk();
      hideVerification();
      if (answer.status === 'restored') {
        showBanner(answer.message || VERIFY_TEXTS.restored, 'success');
      } else {
        showBanner(answer.message || VERIFY_TEXTS.authorizationSaved, 'info');
        scrollToStart();
      }
      return;
    }
    line(riskStatus, VERIFY_TEXTS.notFinished, 'error');
    showBanner(VERIFY_TEXTS.notFinished, 'warning');
  }

  // -- verification banner ---------------------------------------------------------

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
    if (verifyRoot.hidden || expiresAt === null) return;
    const shown = countdownText(expiresAt, now());
    if (countdown) countdown.textContent = shown.text;
    if (shown.expired) {
      expired = true;
      setLink(true);
      return;
    }
    tickTimer = setTimer(tick, 1000);
  }

  function stopPolling() {
    if (pollTimer !== null) clearTimer(pollTimer);
    pollTimer = null;
  }

  // options: pendingAccountChange, error (a text for the status line)
  function showVerification(when, options = {}) {
    generation += 1;
    stopPolling();
    stopTicker();
    const number = Number(when);
    expiresAt = when === null || when === undefined || !Number.isFinite(number) ? null : number;
    expired = false;
    verifyRoot.hidden = false;
    setLink(false);
    if (options.error) line(verifyStatus, options.error, 'error');
    else line(verifyStatus, options.pendingAccountChange ? VERIFY_TEXTS.accountChange : '');
    if (countdown) countdown.textContent = '';
    tick();
  }

  function hideVerification() {
    generation += 1;
    stopPolling();
    stopTicker();
    expiresAt = null;
    verifyRoot.hidden = true;
    line(verifyStatus, '');
  }

  async function startVerification() {
    if (!link || link.disabled || expired) return;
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
      setLink(expired);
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
      hideRisk();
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
    afterFailure(outcome.text);
  }

  function poll(sessionId) {
    const mine = generation;
    const ask = () => {
      pollTimer = null;
      if (mine !== generation) return;
      if (!openRequests.has(sessionId)) {
        openRequests.add(sessionId);
        getJson(`/api/captcha/browser/status?session_id=${encodeURIComponent(sessionId)}`)
          .then((answer) => {
            if (mine !== generation) return; // an older session's late answer
            const outcome = pollOutcome(answer);
            if (outcome.done) finish(outcome);
            else line(verifyStatus, outcome.text);
          })
          .catch(() => undefined) // a failed poll is ignored; polling goes on
          .finally(() => openRequests.delete(sessionId));
      }
      if (mine === generation) pollTimer = setTimer(ask, VERIFY_POLL_MS);
    };
    ask();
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

  riskButton?.addEventListener('click', checkAndRecover);
  link?.addEventListener('click', (event) => {
    event.preventDefault();
    startVerification();
  });

  return {
    snapshotArrived,
    showRisk,
    hideRisk,
    showVerification: (when, event = {}) => showVerification(when, {
      pendingAccountChange: event && event.pending_account_change === true,
    }),
    hideVerification,
    checkAndRecover,
    startVerification,
    loadLatest,
    generation: () => generation,
    riskVisible: () => !riskRoot.hidden,
  };
}
