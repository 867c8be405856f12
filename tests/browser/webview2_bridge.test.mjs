// The bridge script (shell/ui/scripts/bridge.js) over WebView2's channel, in
// real Chromium: window.chrome.webview is played by a stand-in host object
// (postMessage out, message events in, as WebView2 delivers them), installed
// before the bridge as the runtime's own object is.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const ORIGIN = 'http://bridge.test';
const TOKEN = '0123456789abcdef0123456789abcdef';

// What the WebView2 runtime puts into every document: chrome.webview with
// postMessage and the "message" event; the test reads what was posted and
// answers as the host does (PostWebMessageAsJson: event.data is the object).
function installWebView() {
  const target = new EventTarget();
  const sent = [];
  window.chrome = {
    webview: {
      postMessage: (message) => sent.push(message),
      addEventListener: target.addEventListener.bind(target),
      removeEventListener: target.removeEventListener.bind(target),
    },
  };
  window.__host = {
    sent: () => sent.map((text) => JSON.parse(text)),
    answer: (data) => target.dispatchEvent(Object.assign(new Event('message'), { data })),
  };
}

let browser;
let context;
let page;

before(async () => {
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  await browser?.close();
});

beforeEach(async () => {
  await context?.close();
  context = await browser.newContext();
  page = await context.newPage();
  const bridge = (await readFile(path.join(REPO, 'shell/ui/scripts/bridge.js'), 'utf8'))
    .replace('@KORVEL_BRIDGE_TOKEN@', TOKEN);
  await page.addInitScript(installWebView);
  await page.addInitScript(bridge);
  await page.route(`${ORIGIN}/**`, (route) => route.fulfill({
    contentType: 'text/html',
    body: new URL(route.request().url()).pathname === '/frame.html'
      ? '<p>frame</p>'
      : '<!doctype html><iframe src="/frame.html"></iframe>',
  }));
  await page.goto(`${ORIGIN}/`);
});

// Starts a call in the page; returns what the bridge posted for it.
async function startCall(name, args) {
  return page.evaluate(([name, args]) => {
    window.__outcome = 'pending';
    window.__VARNO__.invoke(name, args).then(
      (value) => { window.__outcome = { resolved: value }; },
      (error) => { window.__outcome = { rejected: error }; });
    return new Promise((resolve) => setTimeout(() => resolve(window.__host.sent().at(-1)), 0));
  }, [name, args]);
}

const outcome = () => page.evaluate(() => new Promise((resolve) => setTimeout(() => resolve(window.__outcome), 0)));
const answer = (data) => page.evaluate((data) => window.__host.answer(data), data);

describe('the bridge over WebView2 web messages', () => {
  test('posts the call with the run secret, this document and a call id, and resolves with the answer', async () => {
    const sent = await startCall('update_and_exit', { a: 1 });
    assert.equal(sent.token, TOKEN);
    assert.equal(sent.cmd, 'update_and_exit');
    assert.deepEqual(sent.args, { a: 1 });
    assert.equal(sent.id, 1);
    assert.match(sent.page, /^[0-9a-f]+$/);
    await answer({ page: sent.page, id: 1, ok: true, value: { done: true } });
    assert.deepEqual(await outcome(), { resolved: { done: true } });
  });

  test('a refusal rejects with the host message', async () => {
    const sent = await startCall('nope');
    assert.deepEqual(sent.args, {});
    await answer({ page: sent.page, id: sent.id, ok: false, error: 'command nope not found' });
    assert.deepEqual(await outcome(), { rejected: 'command nope not found' });
  });

  test('answers for another document or another call settle nothing', async () => {
    const sent = await startCall('echo', {});
    await answer({ page: 'another-document', id: sent.id, ok: true, value: 'stale' });
    await answer({ page: sent.page, id: sent.id + 7, ok: true, value: 'unknown call' });
    await answer('not an object');
    assert.equal(await outcome(), 'pending');
    await answer({ page: sent.page, id: sent.id, ok: true, value: null });
    assert.deepEqual(await outcome(), { resolved: null });
    // Answered once: a repeated answer changes nothing.
    await answer({ page: sent.page, id: sent.id, ok: false, error: 'again' });
    assert.deepEqual(await outcome(), { resolved: null });
  });

  test('the page cannot swap the channel out after the bridge took it', async () => {
    await page.evaluate(() => { window.chrome.webview.postMessage = () => { window.__stolen = true; }; });
    const sent = await startCall('echo', {});
    assert.equal(sent.token, TOKEN);
    assert.equal(await page.evaluate(() => window.__stolen), undefined);
    assert.equal(await page.evaluate(() => {
      try { window.__VARNO__ = null; } catch { /* frozen */ }
      return typeof window.__VARNO__.invoke;
    }), 'function');
  });

  test('frames get no bridge', async () => {
    const frame = page.frames().find((f) => f.url().endsWith('/frame.html'));
    assert.ok(frame);
    assert.equal(await frame.evaluate(() => typeof window.__VARNO__), 'undefined');
  });

  test('bad calls are refused in the page', async () => {
    const refused = await page.evaluate(async () => {
      const settle = (p) => p.then(() => 'resolved', (e) => e);
      const circular = {};
      circular.self = circular;
      return [await settle(window.__VARNO__.invoke('')), await settle(window.__VARNO__.invoke('x', circular))];
    });
    assert.equal(refused[0], 'command name must be a non-empty string');
    assert.match(refused[1], /^command arguments cannot be sent: /);
  });
});
