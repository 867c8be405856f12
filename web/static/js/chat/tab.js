// The workbench's chat tab: the conversation workspace, its entry action, the
// live connection (started by the tab or by a ready service), the service
// notices that arrive over it, and the bot's last model alert.
//
// Pieces of the page that other areas own are reached through optional hooks,
// so that they plug in without this module knowing them:
//   verification   { showRisk(message), hideRisk(), showVerification(expiresAt, event), hideVerification() }
//                  (deps.verification, the notices above the tabs)
//   authorization  { showPrompt(text), hidePrompt(text), setStatus(text) }
//                  (deps.authorization, the chat tab's authorisation area: authorization_prompt.js)
import { relativeTime } from './model.js';
import { createChatWorkspace } from './workspace.js';
import { exposeOpenConversation } from './open_from_desktop.js';

export const SESSION_TEXTS = Object.freeze({
  recovering: '登录状态正在尝试自动恢复；如弹出Korvel浏览器，请先不要关闭。',
  recoveringStatus: '正在尝试免扫码恢复登录状态…',
  expiredCustomer: 'Korvel授权已失效，请重新扫码授权。',
  expired: 'Korvel登录态已失效，请重新扫码登录。',
  expiredPrompt: '请点击【扫码授权】重新登录。',
  recoveryStarted: '正在尝试自动恢复登录状态…',
  recovered: '登录状态已自动恢复，无需扫码。',
  recoveredStatus: '登录状态已自动恢复。',
  recoveryFailed: '自动恢复未成功，请扫码重新登录。',
});

const present = (value) => typeof value === 'string' && value.trim() !== '';

// deps: doc, win, customer, getJson, postForm, showBanner, hideBanner,
// safeMessage, refreshStatus, refreshMetrics, onTabEnter, onTabRefresh,
// onServiceReady, currentTab(), verification?, authorization?,
// onServiceEvent(event)? (after the notice is shown; the workbench reads its
// status again)
export function handleServiceEvent(event, { customer, showBanner, refreshStatus, hooks = {}, onModelAlert = () => {} }) {
  const verification = hooks.verification || {};
  const authorization = hooks.authorization || {};
  const message = present(event.message) ? event.message : '';
  switch (event.kind) {
    case 'session_expired':
      if (event.auto_recovery) {
        showBanner(SESSION_TEXTS.recovering, 'info');
        authorization.setStatus?.(SESSION_TEXTS.recoveringStatus);
      } else {
        showBanner(message || (customer ? SESSION_TEXTS.expiredCustomer : SESSION_TEXTS.expired), 'error');
        authorization.showPrompt?.(SESSION_TEXTS.expiredPrompt);
        // the panel marks the account expired as it reads the bot's report:
        // status card, task list and sidebar follow at once
        refreshStatus?.({ force: true });
      }
      return;
    case 'session_recovery_started':
      showBanner(message || SESSION_TEXTS.recoveryStarted, 'info');
      return;
    case 'session_recovered':
      verification.hideVerification?.();
      showBanner(message || SESSION_TEXTS.recovered, 'info');
      authorization.hidePrompt?.(SESSION_TEXTS.recoveredStatus);
      refreshStatus?.({ force: true });
      return;
    case 'session_recovery_failed':
      showBanner(message || SESSION_TEXTS.recoveryFailed, 'error');
      authorization.showPrompt?.(SESSION_TEXTS.expiredPrompt);
      return;
    case 'risk_paused':
      verification.showRisk?.(message);
      if (message) showBanner(message, 'error');
      return;
    case 'risk_resumed':
      verification.hideRisk?.();
      if (message) showBanner(message, 'info');
      return;
    case 'captcha_required':
      if (verification.showVerification) verification.showVerification(event.expires_at, event);
      else if (message) showBanner(message, 'warning', { duration: 0 }); // until the verification banner exists
      return;
    case 'bot_exited':
    case 'bot_restart_failed':
    case 'bot_restart_given_up':
      // the bot ended without being told to: the status card tells what happens next
      if (message) showBanner(message, event.kind === 'bot_exited' ? 'warning' : 'error', { duration: 0 });
      refreshStatus?.({ force: true });
      return;
    case 'bot_restarted':
      if (message) showBanner(message, 'info');
      refreshStatus?.({ force: true });
      return;
    default:
      if (event.kind === 'model_failed') onModelAlert({ message, at: Date.now() / 1000 });
      if (message) showBanner(message, 'info');
  }
}

export function initChatTab(deps) {
  const { doc, win, customer, getJson, postForm, showBanner, safeMessage, refreshStatus, refreshMetrics } = deps;
  const root = doc.getElementById('chat-workspace');
  if (!root) return null;
  const alertLine = doc.getElementById('chat-alert');

  function showModelAlert(alert) {
    if (!alertLine) return;
    if (!alert || !present(alert.message)) {
      alertLine.hidden = true;
      return;
    }
    const when = relativeTime(alert.at);
    alertLine.textContent = when ? `${alert.message}（${when}）` : alert.message;
    alertLine.hidden = false;
  }

  const workspace = createChatWorkspace({
    doc,
    win,
    root,
    customer,
    operator: false,
    getJson,
    postForm,
    safeMessage,
    confirm: (text) => win.confirm(text),
    isVisible: () => deps.currentTab() === 'chat',
    refreshMetrics,
    onServiceEvent: (event) => {
      handleServiceEvent(event, {
        customer,
        showBanner,
        refreshStatus,
        hooks: { verification: deps.verification, authorization: deps.authorization },
        onModelAlert: showModelAlert,
      });
      deps.onServiceEvent?.(event);
    },
  });

  let firstEntry = true;
  deps.onTabEnter('chat', () => {
    if (firstEntry) {
      firstEntry = false;
      workspace.loadConversations();
    }
    workspace.startLive();
  });
  deps.onTabRefresh('chat', () => workspace.refresh());
  deps.onServiceReady((snapshot, { becameReady = true } = {}) => {
    // receiving again: the authorisation is back. Not on a snapshot that was
    // ready before as well: one read just after the authorisation ended may
    // not show it yet, and must not take the area away again.
    if (becameReady) deps.authorization?.hidePrompt();
    workspace.startLive();
    showModelAlert(snapshot && snapshot.model_alert);
  });
  exposeOpenConversation(win, { show: () => deps.switchTab?.('chat'), open: (id) => workspace.selectChat(id) });
  return workspace;
}
