// Marketplace authorisation by QR code. Two flows use it: the settings tab
// (its panel moves next to the button used) and the setup wizard (its own
// panel). One QR session is active at a time (session.js). The panel's DOM
// is panel_view.js, the texts and result lines model.js; this module runs a
// session: start, follow its status, apply or cancel it.
import { POLL_INTERVAL_MS, TEXTS, appliedLines, applyFailedLines } from './model.js';
import { createQrPanelView } from './panel_view.js';
import { shared } from './session.js';

// deps: doc, win, customer (bool), wizard (bool), panel (element),
// buttons() (the buttons that start this flow), http { postJson, postForm, getJson },
// showBanner, safeMessage, placePanel(button)?, onApplied(answer)?, clearVerification?
//
// A security check the marketplace asks for after the scan (a status
// "verification_required", or an apply answered "probe_verification_required")
// is opened by the panel in the seller's browser (the desktop window cannot
// open windows); the session is followed on and applied once the marketplace
// confirms it.
export function createQrFlow(deps) {
  const ctx = { deps, pollTimer: null, generation: 0, verifying: false };
  ctx.view = createQrPanelView(deps.doc, deps.panel, { onCancel: () => cancelSession(ctx) });
  return {
    start: (options) => start(ctx, options),
    cancel: () => cancelSession(ctx),
    isActive: () => Boolean(shared.sessionId),
    // for tests and page hide
    stopPolling: () => stopPolling(ctx),
  };
}

function setButtonsEnabled(ctx, enabled) {
  for (const button of ctx.deps.buttons()) button.disabled = !enabled;
}

function stopPolling(ctx) {
  ctx.generation += 1;
  if (ctx.pollTimer !== null) {
    clearTimeout(ctx.pollTimer);
    ctx.pollTimer = null;
  }
}

function finish(ctx, { hide = false } = {}) {
  stopPolling(ctx);
  shared.sessionId = null;
  setButtonsEnabled(ctx, true);
  ctx.view.hideCancel();
  if (hide) ctx.deps.panel.hidden = true;
}

async function start(ctx, { forceNew = false, nextTo = null } = {}) {
  const { deps, view } = ctx;
  stopPolling(ctx);
  ctx.verifying = false;
  if (nextTo && deps.placePanel) deps.placePanel(nextTo);
  setButtonsEnabled(ctx, false);
  view.open();
  view.setLines([forceNew ? TEXTS.preparingAgain : TEXTS.preparing]);
  let answer;
  try {
    answer = await deps.http.postJson('/api/qr_login/start', { force_new: Boolean(forceNew) });
  } catch (error) {
    view.setLines([deps.safeMessage(TEXTS.startFailed, error)]);
    finish(ctx);
    return;
  }
  if (!answer || !answer.success || !answer.session_id) {
    view.setLines([deps.safeMessage(TEXTS.startFailed, answer && answer.message)]);
    finish(ctx);
    return;
  }
  shared.sessionId = answer.session_id;
  if (answer.retry) {
    view.showImage('');
    view.setLines([TEXTS.retryNoScan]);
  } else if (answer.browser_window) {
    view.showImage('');
    view.setLines([TEXTS.browserWindow]);
  } else {
    view.showImage(answer.qr_code_data_url || '');
    const lines = [deps.customer ? TEXTS.scanCustomer : (deps.wizard ? TEXTS.scanDevWizard : TEXTS.scanDev)];
    if (answer.phone_page_here === true) {
      // the demo marketplace's code holds a loopback address no phone can open
      lines.push(TEXTS.phonePageHint);
      view.offerPhonePage((button) => openPhonePage(ctx, answer.session_id, button));
    }
    view.setLines(lines);
  }
  poll(ctx, answer.session_id);
}

function poll(ctx, sessionId) {
  const mine = ++ctx.generation;
  const tick = async () => {
    ctx.pollTimer = null;
    let answer = null;
    try {
      answer = await ctx.deps.http.getJson(`/api/qr_login/status?session_id=${encodeURIComponent(sessionId)}`);
    } catch {
      answer = null; // a failed poll is ignored
    }
    if (mine !== ctx.generation || shared.sessionId !== sessionId) return;
    if (answer && (!answer.session_id || answer.session_id === sessionId)) {
      if (handleStatus(ctx, sessionId, answer) === 'stop') return;
    }
    if (mine === ctx.generation) ctx.pollTimer = setTimeout(tick, POLL_INTERVAL_MS);
  };
  ctx.pollTimer = setTimeout(tick, POLL_INTERVAL_MS);
}

// One status answer of the session; 'stop' ends the polling.
function handleStatus(ctx, sessionId, answer) {
  const { deps, view } = ctx;
  const { customer, wizard } = deps;
  const status = answer.status;
  const message = typeof answer.message === 'string' ? answer.message : '';
  if (answer.authorization_status === 'retryable') {
    stopPolling(ctx);
    view.showImage('');
    view.setLines([message || TEXTS.retryableDefault]);
    offerRetry(ctx, sessionId);
    return 'stop';
  }
  switch (status) {
    case 'waiting':
      if (customer && message) view.setLines([message]);
      return 'go';
    case 'scanned':
      view.setLines([customer ? TEXTS.scannedCustomer : TEXTS.scannedDev]);
      return 'go';
    case 'success':
      stopPolling(ctx);
      view.setLines([customer ? TEXTS.successCustomer : TEXTS.successDev]);
      if (ctx.verifying) deps.panel.hidden = false;
      apply(ctx, sessionId, ctx.verifying);
      ctx.verifying = false;
      return 'stop';
    case 'expired':
      if (wizard) {
        view.setLines([TEXTS.expiredWizard]);
        finish(ctx);
      } else {
        view.setLines([customer ? TEXTS.expiredCustomer : TEXTS.expiredDev]);
        finish(ctx, { hide: true });
        deps.showBanner(customer ? TEXTS.expiredBannerCustomer : TEXTS.expiredBannerDev, 'warning');
      }
      return 'stop';
    case 'cancelled':
      view.setLines([customer ? TEXTS.cancelledCustomer : TEXTS.cancelledDev]);
      finish(ctx);
      return 'stop';
    case 'verification_required':
      if (!ctx.verifying) startVerificationWait(ctx, sessionId);
      return 'go';
    case 'not_found':
    case 'error':
      view.setLines([customer ? (message || TEXTS.failedCustomerDefault) : `${TEXTS.sessionError}${message || status}`]);
      finish(ctx);
      return 'stop';
    default:
      return 'go';
  }
}

// The scan is done; the marketplace's security page decides. The panel opens
// it in the seller's browser; the session is followed on until the
// verification confirms it.
async function startVerificationWait(ctx, sessionId) {
  const { deps } = ctx;
  ctx.verifying = true;
  deps.panel.hidden = true;
  deps.showBanner(TEXTS.verification, 'warning', { duration: 0 });
  let answer = null;
  try {
    answer = await deps.http.postJson('/api/qr_login/verification', { session_id: sessionId });
  } catch (error) {
    answer = { success: false, message: error && error.message };
  }
  if (shared.sessionId !== sessionId || !ctx.verifying) return;
  if (!answer || answer.success !== true) {
    stopPolling(ctx);
    ctx.verifying = false;
    deps.panel.hidden = false;
    const text = deps.safeMessage(TEXTS.verificationOpenFailed, (answer && answer.message) || '');
    ctx.view.setLines([text]);
    finish(ctx);
    deps.showBanner(text, 'error');
  }
}

async function openPhonePage(ctx, sessionId, button) {
  button.disabled = true;
  let answer = null;
  try {
    answer = await ctx.deps.http.postJson('/api/qr_login/phone-page', { session_id: sessionId });
  } catch (error) {
    answer = { success: false, message: error && error.message };
  }
  button.disabled = false;
  if (shared.sessionId !== sessionId) return;
  if (answer && answer.success === true) {
    if (answer.message) ctx.view.setLines([answer.message]);
    return;
  }
  ctx.deps.showBanner(ctx.deps.safeMessage(TEXTS.phonePageFailed, (answer && answer.message) || ''), 'error');
}

function offerRetry(ctx, sessionId) {
  ctx.view.offerRetry({
    onRescan: () => start(ctx, { forceNew: true }),
    onRetry: async (retry, rescan) => {
      retry.disabled = true;
      rescan.disabled = true;
      let answer = null;
      try {
        answer = await ctx.deps.http.postJson('/api/qr_login/retry', { session_id: sessionId });
      } catch {
        answer = null;
      }
      if (answer && answer.success && answer.session_id) {
        ctx.view.removeRetryButtons();
        shared.sessionId = answer.session_id;
        ctx.view.setLines([TEXTS.retryNoScan]);
        poll(ctx, answer.session_id);
      } else {
        retry.remove();
        rescan.disabled = false;
        ctx.view.setLines([TEXTS.retryRefused]);
      }
    },
  });
}

async function apply(ctx, sessionId, afterVerification = false) {
  const { deps, view } = ctx;
  let answer = null;
  try {
    answer = await deps.http.postForm('/api/qr_login/apply', { session_id: sessionId });
  } catch (error) {
    answer = { success: false, message: deps.safeMessage('', error) };
  }
  if (answer && answer.success) {
    finish(ctx);
    view.setLines(appliedLines(answer, { customer: deps.customer, wizard: deps.wizard }));
    if (typeof deps.clearVerification === 'function') deps.clearVerification();
    if (afterVerification) deps.showBanner(TEXTS.verificationPassed, 'success');
    else if (!deps.wizard) deps.showBanner(answer.message || TEXTS.successBanner, 'success');
    if (deps.onApplied) deps.onApplied(answer);
    return;
  }
  if (answer && answer.code === 'probe_verification_required') {
    // the marketplace wants its security check before it hands the
    // authorisation over: the same session waits for it
    if (shared.sessionId === sessionId) {
      startVerificationWait(ctx, sessionId);
      poll(ctx, sessionId);
    }
    return;
  }
  const lines = applyFailedLines(answer || {}, { customer: deps.customer });
  view.setLines(lines);
  finish(ctx);
  deps.showBanner(lines.join(' '), 'warning');
}

async function cancelSession(ctx) {
  const { deps, view } = ctx;
  const sessionId = shared.sessionId;
  const closed = () => {
    view.setLines([TEXTS.cancelledCustomer]);
    finish(ctx, { hide: true });
    deps.showBanner(TEXTS.cancelledBanner, 'info');
  };
  if (!sessionId) {
    closed();
    return;
  }
  view.setLines([TEXTS.cancelling]);
  let answer = null;
  try {
    answer = await deps.http.postJson('/api/qr_login/cancel', { session_id: sessionId });
  } catch (error) {
    view.setLines([deps.safeMessage(TEXTS.cancelFailed, error)]);
    deps.showBanner(TEXTS.cancelFailedBanner, 'error');
    return;
  }
  if (answer && (answer.httpStatus === 409 || answer.code === 'commit_in_progress')) {
    view.setLines([TEXTS.commitBusy]);
    deps.showBanner(TEXTS.commitBusyBanner, 'warning');
    return;
  }
  if (answer && answer.success) {
    if (shared.sessionId === sessionId) closed();
    return;
  }
  view.setLines([deps.safeMessage(TEXTS.cancelFailed, answer && answer.message)]);
  deps.showBanner(TEXTS.cancelFailedBanner, 'error');
}
