// Entry of the operator page (templates/operator.html): the conversation
// workspace for a person who only answers buyers, the service status pill,
// the workbench's risk and security-verification banners
// (notices/verification.js), and every script error shown on the page.
import { createBanner } from './js/banner.js';
import { createChatWorkspace } from './js/chat/workspace.js';
import { safeMessageFor } from './js/error_text.js';
import { getJson, postForm } from './js/http_client.js';
import { exposeOpenConversation } from './js/chat/open_from_desktop.js';
import { createVerification } from './js/notices/verification.js';
import { readPageMode } from './js/page_mode.js';
import { installRequestGuard } from './js/request_guard.js';
import { repeatWhileVisible } from './js/visible_timer.js';

// The status is read again on the panel's notices over the live connection;
// this slow refresh while the page shows is only a safety net.
export const STATUS_REFRESH_MS = 60000;
const ERROR_FOOTER = '如果一直看到这个，请反馈上面的错误信息。';

function boot() {
  const doc = document;
  const message = createBanner(doc.getElementById('operator-message'));
  const showMessage = (textValue, type = 'info', options = {}) => message.show(textValue, type, options);

  function showScriptError(kind, error) {
    const detail = error && (error.message || String(error));
    const stack = error && error.stack ? `\n${error.stack}` : '';
    showMessage(`⚠️ ${kind}${detail || '未知错误'}${stack}\n${ERROR_FOOTER}`, 'error', { duration: 0 });
  }
  window.addEventListener('error', (event) => showScriptError('JS 错误：', event.error || { message: event.message }));
  window.addEventListener('unhandledrejection', (event) => showScriptError('Promise 错误：', event.reason));

  installRequestGuard(window, {
    isCustomerMode: () => false,
    showBanner: (textValue, type, options) => {
      message.show(textValue, type, options);
      message.hold();
    },
  });

  const mode = readPageMode(doc.body);
  const verification = createVerification({
    doc,
    getJson,
    postForm,
    showBanner: showMessage,
    safeMessage: (fallback, detail) => safeMessageFor(mode, fallback, detail),
    refreshStatus: () => refreshStatus(),
  });

  const pill = doc.getElementById('operator-status');
  async function refreshStatus() {
    let snapshot;
    try {
      snapshot = await getJson('/api/status');
    } catch (error) {
      console.warn('status failed', error);
      return;
    }
    const running = Boolean(snapshot && snapshot.process_running);
    pill.dataset.state = running ? 'running' : 'idle';
    pill.querySelector('.status-pill__text').textContent = running ? '服务运行中' : '服务未启动';
    verification.snapshotArrived(snapshot);
  }
  doc.getElementById('operator-refresh').addEventListener('click', () => refreshStatus());
  repeatWhileVisible({ doc, win: window, run: refreshStatus, intervalMs: STATUS_REFRESH_MS });
  doc.addEventListener('visibilitychange', () => {
    if (!doc.hidden) refreshStatus();
  });

  const workspace = createChatWorkspace({
    doc,
    win: window,
    root: doc.getElementById('chat-workspace'),
    customer: false,
    operator: true,
    getJson,
    postForm,
    onServiceEvent(event) {
      if (event.kind === 'risk_paused' || event.kind === 'captcha_required') verification.showRisk(event.message || '');
      else if (event.kind === 'risk_resumed') verification.hideRisk();
      if (!doc.hidden) refreshStatus();
    },
  });
  window.korvelOperator = workspace;
  exposeOpenConversation(window, { open: (id) => workspace.selectChat(id) });
  refreshStatus();
  workspace.loadConversations();
  workspace.startLive();
  doc.body.classList.add('is-ready');
}

boot();
