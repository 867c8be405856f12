// JSON requests of the pages: every page script sends through here. They call
// the global fetch at call time, so they pass through the request guard once
// it is installed.

export const FORM_CONTENT_TYPE = 'application/x-www-form-urlencoded; charset=UTF-8';
export const NETWORK_FAILURE_TEXT = '网络连接异常，请稍后重试。';

export function formBody(data) {
  if (data instanceof URLSearchParams) return data;
  const params = new URLSearchParams();
  if (!data) return params;
  const entries = typeof FormData !== 'undefined' && data instanceof FormData
    ? data.entries()
    : Object.entries(data);
  for (const [key, value] of entries) {
    if (value === undefined || value === null) continue;
    params.append(key, typeof value === 'string' ? value : String(value));
  }
  return params;
}

async function send(url, init) {
  try {
    return await fetch(url, { credentials: 'same-origin', ...init });
  } catch (error) {
    if (error && error.name === 'AbortError') throw error;
    throw new Error(NETWORK_FAILURE_TEXT, { cause: error });
  }
}

function sendForm(url, data) {
  return send(url, {
    method: 'POST',
    headers: { 'Content-Type': FORM_CONTENT_TYPE, Accept: 'application/json' },
    body: formBody(data).toString(),
  });
}

// Parses the answer as JSON; an answer that is not JSON is an error naming the status.
export async function readJson(response) {
  const text = await response.text();
  try {
    return JSON.parse(text);
  } catch {
    const error = new Error(`服务返回了无法识别的应答（HTTP ${response.status}）`);
    error.status = response.status;
    throw error;
  }
}

// A path on this origin to follow, taken from an answer's redirect field;
// anything that could lead to another site becomes the fallback.
export function localRedirect(redirect, fallback = '/') {
  if (typeof redirect !== 'string' || !redirect.startsWith('/') || redirect.startsWith('//') || redirect.includes('\\')) {
    return fallback;
  }
  return redirect;
}

// Form post that reports the HTTP status with the answer: { ok, status, body },
// body being {} when the answer is not a JSON object. A network failure is an
// error with NETWORK_FAILURE_TEXT.
export async function postFormWithStatus(url, data) {
  const response = await sendForm(url, data);
  let body;
  try {
    body = await readJson(response);
  } catch {
    body = {};
  }
  return { ok: response.ok, status: response.status, body: body !== null && typeof body === 'object' ? body : {} };
}

// Form post; the JSON answer is returned whatever the HTTP status, because the
// callers read its success and message fields.
export async function postForm(url, data) {
  const response = await sendForm(url, data);
  return readJson(response);
}

// GET of a JSON resource; a status other than 2xx is an error carrying the body.
export async function getJson(url) {
  const response = await send(url, { headers: { Accept: 'application/json' } });
  const body = await readJson(response);
  if (!response.ok) {
    const error = new Error(
      body && typeof body.message === 'string' && body.message ? body.message : `请求失败（HTTP ${response.status}）`,
    );
    error.status = response.status;
    error.body = body;
    throw error;
  }
  return body;
}

// JSON post; like postForm, the JSON answer is returned whatever the status,
// with the status attached as `httpStatus` (a 409 or 429 means something).
export async function postJson(url, data, { keepalive = false } = {}) {
  const response = await send(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
    body: JSON.stringify(data ?? {}),
    keepalive,
  });
  const body = await readJson(response);
  if (body && typeof body === 'object') Object.defineProperty(body, 'httpStatus', { value: response.status });
  return body;
}

// DELETE of a resource; the JSON answer whatever the status.
export async function deleteJson(url) {
  const response = await send(url, { method: 'DELETE', headers: { Accept: 'application/json' } });
  const body = await readJson(response);
  if (body && typeof body === 'object') Object.defineProperty(body, 'httpStatus', { value: response.status });
  return body;
}

// A JSON post that outlives the page (page hide): fire and forget.
export function postJsonKeepalive(url, data) {
  return send(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(data ?? {}),
    keepalive: true,
  }).catch(() => undefined);
}
