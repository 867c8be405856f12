import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  LOGOUT_CONFIRM_TEXT, SIGN_OUT_EVERYWHERE_CONFIRM_TEXT, initLogout, initSignOutEverywhere,
} from '../static/js/account.js';
import { localRedirect, postFormWithStatus } from '../static/js/http_client.js';

test('only a path on this origin is followed', () => {
  const rows = [
    ['/login', '/login'],
    ['/operator?tab=chat', '/operator?tab=chat'],
    ['//evil.test/', '/fallback'],
    ['/\\evil.test', '/fallback'],
    ['https://evil.test/', '/fallback'],
    ['login', '/fallback'],
    ['', '/fallback'],
    [undefined, '/fallback'],
    [42, '/fallback'],
  ];
  for (const [redirect, expected] of rows) assert.equal(localRedirect(redirect, '/fallback'), expected, String(redirect));
  assert.equal(localRedirect('//evil.test/'), '/');
});

function fakeButton() {
  const listeners = [];
  return {
    disabled: false,
    addEventListener: (type, listener) => listeners.push(listener),
    click: () => Promise.all(listeners.map((listener) => listener())),
  };
}

test('logout posts, then lands where a local redirect says, else on the login page', async () => {
  const rows = [
    [async () => ({ success: true, redirect: '/login' }), '/login'],
    [async () => ({ success: true, redirect: '//evil.test/' }), '/login'],
    [async () => ({ success: true }), '/login'],
    [async () => { throw new Error('offline'); }, '/login'],
  ];
  const warn = console.warn;
  console.warn = () => {};
  try {
    for (const [postForm, expected] of rows) {
      const button = fakeButton();
      const posted = [];
      const visited = [];
      initLogout({
        button,
        postForm: (url, data) => { posted.push(url); return postForm(url, data); },
        navigate: (url) => visited.push(url),
      });
      await button.click();
      assert.deepEqual(posted, ['/api/logout']);
      assert.deepEqual(visited, [expected]);
      assert.equal(button.disabled, true, 'a second click must not post again');
    }
  } finally {
    console.warn = warn;
  }
});

test('logout asks first when a confirmation is given, and stays on a refusal', async () => {
  for (const accepted of [true, false]) {
    const button = fakeButton();
    const questions = [];
    const visited = [];
    initLogout({
      button,
      confirm: (text) => { questions.push(text); return accepted; },
      postForm: async () => ({ redirect: '/login' }),
      navigate: (url) => visited.push(url),
    });
    await button.click();
    assert.deepEqual(questions, [LOGOUT_CONFIRM_TEXT]);
    assert.deepEqual(visited, accepted ? ['/login'] : []);
    assert.equal(button.disabled, accepted);
  }
});

test('each sign-out posts to its own endpoint after its own question', async () => {
  const rows = [
    [initLogout, '/api/logout', LOGOUT_CONFIRM_TEXT],
    [initSignOutEverywhere, '/api/account/sign-out-everywhere', SIGN_OUT_EVERYWHERE_CONFIRM_TEXT],
  ];
  for (const [init, endpoint, question] of rows) {
    const button = fakeButton();
    const questions = [];
    const posted = [];
    const visited = [];
    init({
      button,
      confirm: (text) => { questions.push(text); return true; },
      postForm: async (url) => { posted.push(url); return { success: true, redirect: '/login' }; },
      navigate: (url) => visited.push(url),
    });
    await button.click();
    assert.deepEqual([questions, posted, visited], [[question], [endpoint], ['/login']]);
  }
});

test('a form post reports its status with the answer; an answer that is no JSON object reads as {}', async (t) => {
  const rows = [
    [new Response('{"success":false,"locked_seconds":30}', { status: 429 }), { ok: false, status: 429, body: { success: false, locked_seconds: 30 } }],
    [new Response('<html>bad gateway</html>', { status: 502 }), { ok: false, status: 502, body: {} }],
    [new Response('null', { status: 200 }), { ok: true, status: 200, body: {} }],
    [new Response('{"success":true}', { status: 200 }), { ok: true, status: 200, body: { success: true } }],
  ];
  const requests = [];
  for (const [response, expected] of rows) {
    t.mock.method(globalThis, 'fetch', async (url, init) => {
      requests.push([url, init.method, init.body]);
      return response;
    });
    assert.deepEqual(await postFormWithStatus('/api/login', { email: 'a@b.test', next: '/' }), expected);
  }
  assert.deepEqual(requests[0], ['/api/login', 'POST', 'email=a%40b.test&next=%2F']);
});
