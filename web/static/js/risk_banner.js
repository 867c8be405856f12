// The security-verification (risk pause) banner of the operator page: shown
// while the marketplace has paused the shop's messaging, with a
// check-and-recover button that asks the panel to resume and, when a
// verification starts, follows it every 1000 ms until it ends. Built on the
// shared banner (banner.js) for its status line.
import { createBanner } from './banner.js';

export const VERIFICATION_POLL_MS = 1000;
export const RISK_TEXTS = Object.freeze({
  checking: '正在检查授权…',
  checkingStatus: '正在检查当前账号的安全验证状态…',
  checkFailed: '安全检查失败，请稍后重试。',
  opened: '安全浏览器已打开',
  validating: '已检测到滑块完成，正在核验结果…',
  applying: '验证已通过，正在更新授权…',
  waiting: '请在弹出的安全浏览器中完成验证。',
  passed: '安全验证已通过，连接正在恢复。',
  notPassed: '安全验证未完成，请稍后重试。',
  pollFailed: '暂时无法读取验证进度，正在继续等待…',
  restored: '连接已恢复。',
  notFinished: '尚未完成安全检查，请稍后重试。',
});

// root: the banner element (.risk-banner) holding .risk-banner__message, a
// button .risk-banner__action and a status line (a shared banner element
// .banner with .banner__body and .banner__close).
// deps: getJson, postForm, onRecovered(), setTimer, clearTimer
export function createRiskBanner(root, { getJson, postForm, onRecovered = () => {},
  setTimer = (fn, ms) => setTimeout(fn, ms), clearTimer = (id) => clearTimeout(id) }) {
  const messageLine = root.querySelector('.risk-banner__message');
  const button = root.querySelector('.risk-banner__action');
  const status = createBanner(root.querySelector('.banner'));
  const buttonLabel = button ? button.textContent : '';
  let generation = 0;
  let timer = null;
  let polling = false;

  function stopPolling() {
    generation += 1;
    if (timer !== null) clearTimer(timer);
    timer = null;
  }

  function restoreButton() {
    if (!button) return;
    button.disabled = false;
    button.textContent = buttonLabel;
  }

  function show(message = '') {
    if (message && messageLine) messageLine.textContent = message;
    root.hidden = false;
  }

  function hide() {
    stopPolling();
    restoreButton();
    status.hide();
    root.hidden = true;
  }

  function finish(passed, message) {
    stopPolling();
    restoreButton();
    if (passed) {
      status.show(message || RISK_TEXTS.passed, 'success', { duration: 0 });
      onRecovered();
      setTimer(() => { root.hidden = true; status.hide(); }, 1200);
    } else {
      status.show(message || RISK_TEXTS.notPassed, 'error', { duration: 0 });
    }
  }

  function poll(sessionId) {
    stopPolling();
    const mine = generation;
    const ask = async () => {
      timer = null;
      if (mine !== generation) return;
      if (!polling) {
        polling = true;
        try {
          const answer = await getJson(`/api/captcha/browser/status?session_id=${encodeURIComponent(sessionId)}`);
          if (mine !== generation) return;
          const state = answer && answer.status;
          if (state === 'complete' && answer.success === true) return finish(true, '');
          if (state === 'complete' || state === 'failed' || state === 'expired' || state === 'not_found') {
            return finish(false, '');
          }
          const text = state === 'validating' ? RISK_TEXTS.validating
            : state === 'applying' ? RISK_TEXTS.applying : RISK_TEXTS.waiting;
          status.show(text, 'info', { duration: 0 });
        } catch {
          if (mine !== generation) return;
          status.show(RISK_TEXTS.pollFailed, 'warning', { duration: 0 });
        } finally {
          polling = false;
        }
      }
      if (mine === generation) timer = setTimer(ask, VERIFICATION_POLL_MS);
    };
    ask();
  }

  async function checkAndRecover() {
    if (!button || button.disabled) return;
    stopPolling();
    button.disabled = true;
    button.textContent = RISK_TEXTS.checking;
    status.show(RISK_TEXTS.checkingStatus, 'info', { duration: 0 });
    let answer;
    try {
      answer = await postForm('/api/risk/resume', {});
    } catch (error) {
      restoreButton();
      status.show(error && error.message ? error.message : RISK_TEXTS.checkFailed, 'error', { duration: 0 });
      return;
    }
    if (!answer || !answer.success) {
      restoreButton();
      status.show((answer && answer.message) || RISK_TEXTS.checkFailed, 'error', { duration: 0 });
      return;
    }
    if (answer.status === 'verification_started' && answer.session_id) {
      button.textContent = RISK_TEXTS.opened;
      status.show(answer.message || RISK_TEXTS.waiting, 'info', { duration: 0 });
      poll(answer.session_id);
      return;
    }
    restoreButton();
    if (answer.status === 'restored' || answer.status === 'authorization_saved') {
      status.show(answer.message || RISK_TEXTS.restored, 'success', { duration: 0 });
      onRecovered();
      root.hidden = true;
      return;
    }
    status.show(RISK_TEXTS.notFinished, 'warning', { duration: 0 });
  }

  button?.addEventListener('click', checkAndRecover);
  return { show, hide, checkAndRecover, isVisible: () => !root.hidden };
}
