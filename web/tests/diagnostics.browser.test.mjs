// The settings tab's "导出诊断包" in Chromium against the real panel: the
// page says what the bundle holds, and the download is a zip with the
// expected entries and none of the panel's secrets, in every display mode.

import assert from "node:assert/strict";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { inflateRawSync } from "node:zlib";

import { launchBrowser } from "./support/browser.mjs";
import { MODEL_SETTINGS, isHidden, saveScreenshot, startWorkbenchPanel, textOf, withWorkbenchPage } from "./support/workbench.mjs";

const SUMMARY = "诊断包包含：最近的日志（每个文件只取末尾）、运行状态、版本与系统信息、隐去密钥的设置；不包含：密钥、店铺授权凭据、登录 Cookie 和聊天记录。";

// The entries of a zip file: name -> Buffer (stored or deflated entries).
function readZip(data) {
  const end = data.lastIndexOf(Buffer.from([0x50, 0x4b, 0x05, 0x06]));
  assert.ok(end >= 0, "no end of central directory");
  const count = data.readUInt16LE(end + 10);
  let offset = data.readUInt32LE(end + 16);
  const entries = new Map();
  for (let i = 0; i < count; i += 1) {
    assert.equal(data.readUInt32LE(offset), 0x02014b50);
    const method = data.readUInt16LE(offset + 10);
    const compressed = data.readUInt32LE(offset + 20);
    const nameLength = data.readUInt16LE(offset + 28);
    const extra = data.readUInt16LE(offset + 30);
    const comment = data.readUInt16LE(offset + 32);
    const local = data.readUInt32LE(offset + 42);
    const name = data.subarray(offset + 46, offset + 46 + nameLength).toString("utf8");
    const start = local + 30 + data.readUInt16LE(local + 26) + data.readUInt16LE(local + 28);
    const raw = data.subarray(start, start + compressed);
    entries.set(name, method === 8 ? inflateRawSync(raw) : Buffer.from(raw));
    offset += 46 + nameLength + extra + comment;
  }
  return entries;
}

describe("diagnostics bundle from the settings tab", () => {
  let browser;
  const panels = [];

  before(async () => {
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await Promise.all(panels.map((panel) => panel.stop()));
  });

  for (const mode of ["customer", "developer"]) {
    test(`${mode} view: one line says what is inside, the download holds the state without secrets`, async () => {
      const panel = await startWorkbenchPanel({ mode });
      panels.push(panel);
      const logs = path.join(panel.userDataDir, "logs");
      await mkdir(logs, { recursive: true });
      await writeFile(path.join(logs, "support-note.log"),
        `pasted ${MODEL_SETTINGS.API_KEY} and ${panel.admin.password}\nCookie: korvel_session=abc123456\n`);

      await withWorkbenchPage(browser, panel, { path: "/?tab=settings" }, async (page) => {
        assert.equal(await textOf(page, "#diagnostics-summary"), SUMMARY);
        assert.equal(await isHidden(page, "#btn-export-diagnostics"), false);
        assert.equal(await textOf(page, "#btn-export-diagnostics"), "导出诊断包");
        await page.locator("#diagnostics-card").scrollIntoViewIfNeeded();
        await saveScreenshot(page, `settings-diagnostics-${mode}`, { fullPage: false });

        const [download] = await Promise.all([page.waitForEvent("download"), page.click("#btn-export-diagnostics")]);
        assert.match(download.suggestedFilename(), /^tarnbo-diagnostics-\d{8}-\d{6}\.zip$/);
        const saved = path.join(panel.userDataDir, "..", `${path.basename(panel.userDataDir)}-bundle.zip`);
        await download.saveAs(saved);
        const entries = readZip(await readFile(saved));

        for (const name of ["manifest.json", "settings.json", "versions.json", "platform.json", "logs/support-note.log",
          "logs/panel.log"]) {
          assert.ok(entries.has(name), `${name} in ${[...entries.keys()].join(", ")}`);
        }
        const manifest = JSON.parse(entries.get("manifest.json").toString("utf8"));
        assert.equal(manifest.producer, "panel");
        assert.ok(manifest.entries.some((e) => e.name === "supervisor/supervisor_heartbeat.json" && e.status === "missing"));
        const settings = JSON.parse(entries.get("settings.json").toString("utf8")).settings;
        assert.equal(settings.PANEL_SESSION_SECRET, "<secret set>");
        assert.equal(settings.ADMIN_MASTER_KEY, "<secret set>");
        assert.equal(entries.get("logs/support-note.log").toString("utf8"),
          "pasted <redacted> and <redacted>\nCookie: <redacted>\n");
        for (const [name, content] of entries) {
          for (const secret of [MODEL_SETTINGS.API_KEY, panel.admin.password, panel.settings.PANEL_SESSION_SECRET,
            panel.settings.PANEL_IDENTITY_SECRET, "abc123456"]) {
            assert.ok(!content.includes(secret), `a secret in ${name}`);
          }
        }
      });
    });
  }
});
