// Developer view: the log box with its source selector, the "只看本次启动"
// switch and the copy button.

export const LOG_SOURCES = Object.freeze({
  bot: '客服服务（bot_*.log）',
  panel: '管理面板（panel.log）',
  cliproxy: '本地 GPT 代理（cliproxy.log）',
});
export const COPY_HINT_MS = 2500;

export function logsUrl(source, onlySession) {
  const name = Object.hasOwn(LOG_SOURCES, source) ? source : 'bot';
  return `/api/logs?only_session=${onlySession ? 1 : 0}&source=${encodeURIComponent(name)}`;
}

export function copyResultText(text) {
  const length = String(text ?? '').length;
  return length > 0 ? `已复制 ${length} 字符` : '日志为空';
}

// True when the user has selected text inside the log box (the box is then left alone).
export function selectionInside(selection, box) {
  if (!selection || selection.isCollapsed || selection.rangeCount === 0) return false;
  const range = selection.getRangeAt(0);
  return box.contains(range.commonAncestorContainer);
}

async function copyToClipboard(win, text) {
  if (win.navigator.clipboard && win.isSecureContext) {
    await win.navigator.clipboard.writeText(text);
    return;
  }
  const doc = win.document;
  const area = doc.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  doc.body.appendChild(area);
  area.select();
  const copied = doc.execCommand('copy');
  area.remove();
  if (!copied) throw new Error('copy refused');
}

// deps: win, getJson, refreshStatus(options)
export function createDevLogs({ win, getJson, refreshStatus }) {
  const doc = win.document;
  const box = doc.getElementById('log-box');
  const sourceSelect = doc.getElementById('log-source');
  const onlySession = doc.getElementById('log-only-session');
  const copyButton = doc.getElementById('btn-copy-logs');
  const hint = doc.getElementById('log-copy-hint');
  let hintTimer = null;

  function showHint(text) {
    if (!hint) return;
    hint.textContent = text;
    if (hintTimer !== null) clearTimeout(hintTimer);
    hintTimer = setTimeout(() => {
      hint.textContent = '';
      hintTimer = null;
    }, COPY_HINT_MS);
  }

  if (sourceSelect) {
    sourceSelect.addEventListener('change', () => {
      if (sourceSelect.value === 'cliproxy' && onlySession) onlySession.checked = false;
      refreshStatus({ force: true, withLogs: true });
    });
  }
  if (onlySession) onlySession.addEventListener('change', () => refreshStatus({ force: true, withLogs: true }));
  if (copyButton && box) {
    copyButton.addEventListener('click', async () => {
      const text = box.textContent;
      if (!text) {
        showHint(copyResultText(''));
        return;
      }
      try {
        await copyToClipboard(win, text);
        showHint(copyResultText(text));
      } catch {
        showHint('复制失败，请手动选择日志文本');
      }
    });
  }

  return {
    hasLogBox: () => Boolean(box),
    async fetchLogs() {
      const source = sourceSelect ? sourceSelect.value : 'bot';
      const answer = await getJson(logsUrl(source, onlySession && onlySession.checked));
      return typeof answer.logs === 'string' ? answer.logs : '';
    },
    showLogs(text) {
      if (!box || selectionInside(win.getSelection(), box)) return;
      const atBottom = box.scrollHeight - box.scrollTop - box.clientHeight < 24;
      box.textContent = text;
      box.classList.toggle('is-empty', text === '');
      if (atBottom) box.scrollTop = box.scrollHeight;
    },
  };
}
