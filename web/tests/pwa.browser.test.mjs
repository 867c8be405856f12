// The installable workbench in Chromium against the real panel: manifest,
// service worker, offline page and the install buttons.

import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, launchProfileBrowser, login, startPanel } from './support/browser.mjs';

const PHONE = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, locale: 'zh-CN' };
const ANDROID_AGENT = 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Mobile Safari/537.36';
const IPHONE_AGENT = 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Mobile/15E148 Safari/604.1';
const STABLE = { success: true, process_running: true, stable_url: 'https://shop.example.com', stable_configured: true };

let panel;
let browser;

before(async () => {
  [panel, browser] = await Promise.all([startPanel(), launchBrowser()]);
});

after(async () => {
  await browser?.close();
  await panel?.stop();
});

async function withContext(options, run) {
  const context = await browser.newContext({ baseURL: panel.url, locale: 'zh-CN', ...options });
  try {
    await run(context);
  } finally {
    await context.close();
  }
}

// A signed-in phone page on the workbench whose mobile-access status is
// `status` (null: the panel's own answer); service workers blocked, so that
// the page's requests reach the routes.
async function withPhoneWorkbench({ agent = ANDROID_AGENT, status = STABLE, initScript } = {}, run) {
  await withContext({ ...PHONE, userAgent: agent, serviceWorkers: 'block' }, async (context) => {
    await login(context, panel);
    const page = await context.newPage();
    const asked = [];
    await page.route('**/api/mobile-access/status', (route) => {
      asked.push(route.request().url());
      return status ? route.fulfill({ status: 200, json: status }) : route.continue();
    });
    if (initScript) await page.addInitScript(initScript);
    await page.goto('/');
    await page.waitForFunction(() => document.documentElement.dataset.mobileStableOrigin !== undefined);
    await run(page, asked);
  });
}

const visible = (page, selector) => page.locator(selector).isVisible();

// A simulated install offer: the event Chromium sends when the page may be
// installed, with the prompt recorded.
function offerInstall(page, outcome = 'accepted') {
  return page.evaluate((choice) => {
    window.__prompts = 0;
    const event = new Event('beforeinstallprompt', { cancelable: true });
    event.prompt = async () => { window.__prompts += 1; };
    event.userChoice = Promise.resolve({ outcome: choice, platform: 'web' });
    window.dispatchEvent(event);
    return event.defaultPrevented;
  }, outcome);
}

describe('installable app', () => {
  test('the browser reads the manifest without errors', async () => {
    await withContext({}, async (context) => {
      const page = await context.newPage();
      await page.goto('/login');
      const cdp = await context.newCDPSession(page);
      const manifest = await cdp.send('Page.getAppManifest');
      assert.equal(manifest.url, new URL('/manifest.webmanifest', panel.url).href);
      assert.deepEqual(manifest.errors, []);
      const data = JSON.parse(manifest.data);
      assert.equal(data.name, 'Tarnbo · 自动客服工作台');
      assert.equal(data.start_url, '/');
      assert.equal(data.icons.length, 2);
      // the icons the manifest names are served as PNG
      for (const icon of data.icons) {
        const response = await context.request.get(icon.src);
        assert.equal(response.headers()['content-type'], 'image/png', icon.src);
      }
    });
  });

  test('the worker controls the page, serves static files and the offline page without the network, never API answers', async () => {
    await withContext(PHONE, async (context) => {
      await login(context, panel);
      const page = await context.newPage();
      await page.goto('/');
      await page.waitForFunction(() => navigator.serviceWorker.controller !== null, null, { timeout: 15000 });
      const cacheNames = await page.evaluate(() => caches.keys());
      assert.deepEqual(cacheNames, ['korvel-pwa-v2']);

      // API answers come from the network and are not stored.
      const apiStatus = await page.evaluate(async () => (await fetch('/api/runtime/startup-health')).status);
      assert.equal(apiStatus, 200);
      // a file of the versioned folder, fetched under the worker, is kept as its file
      const stored = await page.evaluate(async () => {
        const entry = document.querySelector('script[src$="/app.js"]').src.replace(/app\.js$/, 'js/banner.js');
        await fetch(entry);
        const cache = await caches.open('korvel-pwa-v2');
        for (let tries = 0; tries < 50; tries += 1) {
          const keys = (await cache.keys()).map((request) => new URL(request.url).pathname);
          if (keys.includes('/static/js/banner.js')) return keys;
          await new Promise((resolve) => setTimeout(resolve, 100));
        }
        return (await cache.keys()).map((request) => new URL(request.url).pathname);
      });
      assert.ok(stored.includes('/static/js/banner.js'), stored.join(', '));
      assert.ok(stored.includes('/static/offline.html'), stored.join(', '));
      assert.ok(!stored.some((pathname) => !pathname.startsWith('/static/')), stored.join(', '));
      assert.ok(!stored.some((pathname) => pathname.startsWith('/static/v/')), `one entry per file, without its version: ${stored.join(', ')}`);

      await context.setOffline(true);
      const styles = await page.evaluate(async () => {
        const response = await fetch('/static/style.css?v=other');
        return { status: response.status, text: await response.text() };
      });
      assert.equal(styles.status, 200);
      assert.match(styles.text, /offline-card/);
      const versioned = await page.evaluate(async () => (await fetch('/static/v/0.0.1-other/style.css')).text());
      assert.match(versioned, /offline-card/, 'a versioned file comes from the entry of its file');
      const api = await page.evaluate(() => fetch('/api/runtime/startup-health').then((r) => `HTTP ${r.status}`, (e) => e.name));
      assert.equal(api, 'TypeError', 'an API request fails without the network');

      await page.goto('/?tab=chat');
      assert.equal(await page.title(), 'Tarnbo · 暂时离线');
      assert.equal(await page.textContent('h1'), '暂时连接不到桌面工作台');
      assert.equal((await page.textContent('.offline-card__text')).trim(), '请确认电脑上的Tarnbo正在运行并已开启手机访问，然后重新连接。');
      // styled from the cache, and the installer ran
      assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.offline-card')).textAlign), 'center');
      assert.equal(await page.evaluate(() => document.documentElement.dataset.pwaStandalone), '0');

      // Back online, "重新连接" loads the workbench again.
      await context.setOffline(false);
      await page.click('#offline-reconnect');
      await page.waitForFunction(() => document.body.classList.contains('is-ready'));
      assert.equal(new URL(page.url()).search, '?tab=chat');
    });
  });

  test('every page loads the installer, which asks for the mobile address only where an install button is', async () => {
    await withContext({ serviceWorkers: 'block' }, async (context) => {
      const page = await context.newPage();
      const asked = [];
      page.on('request', (request) => {
        if (request.url().includes('/api/mobile-access/status')) asked.push(new URL(page.url()).pathname);
      });
      const marks = {};
      for (const pagePath of ['/login', '/static/offline.html']) {
        await page.goto(pagePath);
        marks[pagePath] = await page.waitForFunction(() => document.documentElement.dataset.pwaStandalone).then((h) => h.jsonValue());
      }
      await login(context, panel);
      for (const pagePath of ['/', '/operator']) {
        await page.goto(pagePath);
        marks[pagePath] = await page.waitForFunction(() => document.documentElement.dataset.pwaStandalone).then((h) => h.jsonValue());
      }
      assert.deepEqual(marks, { '/login': '0', '/static/offline.html': '0', '/': '0', '/operator': '0' });
      assert.deepEqual(asked, ['/']);
    });
  });

  test('a phone-width session finds the workbench installable, and the real install offer shows the button', async () => {
    // Chromium offers no install in its private (incognito) contexts: a profile of its own.
    const profile = await mkdtemp(path.join(tmpdir(), 'korvel-pwa-profile-'));
    const context = await launchProfileBrowser(profile, { baseURL: panel.url, locale: 'zh-CN', ...PHONE, userAgent: ANDROID_AGENT });
    try {
      await login(context, panel);
      const page = await context.newPage();
      await page.route('**/api/mobile-access/status', (route) => route.fulfill({ status: 200, json: STABLE }));
      await page.goto('/');
      await page.waitForFunction(() => navigator.serviceWorker.controller !== null, null, { timeout: 15000 });
      const cdp = await context.newCDPSession(page);
      assert.deepEqual((await cdp.send('Page.getInstallabilityErrors')).installabilityErrors, []);
      await page.locator('#btn-pwa-install').waitFor({ state: 'visible', timeout: 15000 });
      assert.equal((await page.textContent('#btn-pwa-install')).trim(), '安装到手机');
    } finally {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    }
  });

  test('on the desktop the install button stays hidden, even with an install offer', async () => {
    // The panel's own answer: this computer has no stable mobile address.
    await withPhoneWorkbench({ agent: undefined, status: null }, async (page, asked) => {
      assert.equal(asked.length, 1);
      assert.equal(await page.evaluate(() => document.documentElement.dataset.mobileStableOrigin), '0');
      await offerInstall(page);
      assert.equal(await visible(page, '#btn-pwa-install'), false);
      assert.equal(await visible(page, '#pwa-install-card'), false);
    });
  });

  test('without a stable origin the install button stays hidden', async () => {
    for (const agent of [ANDROID_AGENT, IPHONE_AGENT]) {
      await withPhoneWorkbench({ agent, status: { success: true, stable_url: '' } }, async (page) => {
        assert.equal(await page.evaluate(() => document.documentElement.dataset.mobileStableOrigin), '0');
        await offerInstall(page);
        assert.equal(await visible(page, '#btn-pwa-install'), false, agent);
        assert.equal(await visible(page, '#pwa-install-card'), false, agent);
      });
    }
  });

  test('with a stable origin an install offer shows the button, which opens it', async () => {
    await withPhoneWorkbench({}, async (page) => {
      assert.equal(await page.evaluate(() => document.documentElement.dataset.mobileStableOrigin), '1');
      assert.equal(await visible(page, '#btn-pwa-install'), false, 'no offer yet');
      assert.equal(await offerInstall(page), true, 'the offer is kept for the button');
      await page.locator('#btn-pwa-install').waitFor({ state: 'visible' });
      assert.equal((await page.textContent('#btn-pwa-install')).trim(), '安装到手机');
      assert.equal(await visible(page, '#pwa-ios-help'), false);
      await page.click('#btn-pwa-install');
      await page.waitForFunction(() => window.__prompts === 1);
      await page.evaluate(() => window.dispatchEvent(new Event('appinstalled')));
      await page.locator('#pwa-install-card').waitFor({ state: 'hidden' });
      // installed from this tab, which is still a browser tab
      assert.equal(await page.evaluate(() => document.documentElement.dataset.pwaStandalone), '0');
    });
  });

  test('on iOS the button shows the way to add the app', async () => {
    await withPhoneWorkbench({ agent: IPHONE_AGENT }, async (page) => {
      await page.locator('#btn-pwa-install').waitFor({ state: 'visible' });
      assert.equal((await page.textContent('#btn-pwa-install')).trim(), '查看安装方法');
      assert.equal(await visible(page, '#pwa-ios-help'), true);
      assert.equal(await page.evaluate(() => document.getElementById('pwa-ios-help').open), false);
      await page.click('#btn-pwa-install');
      assert.equal(await page.evaluate(() => document.getElementById('pwa-ios-help').open), true);
    });
  });

  test('opened from the home screen on iOS nothing asks to install', async () => {
    const homeScreen = () => Object.defineProperty(Navigator.prototype, 'standalone', { get: () => true });
    await withPhoneWorkbench({ agent: IPHONE_AGENT, initScript: homeScreen }, async (page) => {
      assert.equal(await page.evaluate(() => document.documentElement.dataset.pwaStandalone), '1');
      assert.equal(await visible(page, '#btn-pwa-install'), false);
      assert.equal(await visible(page, '#pwa-ios-help'), false);
    });
  });
});
