// The one wrapper every request of the workbench goes through. It marks
// customer-view API calls for the server and turns an expired login into a
// single trip to the login page.

export const VIEW_HEADER = 'X-Korvel-View';
export const AUTH_REDIRECT_DELAY_MS = 900;
export const DEFAULT_AUTH_MESSAGE = '登录状态已过期，请重新登录。';
export const AUTH_REDIRECT_SUFFIX = ' 正在跳转登录页…';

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

function headersOf(input, init) {
  if (init && init.headers !== undefined) return new Headers(init.headers);
  if (typeof Request !== 'undefined' && input instanceof Request) return new Headers(input.headers);
  return new Headers();
}

// deps: fetch (the unwrapped fetch), location, isCustomerMode(), showBanner(message, type, options),
// navigate(url). Timers are the global ones.
export function createRequestGuard({ fetch: baseFetch, location, isCustomerMode, showBanner, navigate }) {
  let redirectScheduled = false;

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
    let options = init;
    if (apiUrl && isCustomerMode()) {
      const headers = headersOf(input, init);
      if (!headers.has(VIEW_HEADER)) headers.set(VIEW_HEADER, 'customer');
      options = { ...(init || {}), headers };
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
  });
  win.fetch = guard;
  return guard;
}
