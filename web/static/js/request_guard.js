// The one wrapper every request of the workbench goes through. It marks
// customer-view API calls for the server, adds the session's anti-forgery
// token to every state-changing request to the page's own origin, and turns
// an expired login into a single trip to the login page.
//
// The panel refuses a state-changing request (anything but GET, HEAD and
// OPTIONS) that carries the session cookie without the token in
// X-Korvel-Token: browsers send the cookie to every port of 127.0.0.1, but
// only the panel's own pages can read the token (from the page's
// korvel-request-token meta element, or from /api/session/request-token).

export const VIEW_HEADER = 'X-Korvel-View';
export const AUTH_REDIRECT_DELAY_MS = 900;
export const DEFAULT_AUTH_MESSAGE = '登录状态已过期，请重新登录。';
export const AUTH_REDIRECT_SUFFIX = ' 正在跳转登录页…';

export const REQUEST_TOKEN_HEADER = 'X-Korvel-Token';
export const REQUEST_TOKEN_META = 'korvel-request-token';
export const REQUEST_TOKEN_URL = '/api/session/request-token';
export const TOKEN_REJECTED_CODE = 'request_token_invalid';
const SAFE_METHODS = new Set(['GET', 'HEAD', 'OPTIONS']);

export function loginRedirectUrl(location) {
  return `/login?next=${encodeURIComponent(`${location.pathname}${location.search}`)}`;
}

function requestUrlText(input) {
  if (typeof input === 'string') return input;
  if (input instanceof URL) return input.href;
  return input && typeof input.url === 'string' ? input.url : '';
}

// The URL when the request goes to an /api/ path of the page's own origin.
export function ownApiUrl(input, location) {
  let url;
  try {
    url = new URL(requestUrlText(input), location.href);
  } catch {
    return null;
  }
  return url.origin === location.origin && url.pathname.startsWith('/api/') ? url : null;
}

// The URL when the request goes to the page's own origin (any path).
export function ownOriginUrl(input, location) {
  let url;
  try {
    url = new URL(requestUrlText(input), location.href);
  } catch {
    return null;
  }
  return url.origin === location.origin ? url : null;
}

function methodOf(input, init) {
  if (init && init.method) return String(init.method).toUpperCase();
  if (typeof Request !== 'undefined' && input instanceof Request) return input.method.toUpperCase();
  return 'GET';
}

export function changesState(input, init) {
  return !SAFE_METHODS.has(methodOf(input, init));
}

// Where the token comes from: the page's meta element first, else the panel
// (once; the answer is kept). refresh() asks the panel again, for a page
// whose session changed after it was rendered.
// deps: doc (or null), fetch (a fetch that adds no token), location.
export function createRequestTokenSource({ doc, fetch: baseFetch, location }) {
  let token = '';
  let pending = null;

  function fromMeta() {
    const element = doc && typeof doc.querySelector === 'function'
      ? doc.querySelector(`meta[name="${REQUEST_TOKEN_META}"]`)
      : null;
    return (element && element.getAttribute('content')) || '';
  }

  function fromServer() {
    if (!pending) {
      pending = (async () => {
        try {
          const response = await baseFetch(new URL(REQUEST_TOKEN_URL, location.href).href, {
            credentials: 'same-origin',
            headers: { Accept: 'application/json' },
          });
          if (!response.ok) return '';
          const body = await response.json();
          return body && typeof body.request_token === 'string' ? body.request_token : '';
        } catch {
          return '';
        } finally {
          pending = null;
        }
      })().then((value) => {
        token = value;
        return value;
      });
    }
    return pending;
  }

  return {
    async get() {
      if (!token) token = fromMeta();
      return token || fromServer();
    },
    refresh() {
      token = '';
      return fromServer();
    },
  };
}

let defaultSource = null;

// The token source of this page (document, location and fetch of the global object).
export function pageRequestTokenSource() {
  if (!defaultSource) {
    defaultSource = createRequestTokenSource({
      doc: typeof document === 'undefined' ? null : document,
      fetch: (...args) => globalThis.fetch(...args),
      location: globalThis.location,
    });
  }
  return defaultSource;
}

// init with the token header added when the request changes state on the
// page's own origin and the caller did not set the header itself.
export async function withRequestToken(input, init, { location, tokens }) {
  if (!tokens || !location || !changesState(input, init) || !ownOriginUrl(input, location)) return init;
  const headers = headersOf(input, init);
  if (headers.has(REQUEST_TOKEN_HEADER)) return init;
  const token = await tokens.get();
  if (!token) return init;
  headers.set(REQUEST_TOKEN_HEADER, token);
  return { ...(init || {}), headers };
}

function headersOf(input, init) {
  if (init && init.headers !== undefined) return new Headers(init.headers);
  if (typeof Request !== 'undefined' && input instanceof Request) return new Headers(input.headers);
  return new Headers();
}

// deps: fetch (the unwrapped fetch), location, isCustomerMode(), showBanner(message, type, options),
// navigate(url), tokens (a request token source; without one no token is
// added). Timers are the global ones.
export function createRequestGuard({ fetch: baseFetch, location, isCustomerMode, showBanner, navigate, tokens }) {
  let redirectScheduled = false;
  const tokenSource = tokens || null;

  async function handleUnauthorized(response) {
    let body;
    try {
      body = await response.clone().json();
    } catch {
      return;
    }
    if (!body || typeof body !== 'object' || body.code !== 'auth_required') return;
    if (redirectScheduled) return;
    redirectScheduled = true;
    const message = typeof body.message === 'string' && body.message.trim() !== ''
      ? body.message
      : DEFAULT_AUTH_MESSAGE;
    showBanner(`${message}${AUTH_REDIRECT_SUFFIX}`, 'warning', { duration: 0 });
    setTimeout(() => navigate(loginRedirectUrl(location)), AUTH_REDIRECT_DELAY_MS);
  }

  return async function guardedFetch(input, init) {
    const apiUrl = ownApiUrl(input, location);
    let options = await withRequestToken(input, init, { location, tokens: tokenSource });
    if (apiUrl && isCustomerMode()) {
      const headers = headersOf(input, options);
      if (!headers.has(VIEW_HEADER)) headers.set(VIEW_HEADER, 'customer');
      options = { ...(options || {}), headers };
    }
    const response = await baseFetch(input, options);
    if (apiUrl && response.status === 401) await handleUnauthorized(response);
    return response;
  };
}

// Replaces window.fetch with the guarded one; returns the guard.
export function installRequestGuard(win, { isCustomerMode, showBanner }) {
  const guard = createRequestGuard({
    fetch: win.fetch.bind(win),
    location: win.location,
    isCustomerMode,
    showBanner,
    navigate: (url) => win.location.assign(url),
    tokens: pageRequestTokenSource(),
  });
  win.fetch = guard;
  return guard;
}
