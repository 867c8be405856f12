// Marketplace authorisation by QR code. Two flows use it: the settings tab
// (its panel moves next to the button used) and the setup wizard (its own
// panel). One QR session is active at a time; its id is shared by both.

export const POLL_INTERVAL_MS = 1200;
export const RELOAD_DELAY_MS = 1500;

export const TEXTS = Object.freeze({
  preparing: '正在准备Korvel扫码授权...',
  preparingAgain: '正在重新准备Korvel扫码授权...',
  startFailed: '暂时无法准备扫码授权，请稍后重试。',
  retryNoScan: '已检测到保留的候选凭据，正在重试验证，无需扫码...',
  browserWindow: '已打开Korvel授权浏览器，请在浏览器中点击登录并完成扫码。',
  scanCustomer: '请使用Korvel App 扫描二维码',
  scanDev: '请用Korvel App 扫描左边的二维码（5 分钟内有效）',
  scanDevWizard: '请用Korvel App 扫描二维码（5 分钟内有效）',
  scannedCustomer: '已扫描，请在手机上点【确认授权】',
  scannedDev: '已扫描，请在手机上点【确认登录】',
  successCustomer: '扫码成功！正在保存授权信息...',
  successDev: '扫码成功！正在保存登录授权...',
  expiredCustomer: '扫码授权已超时，请重新点【扫码授权】',
  expiredDev: '授权窗口已超时，请重新打开授权浏览器',
  expiredBannerCustomer: '扫码授权已超时，请重新开始。',
  expiredBannerDev: '授权窗口已超时，请重新打开授权浏览器。',
  expiredWizard: '扫码授权已超时，请重新开始',
  cancelledCustomer: '已取消授权',
  cancelledDev: '已取消登录',
  verification: '扫码已完成，请在弹出的安全浏览器中完成验证，无需重新扫码。',
  verificationPassed: '安全验证已通过，授权已保存。',
  retryableDefault: '网络验证暂时失败。已保留候选凭据，请选择操作：',
  retryButton: '重试验证（免扫码）',
  rescanButton: '重新扫码',
  retryRefused: '无法直接免扫码重试，请重新扫码。',
  failedCustomerDefault: '授权失败，请稍后重试。',
  sessionError: '会话异常：',
  appliedCustomer: '扫码授权成功，授权已保存。',
  appliedDev: '扫码登录成功，登录授权已保存。',
  appliedWizardCustomer: '授权成功！新授权已生效。',
  appliedWizardDev: '登录成功！新登录态已生效。',
  longConfirmed: '长期登录状态已保存。',
  longUnconfirmed: '本次授权已保存；长期登录状态暂未确认，后续会继续尝试恢复。',
  cacheCleared: '旧 token 缓存已自动清理。',
  cacheNone: '未发现旧 token 缓存。',
  restarted: '服务已自动重启，新登录态已生效。',
  restartIncomplete: '服务原本在运行，但自动重启未完成，请查看提示或日志。',
  startedAfterExpiry: '客服已自动开启，新登录态已生效。',
  notRunning: '客服当前未开启，需要使用时点击【开始接待】即可。',
  successBanner: 'Korvel授权成功。',
  cookieNotReady: '授权信息不完整，暂时不能启动自动客服。',
  adviceCustomer: '请重新扫码授权；如果仍失败，请先在Korvel App 内完成安全验证后再扫码。',
  adviceDev: '请重新扫码登录；如果仍失败，请先在Korvel App 或网页完成安全验证后再扫码。',
  applyUnknown: '应用失败：未知错误',
  cancelling: '正在取消授权...',
  cancelledBanner: '已取消授权。',
  commitBusy: '正在保存授权，暂不能取消...',
  commitBusyBanner: '正在保存授权，暂不能取消。',
  cancelFailed: '取消授权失败，请重试',
  cancelFailedBanner: '取消授权失败，请稍后重试。',
  cancelButton: '取消',
});

// The lines shown after a successful apply.
export function appliedLines(answer, { customer, wizard }) {
  const lines = [];
  let message = answer.message;
  if (wizard) message = customer ? TEXTS.appliedWizardCustomer : TEXTS.appliedWizardDev;
  else if (!message) message = customer ? TEXTS.appliedCustomer : TEXTS.appliedDev;
  lines.push(message);
  const longNote = answer.long_login_status === 'confirmed' ? TEXTS.longConfirmed
    : answer.long_login_status === 'unconfirmed' ? TEXTS.longUnconfirmed : '';
  if (answer.service_action || answer.next_step) {
    if (longNote) lines.push(longNote);
    return lines;
  }
  if (longNote) lines.push(longNote);
  lines.push(answer.token_cache_cleared ? TEXTS.cacheCleared : TEXTS.cacheNone);
  if (answer.service_was_running && answer.restarted) lines.push(TEXTS.restarted);
  else if (answer.service_was_running) lines.push(TEXTS.restartIncomplete);
  else if (answer.started_after_session_expired) lines.push(TEXTS.startedAfterExpiry);
  else lines.push(TEXTS.notRunning);
  return lines;
}

// The lines shown after a failed apply.
export function applyFailedLines(answer, { customer }) {
  const lines = [];
  const cookieMissing = answer && answer.cookie_ready === false;
  if (cookieMissing) lines.push(TEXTS.cookieNotReady);
  if (answer && answer.message) lines.push(String(answer.message));
  if (customer) lines.push(TEXTS.adviceCustomer);
  else if (cookieMissing) lines.push(TEXTS.adviceDev);
  if (lines.length === 0) lines.push(TEXTS.applyUnknown);
  return lines;
}

// Shared between the flows: the active session.
const shared = { sessionId: null, owner: null };
export function activeQrSession() {
  return shared.sessionId;
}

// deps: doc, win, customer (bool), wizard (bool), panel (element),
// buttons() (the buttons that start this flow), http { postJson, postForm, getJson },
// showBanner, safeMessage, refreshStatus, onApplied(answer), startVerification?
export function createQrFlow(deps) {
  const { doc, win, customer, wizard, panel, http } = deps;
  let pollTimer = null;
  let generation = 0;
  let verifying = false;

  function el(tag, className, text) {
    const node = doc.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function ensureLayout() {
    if (panel.querySelector('.qr-panel__body')) return;
    const body = el('div', 'qr-panel__body');
    const image = el('img', 'qr-panel__image');
    image.alt = 'Korvel授权二维码';
    image.hidden = true;
    const side = el('div', 'qr-panel__side');
    const lines = el('div', 'qr-panel__lines');
    lines.setAttribute('role', 'status');
    lines.setAttribute('aria-live', 'polite');
    const actions = el('div', 'qr-panel__actions');
    const cancel = el('button', 'button button--ghost button--small qr-panel__cancel', TEXTS.cancelButton);
    cancel.type = 'button';
    cancel.addEventListener('click', () => cancelSession());
    actions.append(cancel);
    side.append(lines, actions);
    body.append(image, side);
    panel.append(body);
  }

  const image = () => panel.querySelector('.qr-panel__image');
  const cancelButton = () => panel.querySelector('.qr-panel__cancel');

  function setLines(lines) {
    ensureLayout();
    const box = panel.querySelector('.qr-panel__lines');
    box.replaceChildren(...lines.map((line) => el('p', 'qr-panel__line', line)));
  }

  function setButtonsEnabled(enabled) {
    for (const button of deps.buttons()) button.disabled = !enabled;
  }

  function removeRetryButtons() {
    for (const button of panel.querySelectorAll('.qr-panel__retry')) button.remove();
  }

  function stopPolling() {
    generation += 1;
    if (pollTimer !== null) {
      clearTimeout(pollTimer);
      pollTimer = null;
    }
  }

  function finish({ hide = false } = {}) {
    stopPolling();
    shared.sessionId = null;
    setButtonsEnabled(true);
    const cancel = cancelButton();
    if (cancel) cancel.hidden = true;
    if (hide) panel.hidden = true;
  }

  function showImage(dataUrl) {
    ensureLayout();
    const img = image();
    if (dataUrl) {
      img.src = dataUrl;
      img.hidden = false;
    } else {
      img.removeAttribute('src');
      img.hidden = true;
    }
  }

  async function start({ forceNew = false, nextTo = null } = {}) {
    stopPolling();
    verifying = false;
    if (nextTo && deps.placePanel) deps.placePanel(nextTo);
    setButtonsEnabled(false);
    removeRetryButtons();
    ensureLayout();
    panel.hidden = false;
    const cancel = cancelButton();
    cancel.hidden = false;
    cancel.disabled = false;
    showImage('');
    setLines([forceNew ? TEXTS.preparingAgain : TEXTS.preparing]);
    let answer;
    try {
      answer = await http.postJson('/api/qr_login/start', { force_new: Boolean(forceNew) });
    } catch (error) {
      setLines([deps.safeMessage(TEXTS.startFailed, error)]);
      finish();
      return;
    }
    if (!answer || !answer.success || !answer.session_id) {
      setLines([deps.safeMessage(TEXTS.startFailed, answer && answer.message)]);
      finish();
      return;
    }
    shared.sessionId = answer.session_id;
    if (answer.retry) {
      showImage('');
      setLines([TEXTS.retryNoScan]);
    } else if (answer.browser_window) {
      showImage('');
      setLines([TEXTS.browserWindow]);
    } else {
      showImage(answer.qr_code_data_url || '');
      setLines([customer ? TEXTS.scanCustomer : (wizard ? TEXTS.scanDevWizard : TEXTS.scanDev)]);
    }
    poll(answer.session_id);
  }

  function poll(sessionId) {
    const mine = ++generation;
    const tick = async () => {
      pollTimer = null;
      let answer = null;
      try {
        answer = await http.getJson(`/api/qr_login/status?session_id=${encodeURIComponent(sessionId)}`);
      } catch {
        answer = null; // a failed poll is ignored
      }
      if (mine !== generation || shared.sessionId !== sessionId) return;
      if (answer && (!answer.session_id || answer.session_id === sessionId)) {
        if (handleStatus(sessionId, answer) === 'stop') return;
      }
      if (mine === generation) pollTimer = setTimeout(tick, POLL_INTERVAL_MS);
    };
    pollTimer = setTimeout(tick, POLL_INTERVAL_MS);
  }

  function handleStatus(sessionId, answer) {
    const status = answer.status;
    const message = typeof answer.message === 'string' ? answer.message : '';
    if (answer.authorization_status === 'retryable') {
      stopPolling();
      showImage('');
      setLines([message || TEXTS.retryableDefault]);
      offerRetry(sessionId);
      return 'stop';
    }
    switch (status) {
      case 'waiting':
        if (customer && message) setLines([message]);
        return 'go';
      case 'scanned':
        setLines([customer ? TEXTS.scannedCustomer : TEXTS.scannedDev]);
        return 'go';
      case 'success':
        stopPolling();
        setLines([customer ? TEXTS.successCustomer : TEXTS.successDev]);
        if (verifying) panel.hidden = false;
        apply(sessionId, verifying);
        verifying = false;
        return 'stop';
      case 'expired':
        if (wizard) {
          setLines([TEXTS.expiredWizard]);
          finish();
        } else {
          setLines([customer ? TEXTS.expiredCustomer : TEXTS.expiredDev]);
          finish({ hide: true });
          deps.showBanner(customer ? TEXTS.expiredBannerCustomer : TEXTS.expiredBannerDev, 'warning');
        }
        return 'stop';
      case 'cancelled':
        setLines([customer ? TEXTS.cancelledCustomer : TEXTS.cancelledDev]);
        finish();
        return 'stop';
      case 'verification_required':
        // The scan is done; the marketplace's security page decides. The
        // session is followed on until the verification confirms it.
        if (!verifying) {
          verifying = true;
          panel.hidden = true;
          deps.showBanner(TEXTS.verification, 'warning', { duration: 0 });
          if (answer.verification_url) {
            try {
              win.open(answer.verification_url, '_blank', 'noopener');
            } catch {
              // a blocked window leaves the banner's instruction
            }
          }
        }
        return 'go';
      case 'not_found':
      case 'error':
        setLines([customer ? (message || TEXTS.failedCustomerDefault) : `${TEXTS.sessionError}${message || status}`]);
        finish();
        return 'stop';
      default:
        return 'go';
    }
  }

  function offerRetry(sessionId) {
    removeRetryButtons();
    const actions = panel.querySelector('.qr-panel__actions');
    const retry = el('button', 'button button--primary button--small qr-panel__retry', TEXTS.retryButton);
    retry.type = 'button';
    retry.dataset.action = 'retry';
    const rescan = el('button', 'button button--ghost button--small qr-panel__retry', TEXTS.rescanButton);
    rescan.type = 'button';
    rescan.dataset.action = 'rescan';
    retry.addEventListener('click', async () => {
      retry.disabled = true;
      rescan.disabled = true;
      let answer = null;
      try {
        answer = await http.postJson('/api/qr_login/retry', { session_id: sessionId });
      } catch {
        answer = null;
      }
      if (answer && answer.success && answer.session_id) {
        removeRetryButtons();
        shared.sessionId = answer.session_id;
        setLines([TEXTS.retryNoScan]);
        poll(answer.session_id);
      } else {
        retry.remove();
        rescan.disabled = false;
        setLines([TEXTS.retryRefused]);
      }
    });
    rescan.addEventListener('click', () => start({ forceNew: true }));
    actions.prepend(retry, rescan);
  }

  async function apply(sessionId, afterVerification = false) {
    let answer = null;
    try {
      answer = await http.postForm('/api/qr_login/apply', { session_id: sessionId });
    } catch (error) {
      answer = { success: false, message: deps.safeMessage('', error) };
    }
    if (answer && answer.success) {
      finish();
      const cancel = cancelButton();
      if (cancel) cancel.hidden = true;
      setLines(appliedLines(answer, { customer, wizard }));
      if (typeof deps.clearVerification === 'function') deps.clearVerification();
      if (afterVerification) deps.showBanner(TEXTS.verificationPassed, 'success');
      else if (!wizard) deps.showBanner(answer.message || TEXTS.successBanner, 'success');
      if (deps.onApplied) deps.onApplied(answer);
      return;
    }
    const lines = applyFailedLines(answer || {}, { customer });
    setLines(lines);
    finish();
    deps.showBanner(lines.join(' '), 'warning');
    if (answer && answer.code === 'probe_verification_required' && typeof deps.startVerification === 'function') {
      deps.startVerification();
    }
  }

  async function cancelSession() {
    const sessionId = shared.sessionId;
    const closed = () => {
      setLines([TEXTS.cancelledCustomer]);
      finish({ hide: true });
      deps.showBanner(TEXTS.cancelledBanner, 'info');
    };
    if (!sessionId) {
      closed();
      return;
    }
    setLines([TEXTS.cancelling]);
    let answer = null;
    try {
      answer = await http.postJson('/api/qr_login/cancel', { session_id: sessionId });
    } catch (error) {
      setLines([deps.safeMessage(TEXTS.cancelFailed, error)]);
      deps.showBanner(TEXTS.cancelFailedBanner, 'error');
      return;
    }
    if (answer && (answer.httpStatus === 409 || answer.code === 'commit_in_progress')) {
      setLines([TEXTS.commitBusy]);
      deps.showBanner(TEXTS.commitBusyBanner, 'warning');
      return;
    }
    if (answer && answer.success) {
      if (shared.sessionId === sessionId) closed();
      return;
    }
    setLines([deps.safeMessage(TEXTS.cancelFailed, answer && answer.message)]);
    deps.showBanner(TEXTS.cancelFailedBanner, 'error');
  }

  return {
    start,
    cancel: cancelSession,
    isActive: () => Boolean(shared.sessionId),
    // for tests and page hide
    stopPolling,
  };
}

// Cancels the active session with a request that survives the page.
export function installPageHideCancel(win, postKeepalive) {
  win.addEventListener('pagehide', () => {
    const sessionId = shared.sessionId;
    if (!sessionId) return;
    shared.sessionId = null;
    postKeepalive('/api/qr_login/cancel', { session_id: sessionId });
  });
}
