// The application update of the settings tab ("检查更新"): asks the panel
// whether the signed feed has a newer build, lets the panel download and
// stage it, then hands the installation to the desktop shell through the
// bridge command update_and_exit. Also the notice about a failed last update.

export const UPDATE_PROMPT_KEY_PREFIX = 'tarnbo-update-prompt-';
export const UPDATE_FAILED_SEEN_KEY_PREFIX = 'tarnbo-update-failed-seen-';
export const AUTO_CHECK_DELAY_MS = 1200;
export const LAST_RESULT_DELAY_MS = 1800;
export const PROGRESS_POLL_MS = 500;

export const TEXT = Object.freeze({
  checking: '检查中…',
  installing: '下载并安装中…',
  upToDate: '当前已经是最新版本。',
  unsupported: '当前版本的自动更新暂支持 Windows，Mac 更新请使用官网下载。',
  noBridge: '桌面更新交接能力不可用，应用未退出。',
  handingOver: '更新包已校验，正在交给桌面应用退出并完成安装…',
  notConfirmed: '更新交接未确认，应用未退出。',
  handedOver: '更新已交接，应用正在安全退出；安装完成后会自动重新打开。',
  handedOverBanner: '更新已交接，正在安全退出应用。',
  checkFailed: '检查更新失败，请稍后重试。',
  hintFailed: '更新失败，请检查网络后重试。',
  lastFailedPrefix: '上次自动更新未完成：',
  lastFailedSuffix: '。日志已记录，您可手动运行安装包或稍后重试。',
  unknownError: '未知错误',
});

// Which system the page runs on, from the user agent: the Windows desktop
// (or any Windows browser), the Linux desktop window (its web view names
// KorvelDesktop), or another system, where updates come from the website.
export function updatePlatform(userAgent) {
  const agent = String(userAgent ?? '');
  if (/windows/i.test(agent)) return 'windows';
  if (/KorvelDesktop\//.test(agent) && /linux/i.test(agent)) return 'linux';
  return null;
}

export function confirmText(platform, version) {
  const system = platform === 'linux' ? 'Linux' : 'Windows';
  return `发现 ${system} 新版本 ${version}，现在下载并安装吗？安装时会覆盖程序文件，但不会删除账号、配置和知识库。`;
}

// The bridge's invoke function, or null outside the desktop window.
export function bridgeInvoke(win) {
  const bridge = win && win.__VARNO__;
  if (!bridge) return null;
  if (bridge.varno && typeof bridge.varno.invoke === 'function') return bridge.varno.invoke.bind(bridge.varno);
  if (typeof bridge.invoke === 'function') return bridge.invoke.bind(bridge);
  return null;
}

function megabytes(bytes) {
  return (bytes / (1024 * 1024)).toFixed(1);
}

export function progressText(progress) {
  if (!progress || progress.state !== 'downloading' || !(progress.total > 0)) return TEXT.installing;
  const received = Math.min(Number(progress.received) || 0, progress.total);
  const percent = Math.floor((received * 100) / progress.total);
  return `${TEXT.installing} ${percent}%（${megabytes(received)} MB / ${megabytes(progress.total)} MB）`;
}

function readKey(storage, key) {
  try {
    return storage ? storage.getItem(key) : null;
  } catch {
    return null;
  }
}

function writeKey(storage, key) {
  try {
    if (storage) storage.setItem(key, '1');
  } catch {
    // a full or blocked storage still allows this prompt
  }
}

function errorMessage(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return '';
}

class UpdateFailure extends Error {}

// deps: doc, win, http ({ getJson, postJson }), showBanner(message, type),
// safeMessage(fallback, detail), storage (session storage or null),
// userAgent, confirm(text), setTimer / setRepeat / clearRepeat (for tests).
export function initAppUpdate(deps) {
  const { doc, http, showBanner, safeMessage } = deps;
  const win = deps.win ?? globalThis;
  const storage = deps.storage ?? null;
  const confirmFn = deps.confirm ?? ((text) => win.confirm(text));
  const setTimer = deps.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
  const setRepeat = deps.setRepeat ?? ((fn, ms) => setInterval(fn, ms));
  const clearRepeat = deps.clearRepeat ?? ((id) => clearInterval(id));
  const button = doc.getElementById('btn-app-update');
  const hint = doc.getElementById('app-update-hint');
  const link = doc.getElementById('app-update-download');
  if (!button || !hint) return null;
  const platform = updatePlatform(deps.userAgent ?? win.navigator?.userAgent);
  const buttonLabel = button.textContent;

  const setHint = (text) => {
    hint.textContent = text;
  };
  const showLink = (visible) => {
    if (link) link.hidden = !visible || !link.getAttribute('href');
  };

  async function checkLastResult() {
    try {
      const answer = await http.getJson('/api/app-update/last-result');
      const result = answer && answer.result;
      if (!result || !result.exists || result.success !== false) return;
      const key = UPDATE_FAILED_SEEN_KEY_PREFIX + (result.finished_at ?? 'last');
      if (readKey(storage, key)) return;
      writeKey(storage, key);
      showBanner(TEXT.lastFailedPrefix + (result.message || TEXT.unknownError) + TEXT.lastFailedSuffix, 'warning');
    } catch {
      // silent
    }
  }

  setTimer(checkLastResult, LAST_RESULT_DELAY_MS);

  if (!platform) {
    button.hidden = true;
    setHint(TEXT.unsupported);
    return { run: async () => undefined, checkLastResult };
  }

  async function handOver(version) {
    const invoke = bridgeInvoke(win);
    button.textContent = TEXT.installing;
    let timer = null;
    try {
      timer = setRepeat(async () => {
        try {
          const progress = await http.getJson('/api/app-update/progress');
          if (button.disabled && progress && progress.state === 'downloading') setHint(progressText(progress));
        } catch {
          // the next poll tries again
        }
      }, PROGRESS_POLL_MS);
      setHint(TEXT.installing);
      const installed = await http.postJson('/api/app-update/install', {});
      if (!installed || installed.success !== true) throw new UpdateFailure(installed?.message || '');
      if (!invoke || !installed.handoff_required) throw new UpdateFailure(TEXT.noBridge);
    } finally {
      if (timer !== null) clearRepeat(timer);
    }
    setHint(TEXT.handingOver);
    let answer;
    try {
      answer = await invoke('update_and_exit');
    } catch (rejection) {
      throw new UpdateFailure(errorMessage(rejection));
    }
    if (!answer || answer.ready !== true) throw new UpdateFailure(TEXT.notConfirmed);
    setHint(TEXT.handedOver);
    showBanner(TEXT.handedOverBanner, 'success');
    return version;
  }

  async function run({ automatic = false } = {}) {
    if (button.disabled) return;
    button.disabled = true;
    button.textContent = TEXT.checking;
    showLink(false);
    try {
      const check = await http.getJson('/api/app-update/check');
      if (!check || check.success !== true) throw new UpdateFailure(check?.message || '');
      if (!check.available) {
        setHint(TEXT.upToDate);
        return;
      }
      if (check.handoff_supported === false) {
        // Installed by the system's package manager: it says how to update.
        setHint(check.message || '');
        showLink(true);
        return;
      }
      if (automatic) {
        const key = UPDATE_PROMPT_KEY_PREFIX + check.version;
        if (readKey(storage, key)) return;
        writeKey(storage, key);
      }
      if (!confirmFn(confirmText(platform, check.version))) return;
      await handOver(check.version);
    } catch (error) {
      const message = errorMessage(error);
      if (!automatic) showBanner(safeMessage(TEXT.checkFailed, message), 'error');
      // The hint follows the error-text rule too: a diagnostic stays out of the customer view.
      const shown = message && safeMessage(TEXT.hintFailed, message) !== TEXT.hintFailed;
      setHint(shown ? message : TEXT.hintFailed);
      showLink(true);
    } finally {
      button.disabled = false;
      button.textContent = buttonLabel;
    }
  }

  button.addEventListener('click', () => run());
  setTimer(() => run({ automatic: true }), AUTO_CHECK_DELAY_MS);
  return { run, checkLastResult };
}
