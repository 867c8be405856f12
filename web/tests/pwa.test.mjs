// The installer script's decisions and the service worker's cache list, in node.

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

import { askStableOrigin, installButtonVisible, isIos } from '../static/pwa.js';

const staticDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../static');

// Every cache name the worker has shipped with, and the list it pre-cached.
// A phone keeps the cache of the name it saw; a new list under an old name
// would leave the old files in it. When the list changes, raise the number
// in CACHE_NAME and add the new pair here (old pairs stay).
const SHIPPED_CACHES = {
  'korvel-pwa-v2': [
    '/static/design_tokens.css',
    '/static/style.css',
    '/static/mobile.css',
    '/static/pwa.js',
    '/static/assets/app-icon-192.png',
    '/static/assets/app-icon-512.png',
    '/static/assets/apple-touch-icon.png',
    '/static/offline.html',
  ],
};

async function loadWorker() {
  const source = await readFile(path.join(staticDir, 'service-worker.js'), 'utf8');
  const context = vm.createContext({ self: { addEventListener() {}, location: new URL('http://127.0.0.1:8765/') } });
  vm.runInContext(source, context);
  return JSON.parse(vm.runInContext('JSON.stringify({ name: CACHE_NAME, urls: PRECACHE_URLS })', context));
}

describe('service worker cache', () => {
  test('the cache name changes whenever the pre-cached list does', async () => {
    const { name, urls } = await loadWorker();
    assert.ok(name in SHIPPED_CACHES, `cache name ${name} is not recorded in SHIPPED_CACHES`);
    assert.deepEqual(
      urls,
      SHIPPED_CACHES[name],
      `the pre-cached list changed under the name ${name}: raise the number in CACHE_NAME and record the new list`,
    );
  });

  test('every pre-cached file exists', async () => {
    const { urls } = await loadWorker();
    for (const url of urls) {
      assert.ok(url.startsWith('/static/'), url);
      await readFile(path.join(staticDir, url.slice('/static/'.length)));
    }
  });
});

describe('installer script', () => {
  test('install buttons show only when not installed, on a stable origin, with an offer or on iOS', () => {
    const cases = [
      // standalone, stableOrigin, hasOffer, ios, visible
      [false, true, true, false, true],
      [false, true, false, true, true],
      [false, true, false, false, false],
      [false, false, true, false, false],
      [false, false, false, true, false],
      [true, true, true, false, false],
      [true, true, false, true, false],
    ];
    for (const [standalone, stableOrigin, hasOffer, ios, visible] of cases) {
      assert.equal(installButtonVisible({ standalone, stableOrigin, hasOffer, ios }), visible,
        JSON.stringify({ standalone, stableOrigin, hasOffer, ios }));
    }
  });

  test('iOS is told by its user agent, and iPadOS by touch on a "Mac"', () => {
    const cases = [
      [{ userAgent: 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15', platform: 'iPhone', maxTouchPoints: 5 }, true],
      [{ userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15', platform: 'MacIntel', maxTouchPoints: 5 }, true],
      [{ userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15', platform: 'MacIntel', maxTouchPoints: 0 }, false],
      [{ userAgent: 'Mozilla/5.0 (Linux; Android 14; Pixel 8) Chrome/126.0 Mobile Safari/537.36', platform: 'Linux armv8l', maxTouchPoints: 5 }, false],
    ];
    for (const [nav, expected] of cases) assert.equal(isIos(nav), expected, nav.userAgent);
  });

  test('the origin is stable only for an OK answer with a true stable_url', async () => {
    const answers = [
      [async () => ({ success: true, stable_url: 'https://shop.example.com' }), true],
      [async () => ({ success: true, stable_url: '' }), false],
      [async () => ({ success: true }), false],
      [async () => { throw Object.assign(new Error('请先登录后再继续操作。'), { status: 401 }); }, false],
      [async () => { throw new Error('服务返回了无法识别的应答（HTTP 404）'); }, false],
    ];
    for (const [getJson, expected] of answers) {
      const asked = [];
      const stable = await askStableOrigin(async (url) => { asked.push(url); return getJson(); });
      assert.equal(stable, expected);
      assert.deepEqual(asked, ['/api/mobile-access/status']);
    }
  });
});
