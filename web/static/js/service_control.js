// Starting and stopping the reception (the bot service) from the workbench.
import { MODE_CUSTOMER } from './page_mode.js';
import {
  COMPLETE_SETUP_LABEL, REAUTHORIZE_LABEL, START_LABEL, pendingStartOutcome, presentStatus, statusFlags,
} from './status_model.js';

export const API_KEY_PLACEHOLDER = '默认使用通义千问,apikey通过百炼模型平台获取';
export const API_KEY_MISSING_TEXT = '请先配置模型 API Key，再启动客服服务。点击「填写配置」或按引导完成第 1 步。';
export const SCAN_LOGIN_DEFAULT_TEXT = 'Korvel授权已失效，请重新扫码授权。';
export const START_FAILED_FALLBACK = '客服服务启动失败，请稍后重试。';
export const OPERATION_FAILED_FALLBACK = '操作失败，请稍后重试。';
export const AUTO_START_TEXT = '已按你的习惯设置自动开启接待。';
export const STARTING_LABEL = '启动中…';
export const STOPPING_LABEL = '停止中…';

const SCAN_LOGIN_CODES = [
  'authorization_not_verified',
  'authorization_incomplete',
  'authorization_expired',
  'history_learning_login_needed',
];

// An answer that asks for a new marketplace authorisation.
export function needsScanLogin(answer) {
  if (!answer || typeof answer !== 'object') return false;
  return answer.status === 'login_needed'
    || answer.next_step === 'scan_login'
    || SCAN_LOGIN_CODES.includes(answer.code);
}

export function apiKeyUsable(value) {
  const text = String(value ?? '').trim();
  return text !== '' && text !== API_KEY_PLACEHOLDER && !text.includes('apikey通过');
}

// Locks a button for the length of a request; the status view keeps the
// button's wanted label in data-label and does not touch a locked button.
export function lockButton(button, busyLabel) {
  if (!button || button.dataset.locked === '1') return null;
  button.dataset.locked = '1';
  if (button.dataset.label === undefined) button.dataset.label = button.textContent.trim();
  button.disabled = true;
  button.setAttribute('aria-busy', 'true');
  button.textContent = busyLabel;
  return () => {
    delete button.dataset.locked;
    button.disabled = false;
    button.removeAttribute('aria-busy');
    button.textContent = button.dataset.label;
  };
}

// deps: doc, customer (bool), postForm, getJson, showBanner, hideBanner,
// bannerOwnsStatus(), safeMessage(fallback, detail), refreshStatus(options),
// routeToScanLogin(), switchTab(name), reschedulePoll().
export function createServiceControl(deps) {
  const { doc, customer } = deps;
  let pendingStart = false;
  let autoStartTried = false;

  const startButton = () => doc.getElementById('btn-start');
  const stopButton = () => doc.getElementById('btn-stop');

  function setPending(value) {
    pendingStart = value;
    deps.reschedulePoll();
  }

  function apiKeyFields() {
    return [doc.getElementById('wizard-api-key'), doc.querySelector('#settings-form [name="API_KEY"]')]
      .filter(Boolean);
  }

  // The key comes from the wizard, the settings form or the stored setting
  // (the page only learns that one is stored, never its value).
  function hasApiKey() {
    if (doc.getElementById('setup-wizard')?.dataset.keyStored === '1') return true;
    return apiKeyFields().some((field) => apiKeyUsable(field.value) || field.dataset.hasValue === '1');
  }

  function leadToApiKeyField() {
    const wizardField = doc.getElementById('wizard-api-key');
    const wizard = doc.getElementById('setup-wizard');
    let field = wizardField && wizard && !wizard.hidden ? wizardField : null;
    if (!field) {
      deps.switchTab('settings');
      field = doc.querySelector('#settings-form [name="API_KEY"]');
    }
    if (field) {
      field.scrollIntoView({ block: 'center', behavior: 'smooth' });
      field.focus({ preventScroll: true });
    }
  }

  function scanLoginMessage(answer) {
    const message = answer && typeof answer.message === 'string' ? answer.message : '';
    return customer ? deps.safeMessage(SCAN_LOGIN_DEFAULT_TEXT, message) : (message || SCAN_LOGIN_DEFAULT_TEXT);
  }

  async function start() {
    const button = startButton();
    if (!button || button.dataset.locked === '1') return;
    if (customer) {
      const label = button.dataset.label || button.textContent.trim();
      if (label === REAUTHORIZE_LABEL) {
        deps.routeToScanLogin();
        return;
      }
      if (label === COMPLETE_SETUP_LABEL) {
        deps.switchTab('settings');
        return;
      }
    } else if (!hasApiKey()) {
      leadToApiKeyField();
      deps.showBanner(API_KEY_MISSING_TEXT, 'warning');
      return;
    }
    const unlock = lockButton(button, STARTING_LABEL);
    setPending(true);
    try {
      const answer = await deps.postForm('/api/start', {});
      if (needsScanLogin(answer)) {
        setPending(false);
        // route first: the tab switch would hide a banner shown before it
        deps.routeToScanLogin();
        deps.showBanner(scanLoginMessage(answer), 'warning');
      } else if (answer && answer.success) {
        deps.showBanner(answer.message || '客服服务已启动。', 'info', { ownsStatus: true });
        if (!customer) setPending(false);
        await deps.refreshStatus({ force: true });
      } else {
        setPending(false);
        deps.showBanner(deps.safeMessage(START_FAILED_FALLBACK, answer && answer.message), 'error');
      }
    } catch (error) {
      setPending(false);
      deps.showBanner(deps.safeMessage(OPERATION_FAILED_FALLBACK, error), 'error');
    } finally {
      unlock();
    }
  }

  async function stop() {
    const button = stopButton();
    if (!button || button.dataset.locked === '1') return;
    const unlock = lockButton(button, STOPPING_LABEL);
    setPending(false);
    try {
      const answer = await deps.postForm('/api/stop', {});
      if (answer && answer.success) deps.showBanner(answer.message || '客服服务已停止。', 'info');
      else deps.showBanner(deps.safeMessage(OPERATION_FAILED_FALLBACK, answer && answer.message), 'error');
      await deps.refreshStatus({ force: true });
    } catch (error) {
      deps.showBanner(deps.safeMessage(OPERATION_FAILED_FALLBACK, error), 'error');
    } finally {
      unlock();
    }
  }

  // Called with every fresh snapshot: ends a customer-mode pending start.
  function snapshotArrived(flags) {
    if (!pendingStart || !customer) return;
    const outcome = pendingStartOutcome(flags);
    if (outcome === null) return;
    setPending(false);
    if (outcome === 'ready') {
      if (!deps.bannerOwnsStatus?.()) deps.hideBanner();
    } else if (outcome === 'exited') {
      const exit = flags.lastExit || {};
      deps.showBanner(deps.safeMessage(START_FAILED_FALLBACK, exit.message), 'error');
    }
  }

  // The seller's habit "start the reception automatically": once per page
  // load, customer view only, silent on every error. Whether a start is
  // possible is read from the snapshot (the start the status card offers),
  // not from whether the card was drawn yet.
  async function autoStartReception() {
    if (!customer || autoStartTried) return false;
    autoStartTried = true;
    try {
      const snapshot = await deps.getJson('/api/status');
      const flags = statusFlags(snapshot);
      const running = flags.ready || flags.running || flags.healthState === 'running';
      const offered = presentStatus(flags, MODE_CUSTOMER).start;
      const startable = Boolean(offered && offered.visible && offered.label === START_LABEL);
      if (running || snapshot.config_ready !== true || !startable || startButton()?.dataset.locked === '1') return false;
      const answer = await deps.postForm('/api/start', {});
      if (!answer || !answer.success) return false;
      deps.showBanner(AUTO_START_TEXT, 'info', { ownsStatus: true });
      await deps.refreshStatus({ force: true });
      return true;
    } catch {
      return false;
    }
  }

  return {
    start,
    stop,
    snapshotArrived,
    autoStartReception,
    isPendingStart: () => pendingStart,
  };
}
