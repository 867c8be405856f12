// The startup page (web/startup.html) in real Chromium: both views with their
// texts and colours, the three page functions, the 60-second fallback, and the
// "重试" and "退出" buttons.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const WEB = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../web');
const ORIGIN = 'http://startup.test';
const PANEL = 'http://127.0.0.1:8765/';
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
const DEFAULT_MESSAGE = '正在启动本地后台服务，通常只需要几秒钟。请稍等，不要重复打开应用。';
const ERROR_MESSAGE = '本地 Panel 后台没有成功启动，所以工作台暂时无法打开。你可以重试，或把下面的信息发给维护者排查。';

// Playwright starts the browser on a fresh profile of its own.
let browser;
let context;
let page;
let served;

before(async () => {
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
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
  served = [];
  await page.route(`${ORIGIN}/**`, async (route) => {
    const file = new URL(route.request().url()).pathname;
    served.push(file);
    try {
      const body = await readFile(path.join(WEB, file));
      await route.fulfill({ body, contentType: TYPES[path.extname(file)] ?? 'application/octet-stream' });
    } catch {
      await route.fulfill({ status: 404, body: 'not found' });
    }
  });
  await page.route(`${PANEL}**`, (route) =>
    route.fulfill({ body: '<!doctype html><title>panel</title><p>workbench</p>', contentType: 'text/html' }));
});

const open = () => page.goto(`${ORIGIN}/startup.html`);
const text = (selector) => page.locator(selector).textContent();
const visible = (selector) => page.locator(selector).isVisible();
const style = (selector, property) =>
  page.locator(selector).evaluate((el, p) => getComputedStyle(el).getPropertyValue(p), property);

async function view() {
  return {
    caption: await text('#startup-caption'),
    heading: await text('#startup-heading'),
    message: await text('#startup-message'),
    spinner: await visible('#startup-spinner'),
    details: await visible('#startup-details') ? await text('#startup-details') : null,
    buttons: await visible('#startup-actions') ? await page.locator('#startup-actions button').allTextContents() : null,
  };
}

const STARTING = (message) => ({
  caption: 'Starting', heading: '正在启动Tarnbo工作台', message, spinner: true, details: null, buttons: null,
});

describe('startup page', () => {
  test('opens in the starting view with its colours', async () => {
    await open();
    assert.equal(await page.title(), 'Tarnbo启动中');
    assert.equal(await page.locator('html').getAttribute('lang'), 'zh-CN');
    assert.deepEqual(await view(), STARTING(DEFAULT_MESSAGE));
    assert.equal(await page.evaluate(() => window.startupResolved), false);
    assert.equal(await style('body', 'background-color'), 'rgb(246, 248, 251)');
    assert.match(await style('body', 'background-image'), /radial-gradient/);
    assert.equal(await style('.startup-card', 'background-color'), 'rgb(255, 255, 255)');
    assert.equal(await style('.startup-card', 'border-top-color'), 'rgb(216, 222, 234)');
    assert.equal(await style('#startup-heading', 'color'), 'rgb(23, 32, 51)');
    assert.equal(await style('#startup-message', 'color'), 'rgb(101, 113, 136)');
    assert.equal(await style('#startup-caption', 'text-transform'), 'uppercase');
    assert.equal(await style('#startup-spinner', 'border-top-color'), 'rgb(37, 99, 235)');
  });

  test('status calls show their text, or the default when empty, whatever came before', async () => {
    await open();
    const cases = [
      ['正在启动本地 Panel 后台服务...', '正在启动本地 Panel 后台服务...'],
      ['正在等待本地后台服务就绪... 第 2 次检查', '正在等待本地后台服务就绪... 第 2 次检查'],
      ['', DEFAULT_MESSAGE],
    ];
    for (const [status, shown] of cases) {
      await page.evaluate((s) => window.__korvelStartupSetStatus(s), status);
      assert.deepEqual(await view(), STARTING(shown));
    }
    await page.evaluate(() => window.__korvelStartupSetError({ error: 'x', logPath: 'y' }));
    await page.evaluate(() => window.__korvelStartupSetStatus('again'));
    assert.deepEqual(await view(), STARTING('again'));
    assert.equal(await page.evaluate(() => window.startupResolved), true);
  });

  test('the error view lists the cause, the log and the hint in the danger colours', async () => {
    await open();
    await page.evaluate(() => window.__korvelStartupSetError({
      error: 'Panel 后台启动超时；45 秒内健康检查未通过。',
      logPath: '/home/u/.local/share/KorvelTendly/logs/supervisor.log',
      hint: '不要重复打开应用；请先查看 supervisor.log，确认 Panel 后台是否启动成功。',
    }));
    assert.deepEqual(await view(), {
      caption: 'Startup Error', heading: '后台启动失败', message: ERROR_MESSAGE, spinner: false,
      details: '错误原因: Panel 后台启动超时；45 秒内健康检查未通过。\n'
        + '日志位置: /home/u/.local/share/KorvelTendly/logs/supervisor.log\n'
        + '提示: 不要重复打开应用；请先查看 supervisor.log，确认 Panel 后台是否启动成功。',
      buttons: ['重试', '退出'],
    });
    assert.equal(await page.evaluate(() => window.startupResolved), true);
    assert.equal(await style('#startup-caption', 'color'), 'rgb(220, 38, 38)');
    assert.equal(await style('#startup-details', 'background-color'), 'rgb(255, 247, 247)');
    assert.equal(await style('#startup-details', 'border-top-color'), 'rgb(254, 202, 202)');
    assert.equal(await style('#startup-details', 'color'), 'rgb(127, 29, 29)');
    assert.equal(await style('#startup-details', 'white-space'), 'pre-wrap');
    assert.match(await style('#startup-details', 'font-family'), /mono/i);
    assert.equal(await style('#startup-retry', 'background-color'), 'rgb(37, 99, 235)');
  });

  test('the details leave out a missing hint and say unknown for a missing cause or log', async () => {
    await open();
    const cases = [
      [{ error: 'e', logPath: 'l' }, '错误原因: e\n日志位置: l'],
      [{ hint: 'h' }, '错误原因: unknown\n日志位置: unknown\n提示: h'],
      [{ error: '', logPath: '', hint: '' }, '错误原因: unknown\n日志位置: unknown'],
      [undefined, '错误原因: unknown\n日志位置: unknown'],
    ];
    for (const [detail, expected] of cases) {
      await page.evaluate((d) => window.__korvelStartupSetError(d), detail);
      assert.equal(await text('#startup-details'), expected);
    }
  });

  test('opening the panel replaces the page with the address, or the panel by default', async () => {
    for (const [address, expected] of [['', PANEL], [`${PANEL}operator`, `${PANEL}operator`]]) {
      await open();
      const historyBefore = await page.evaluate(() => history.length);
      await Promise.all([
        page.waitForURL(expected),
        page.evaluate((a) => window.__korvelStartupOpenPanel(a), address),
      ]);
      assert.equal(await page.evaluate(() => history.length), historyBefore);
      // The shell's one-line scripts do nothing on another page.
      await page.evaluate(() => window.__korvelStartupSetError && window.__korvelStartupSetError({}));
      assert.equal(await page.title(), 'panel');
    }
  });

  test('the shell repeating its open call while the panel is still loading navigates once', async () => {
    // A one-time sign-in link is refused on its second use, so a repeated
    // navigation would end on the login page.
    const link = `${PANEL}login/once?token=abc`;
    let hits = 0;
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route(link, async (route) => {
      hits += 1;
      await held;
      await route.fulfill({ body: '<!doctype html><title>panel</title>', contentType: 'text/html' });
    });
    await open();
    // Five calls 50 ms apart, as the shell's opener makes them.
    await page.evaluate((a) => {
      for (let i = 0; i < 5; i += 1) setTimeout(() => window.__korvelStartupOpenPanel(a), i * 50);
    }, link);
    await page.waitForTimeout(500);
    release();
    await page.waitForURL(link);
    assert.equal(hits, 1);
  });

  test('the panel still opens after the page showed its own error', async () => {
    await open();
    await page.evaluate(() => window.__korvelStartupSetError({ error: 'slow' }));
    await Promise.all([page.waitForURL(PANEL), page.evaluate(() => window.__korvelStartupOpenPanel(''))]);
  });

  test('after 60 seconds without an answer from the shell the page shows its own error', async () => {
    await page.clock.install();
    await open();
    await page.evaluate(() => window.__korvelStartupSetStatus('正在启动本地 Panel 后台服务...'));
    await page.clock.fastForward('00:59');
    assert.equal((await view()).caption, 'Starting');
    await page.clock.fastForward('00:02');
    assert.deepEqual(await view(), {
      caption: 'Startup Error', heading: '后台启动失败', message: ERROR_MESSAGE, spinner: false,
      details: '错误原因: 启动通信超时；后台状态没有在 60 秒内返回。\n'
        + '日志位置: %APPDATA%\\KorvelTendly\\logs\\supervisor.log\n'
        + '提示: 请先退出系统托盘中的Tarnbo，再重新打开；如果仍然失败，请把 supervisor.log 发给维护者。',
      buttons: ['重试', '退出'],
    });
  });

  test('an answer before the 60 seconds keeps the fallback away', async () => {
    await page.clock.install();
    await open();
    await page.evaluate(() => window.__korvelStartupSetError({ error: 'first', logPath: 'l' }));
    await page.clock.fastForward('01:30');
    assert.equal(await text('#startup-details'), '错误原因: first\n日志位置: l');
  });

  test('重试 reloads the page into the starting view', async () => {
    await open();
    await page.evaluate(() => window.__korvelStartupSetError({ error: 'e', logPath: 'l' }));
    await Promise.all([page.waitForEvent('load'), page.click('#startup-retry')]);
    assert.equal(served.filter((f) => f === '/startup.html').length, 2);
    assert.deepEqual(await view(), STARTING(DEFAULT_MESSAGE));
    assert.equal(await page.evaluate(() => window.startupResolved), false);
  });

  test('退出 asks the page to close its own window', async () => {
    await page.addInitScript(() => {
      window.close = () => { window.__closeRequests = (window.__closeRequests ?? 0) + 1; };
    });
    await open();
    await page.evaluate(() => window.__korvelStartupSetError({ error: 'e', logPath: 'l' }));
    await page.click('#startup-quit');
    assert.equal(await page.evaluate(() => window.__closeRequests), 1);
  });
});
