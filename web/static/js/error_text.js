// The error-text rule of the workbench: what a failure looks like to the person
// in front of the page. Customer mode never shows developer diagnostics (stack
// traces, setting names, local paths, process ids, loopback addresses); the
// other modes show the fallback followed by the raw detail.

export const DEFAULT_ERROR_FALLBACK = '操作失败，请稍后重试。';

const DETAIL_FIELDS = ['message', 'error', 'detail'];

// Text of a failure detail: a string or number as it is, an object by its first
// non-empty message/error/detail field, anything else as JSON text.
export function detailText(detail) {
  if (detail === null || detail === undefined) return '';
  if (typeof detail === 'string') return detail;
  if (typeof detail === 'number') return String(detail);
  if (typeof detail === 'object') {
    for (const field of DETAIL_FIELDS) {
      const value = detail[field];
      if (value === null || value === undefined || value === '') continue;
      const text = detailText(value);
      if (text.trim() !== '') return text;
    }
  }
  try {
    const json = JSON.stringify(detail);
    return json === undefined ? String(detail) : json;
  } catch {
    return String(detail);
  }
}

// Words that mark a developer diagnostic. ASCII terms match as whole words:
// no letter or digit glued to an end that is a letter or digit. An underscore
// separates words here, so marketplace codes such as FAIL_SYS_USER_VALIDATE
// count too. Chinese terms match anywhere, Chinese text has no word separators.
const DIAGNOSTIC_TERMS = [
  // error kinds
  'traceback', 'stack', 'TypeError', 'ReferenceError', 'PermissionError',
  'FileNotFoundError', 'KeyError', 'SyntaxError', 're.error',
  // setting names
  'COOKIES_STR', 'ADMIN_MASTER_KEY', 'PANEL_SESSION_SECRET', 'API_KEY',
  'cookie_errors', 'regex_patterns',
  // marketplace protocol words
  'FAIL_SYS', 'RGV587', 'KorvelApis', 'ret=', 'ret:',
  // maintainer vocabulary
  'API', 'model', 'Cookie', 'Supervisor', 'port', 'log', 'hot_reload',
  'hot-reload', 'operation_lock', 'operation-lock', 'RAG', 'Token', 'prompts',
  'Temperature', 'kb/qa.txt', '.env', 'localhost',
  '操作锁', '热更新', '端口', '日志',
];

const WORD_CHAR = /[A-Za-z0-9]/;

function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');
}

function termPattern(term) {
  const isAscii = /^[\x20-\x7e]+$/.test(term);
  if (!isAscii) return escapeRegExp(term);
  const head = WORD_CHAR.test(term[0]) ? '(?<![A-Za-z0-9])' : '';
  const tail = WORD_CHAR.test(term[term.length - 1]) ? '(?![A-Za-z0-9])' : '';
  return head + escapeRegExp(term) + tail;
}

const DIAGNOSTIC_PATTERNS = [
  new RegExp(DIAGNOSTIC_TERMS.map(termPattern).join('|'), 'i'),
  // a POSIX path of a developer machine, at the start or after a blank or quote
  /(?:^|[\s'"：:])\/(?:Users|home|root|private|tmp|var|opt)\//i,
  // a Windows profile path
  /\\Users\\/i,
  // a process id
  /(?<![A-Za-z0-9])PID(?:\s*[=:]\s*|\s+)?\d+/i,
  // a loopback address
  /https?:\/\/(?:127\.0\.0\.1|localhost)(?::\d+)?/i,
];

export function looksLikeDiagnostic(text) {
  const value = String(text ?? '');
  return DIAGNOSTIC_PATTERNS.some((pattern) => pattern.test(value));
}

// A text from outside the page (a marketplace's or the bot's message) as the
// page shows it: one that looks like a developer diagnostic goes through the
// error-text rule (safeMessage(fallback, detail) of the page's mode), a plain
// text is shown as it is.
export function shownText(safeMessage, fallback, text) {
  const value = detailText(text);
  return looksLikeDiagnostic(value) ? safeMessage(fallback, value) : value;
}

// mode: 'customer', 'developer' or 'plain' (neither of the two).
export function safeMessageFor(mode, fallback, detail) {
  const fallbackText = fallback === undefined || fallback === null || fallback === ''
    ? DEFAULT_ERROR_FALLBACK
    : String(fallback);
  const text = detailText(detail);
  const empty = text.trim() === '';
  if (mode === 'customer') {
    return empty || looksLikeDiagnostic(text) ? fallbackText : text;
  }
  return empty ? fallbackText : `${fallbackText}：${text}`;
}
