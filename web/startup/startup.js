// The startup page. The shell drives it with one-line scripts that call the
// three page functions defined at the end of this file:
//   __korvelStartupSetStatus(text)            starting view with a message
//   __korvelStartupSetError({error, logPath, hint})  error view
//   __korvelStartupOpenPanel(address)         leave for the panel
(() => {
  'use strict';

  const PANEL_ADDRESS = 'http://127.0.0.1:8765/';
  const FALLBACK_TIMEOUT_MS = 60_000;
  const DEFAULT_MESSAGE = '正在启动本地后台服务，通常只需要几秒钟。请稍等，不要重复打开应用。';
  const FALLBACK_ERROR = {
    error: '启动通信超时；后台状态没有在 60 秒内返回。',
    logPath: '%APPDATA%\\KorvelTendly\\logs\\supervisor.log',
    hint: '请先退出系统托盘中的Tarnbo，再重新打开；如果仍然失败，请把 supervisor.log 发给维护者。',
  };
  const VIEWS = {
    starting: { caption: 'Starting', heading: '正在启动Tarnbo工作台' },
    error: {
      caption: 'Startup Error',
      heading: '后台启动失败',
      message: '本地 Panel 后台没有成功启动，所以工作台暂时无法打开。你可以重试，或把下面的信息发给维护者排查。',
    },
  };

  let startupResolved = false;
  const element = (id) => document.getElementById(id);

  function showView(name, message, details) {
    const view = VIEWS[name];
    element('startup-card').dataset.view = name;
    element('startup-caption').textContent = view.caption;
    element('startup-heading').textContent = view.heading;
    element('startup-message').textContent = message;
    element('startup-spinner').hidden = name !== 'starting';
    element('startup-details').textContent = details;
    element('startup-details').hidden = name !== 'error';
    element('startup-actions').hidden = name !== 'error';
  }

  function setStatus(text) {
    const message = text === undefined || text === null || text === '' ? DEFAULT_MESSAGE : String(text);
    showView('starting', message, '');
  }

  function setError(detail) {
    startupResolved = true;
    const info = detail && typeof detail === 'object' ? detail : {};
    const lines = [
      '错误原因: ' + (info.error || 'unknown'),
      '日志位置: ' + (info.logPath || 'unknown'),
    ];
    if (info.hint) lines.push('提示: ' + info.hint);
    showView('error', VIEWS.error.message, lines.join('\n'));
  }

  // The shell calls this repeatedly until the page answers; only the first
  // call navigates. A second navigation while the first is still loading would
  // open a one-time sign-in link twice, and its second use is refused.
  let opening = false;
  function openPanel(address) {
    if (opening) return;
    opening = true;
    startupResolved = true;
    window.location.replace(address || PANEL_ADDRESS);
  }

  function start() {
    element('startup-retry').addEventListener('click', () => window.location.reload());
    // Closes the window itself (no close request), so the shell ends instead of hiding to the tray.
    element('startup-quit').addEventListener('click', () => window.close());
    window.setTimeout(() => {
      if (!startupResolved) setError(FALLBACK_ERROR);
    }, FALLBACK_TIMEOUT_MS);
  }

  // The page's globals, all in one place.
  window.__korvelStartupSetStatus = setStatus;
  window.__korvelStartupSetError = setError;
  window.__korvelStartupOpenPanel = openPanel;
  Object.defineProperty(window, 'startupResolved', { get: () => startupResolved, configurable: false });

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start, { once: true });
  } else {
    start();
  }
})();
