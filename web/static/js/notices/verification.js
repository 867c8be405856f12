// The security verification, on the workbench and on the operator page: the
// risk banner (the marketplace paused the shop's messaging) with its
// check-and-recover button, and the verification banner
// (verification_banner.js) with its countdown and the link that opens the
// marketplace's slider page in the seller's browser, followed every second
// until it ends. The pure rules and texts are verification_model.js.
import { createVerificationBanner, setLine } from './verification_banner.js';
import { VERIFY_TEXTS, shownText, snapshotPaused } from './verification_model.js';

// deps: doc, getJson, postForm, showBanner, safeMessage(fallback, detail),
// refreshStatus(options), scrollToAuthorization(), scrollToStart(),
// now() (ms), setTimer, clearTimer
export function createVerification(deps) {
  const {
    doc, postForm, showBanner, safeMessage,
    scrollToAuthorization = () => {},
    scrollToStart = () => {},
  } = deps;
  const riskRoot = doc.getElementById('risk-banner');
  const riskMessage = doc.getElementById('risk-banner-message');
  const riskButton = doc.getElementById('btn-risk-resume');
  const riskStatus = doc.getElementById('risk-status');
  if (!riskRoot || !doc.getElementById('verification-banner')) return null;
  const defaultRiskMessage = riskMessage ? riskMessage.textContent : '';
  const line = setLine;
  const pauseText = (message) => (message ? shownText(safeMessage, defaultRiskMessage, message) : defaultRiskMessage);
  const banner = createVerificationBanner({ ...deps, onPassed: () => hideRisk() });

  let pausedBySnapshot = false;
  let pausedByEvent = false;

  function renderRisk() {
    riskRoot.hidden = !(pausedBySnapshot || pausedByEvent);
  }

  function snapshotArrived(snapshot) {
    pausedBySnapshot = snapshotPaused(snapshot);
    if (pausedBySnapshot && snapshot.risk_state.message && riskMessage) riskMessage.textContent = pauseText(snapshot.risk_state.message);
    renderRisk();
  }

  function showRisk(message = '') {
    pausedByEvent = true;
    if (riskMessage) riskMessage.textContent = pauseText(message);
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
      banner.followStarted(answer);
      return;
    }
    if (answer.status === 'restored' || answer.status === 'authorization_saved') {
      hideRisk();
      banner.hide();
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

  riskButton?.addEventListener('click', checkAndRecover);

  return {
    snapshotArrived,
    showRisk,
    hideRisk,
    showVerification: (when, event = {}) => banner.show(when, {
      pendingAccountChange: event && event.pending_account_change === true,
    }),
    hideVerification: banner.hide,
    checkAndRecover,
    startVerification: banner.start,
    loadLatest: banner.loadLatest,
    generation: banner.generation,
    riskVisible: () => !riskRoot.hidden,
  };
}
