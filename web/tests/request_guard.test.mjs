import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  createRequestGuard,
  createRequestTokenSource,
  loginRedirectUrl,
  ownApiUrl,
} from '../static/js/request_guard.js';

const pageLocation = {
  href: 'http://127.0.0.1:8765/workbench/x?tab=kb&q=a b',
  origin: 'http://127.0.0.1:8765',
  pathname: '/workbench/x',
  search: '?tab=kb&q=a%20b',
};

function jsonResponse(status, body) {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
}

function harness({ customer = false, answer = () => jsonResponse(200, { ok: true }) } = {}) {
  const calls = [];
  const banners = [];
  const navigations = [];
  const guard = createRequestGuard({
    fetch: async (input, init) => {
      calls.push({ input, init });
      return answer(input, init);
    },
    location: pageLocation,
    isCustomerMode: () => customer,
    showBanner: (...args) => banners.push(args),
    navigate: (url) => navigations.push(url),
  });
  return { guard, calls, banners, navigations };
}

const viewHeader = (call) => new Headers(call.init && call.init.headers).get('X-Korvel-View');

test('only own-origin /api/ paths are API requests', () => {
  const rows = [
    ['/api/status', true],
    ['api/status', false],
    ['/apis', false],
    ['/static/app.js', false],
    ['http://127.0.0.1:8765/api/logs', true],
    ['http://localhost:8765/api/logs', false],
    ['https://example.com/api/status', false],
    [new URL('http://127.0.0.1:8765/api/x'), true],
  ];
  for (const [input, expected] of rows) assert.equal(Boolean(ownApiUrl(input, pageLocation)), expected, String(input));
});

test('customer mode marks API requests unless the caller set the header', async () => {
  const { guard, calls } = harness({ customer: true });
  await guard('/api/status');
  await guard('/api/start', { method: 'POST', headers: { 'X-Korvel-View': 'developer', 'X-Other': '1' } });
  await guard('/static/app.js');
  await guard('https://example.com/api/status');
  assert.equal(viewHeader(calls[0]), 'customer');
  assert.equal(viewHeader(calls[1]), 'developer');
  assert.equal(new Headers(calls[1].init.headers).get('X-Other'), '1');
  assert.equal(calls[1].init.method, 'POST');
  assert.equal(viewHeader(calls[2]), null);
  assert.equal(viewHeader(calls[3]), null);
});

test('developer and plain views send no view header', async () => {
  const { guard, calls } = harness({ customer: false });
  await guard('/api/status');
  assert.equal(viewHeader(calls[0]), null);
});

test('two auth_required answers lead to one navigation after 900 ms', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const { guard, banners, navigations } = harness({
    answer: () => jsonResponse(401, { code: 'auth_required', message: '会话已失效。' }),
  });
  const first = await guard('/api/status');
  await guard('/api/dashboard/metrics');
  assert.equal(first.status, 401);
  assert.deepEqual(await first.json(), { code: 'auth_required', message: '会话已失效。' }, 'body still readable');
  assert.equal(banners.length, 1);
  assert.deepEqual(banners[0], ['会话已失效。 正在跳转登录页…', 'warning', { duration: 0 }]);
  t.mock.timers.tick(899);
  assert.deepEqual(navigations, []);
  t.mock.timers.tick(1);
  assert.deepEqual(navigations, ['/login?next=%2Fworkbench%2Fx%3Ftab%3Dkb%26q%3Da%2520b']);
  await guard('/api/status');
  t.mock.timers.tick(5000);
  assert.equal(navigations.length, 1);
});

test('the default expiry message is used when the body has none', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const { guard, banners } = harness({ answer: () => jsonResponse(401, { code: 'auth_required' }) });
  await guard('/api/status');
  assert.equal(banners[0][0], '登录状态已过期，请重新登录。 正在跳转登录页…');
});

test('other 401 answers are left to the caller', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const rows = [
    () => jsonResponse(401, { code: 'bad_password' }),
    () => new Response('Unauthorized', { status: 401 }),
    () => jsonResponse(403, { code: 'auth_required' }),
  ];
  for (const answer of rows) {
    const { guard, banners, navigations } = harness({ answer });
    await guard('/api/status');
    t.mock.timers.tick(2000);
    assert.equal(banners.length, 0);
    assert.equal(navigations.length, 0);
  }
  const { guard, navigations } = harness({ answer: () => jsonResponse(401, { code: 'auth_required' }) });
  await guard('https://example.com/api/x');
  t.mock.timers.tick(2000);
  assert.equal(navigations.length, 0, 'foreign origins are not guarded');
});

test('the login address carries the current path and query', () => {
  assert.equal(loginRedirectUrl({ pathname: '/', search: '' }), '/login?next=%2F');
  assert.equal(loginRedirectUrl({ pathname: '/', search: '?tab=chat' }), '/login?next=%2F%3Ftab%3Dchat');
});

test('state-changing requests to the own origin carry the request token, others do not', async () => {
  const tokens = { get: async () => 'tok-1' };
  const calls = [];
  const guard = createRequestGuard({
    fetch: async (input, init) => { calls.push({ input, init }); return jsonResponse(200, {}); },
    location: pageLocation,
    isCustomerMode: () => true,
    showBanner: () => {},
    navigate: () => {},
    tokens,
  });
  await guard('/api/start', { method: 'POST' });
  await guard('/api/status');
  await guard('/api/x', { method: 'delete' });
  await guard('https://example.com/api/start', { method: 'POST' });
  await guard('/api/y', { method: 'PUT', headers: { 'X-Korvel-Token': 'own' } });
  const sent = calls.map((call) => new Headers(call.init && call.init.headers).get('X-Korvel-Token'));
  assert.deepEqual(sent, ['tok-1', null, 'tok-1', null, 'own']);
  assert.equal(new Headers(calls[0].init.headers).get('X-Korvel-View'), 'customer');
});

test('the token comes from the meta element, else once from the panel', async () => {
  const fetched = [];
  const fetchToken = async (url) => {
    fetched.push(url);
    return jsonResponse(200, { request_token: `server-${fetched.length}` });
  };
  const withMeta = createRequestTokenSource({
    doc: { querySelector: () => ({ getAttribute: () => 'from-meta' }) },
    fetch: fetchToken,
    location: pageLocation,
  });
  assert.equal(await withMeta.get(), 'from-meta');
  assert.equal(fetched.length, 0);

  const withoutMeta = createRequestTokenSource({ doc: { querySelector: () => null }, fetch: fetchToken, location: pageLocation });
  const [a, b] = await Promise.all([withoutMeta.get(), withoutMeta.get()]);
  assert.deepEqual([a, b, await withoutMeta.get()], ['server-1', 'server-1', 'server-1']);
  assert.deepEqual(fetched, ['http://127.0.0.1:8765/api/session/request-token']);
  assert.equal(await withoutMeta.refresh(), 'server-2');
  assert.equal(await withoutMeta.get(), 'server-2');

  const failing = createRequestTokenSource({ doc: null, fetch: async () => jsonResponse(401, {}), location: pageLocation });
  assert.equal(await failing.get(), '');
});
