// The knowledge base tab in Chromium against the real panel (demo
// marketplace: the demo shop's account gives the scope) and the shared fake
// model server, scripted for synthesis and a failing job, in both display
// modes: the table and dialog rules, 409 and 422 from two pages, export then
// import, a job that fails.

import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { after, before, describe, test } from "node:test";

import { freePort, startModelService } from "./support/fake_model.mjs";
import { launchBrowser, openPage } from "./support/browser.mjs";
import { startWorkbenchPanel, textOf, waitForText } from "./support/workbench.mjs";



async function startKbPanel(mode, model) {
  const panel = await startWorkbenchPanel({
    mode,
    model: false,
    env: {
      KORVEL_MARKETPLACE: "demo", KORVEL_DEMO_MARKET_PORT: String(await freePort()),
      API_KEY: "sk-kb-browser", MODEL_BASE_URL: model.url, MODEL_NAME: "fake",
    },
  });
  return panel;
}

async function openKb(browser, panel) {
  const opened = await openPage(browser, panel, {
    path: "/?tab=kb",
    beforeGoto: (page) => page.addInitScript(() => {
      sessionStorage.setItem("kv_skip_wizard", "true");
      window.__korvelKbTimings = { synthPoll: 100, learnPoll: 100, pricePoll: 100 };
    }),
  });
  const errors = [];
  opened.page.on("pageerror", (error) => errors.push(error.message));
  opened.page.on("dialog", (dialog) => dialog.accept());
  await opened.page.waitForFunction(() => document.body.classList.contains("is-ready"));
  await opened.page.waitForFunction(() => document.querySelector("#kb-pages button"));
  opened.errors = errors;
  return opened;
}

const rowCount = (page) => page.evaluate(() => document.querySelectorAll("#kb-rows tr").length);

async function seedPairs(panel, page, count) {
  const scope = await page.evaluate(() => fetch("/api/kb").then((r) => r.json()).then((b) => b.account_scope));
  const kb = Array.from({ length: count }, (_, i) => ({
    id: i + 1, q: i === 14 ? "能包邮吗" : `问题${i + 1}`, a: i === 17 ? "满百包邮" : `答案${i + 1}`,
    domain: i % 2 ? "product" : "sales_service", priority: i === 0 ? 0.05 : 0,
  }));
  const answer = await page.evaluate(([body]) => fetch("/api/kb/save", {
    method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body),
  }).then((r) => r.json()), [{ account_scope: scope, kb }]);
  assert.equal(answer.success, true);
  return scope;
}

let browser;
let model;
before(async () => { [browser, model] = await Promise.all([launchBrowser(), startModelService()]); });
after(async () => { await browser?.close(); await model?.close(); });

for (const mode of ["customer", "developer"]) {
  describe(`knowledge base in the ${mode} view`, () => {
    let panel;
    before(async () => { panel = await startKbPanel(mode, model); });
    after(async () => { await panel?.stop(); });

    test("table: paging, search, selection across pages, bulk delete, dialog rules, save", async () => {
      const { context, page, errors } = await openKb(browser, panel);
      try {
        await seedPairs(panel, page, 25);
        await page.reload();
        await waitForText(page, "#kb-page-info", "第 1/3 页");
        assert.equal(await rowCount(page), 10);
        assert.equal(await textOf(page, "#kb-rows tr:first-child td:nth-child(5)"), "高", "priority 0.05 shows as high");
        assert.equal(await textOf(page, `#kb-domains [data-domain="product"]`), mode === "developer" ? "商品参数" : "商品资料");

        // select all on page 1 of 3 takes every filtered row; the header box only the visible page
        await page.click("#kb-select-all");
        await waitForText(page, "#kb-selected-count", "已选 25 条");
        await page.click("#kb-clear-selection");
        await page.click("#kb-page-check");
        await waitForText(page, "#kb-selected-count", "已选 10 条");
        await page.click('#kb-pages [data-page="3"]');
        await waitForText(page, "#kb-page-info", "第 3/3 页");
        await page.click("#kb-bulk-delete");
        await waitForText(page, "#kb-selected-count", "已选 0 条");
        assert.equal(await page.isVisible("#kb-unsaved"), true);
        await waitForText(page, "#kb-page-info", "第 2/2 页");

        // search finds a pair by its answer, the page is clamped
        await page.fill("#kb-search", "包邮");
        await waitForText(page, "#kb-page-info", "第 1/1 页");
        const found = await page.$$eval("#kb-rows .kb-q", (cells) => cells.map((c) => c.textContent));
        assert.deepEqual(found.sort(), ["问题18", "能包邮吗"].sort());
        await page.fill("#kb-search", "");

        // the dialog needs both texts; a new pair gets the largest id plus 1
        await page.click("#kb-add");
        await page.fill("#kb-pair-q", "发什么快递");
        await page.click("#kb-pair-ok");
        assert.equal(await textOf(page, "#kb-pair-error"), "问题和答案都不能为空。");
        await page.fill("#kb-pair-a", "顺丰");
        await page.click("#kb-pair-ok");
        await page.click("#kb-save");
        await page.waitForFunction(() => document.getElementById("kb-unsaved").hidden);
        const stored = await page.evaluate(() => fetch("/api/kb").then((r) => r.json()).then((b) => b.kb));
        assert.equal(stored.length, 16);
        assert.deepEqual(stored.at(-1), { id: 26, q: "发什么快递", a: "顺丰", domain: "sales_service", priority: 0 });
        assert.deepEqual(errors, []);
      } finally { await context.close(); }
    });

    test("facts: 422 review and 409 conflict from two pages; a failing synthesis job", async () => {
      const first = await openKb(browser, panel);
      const second = await openKb(browser, panel);
      try {
        const scope = await first.page.evaluate(() => fetch("/api/kb").then((r) => r.json()).then((b) => b.account_scope));
        await first.page.evaluate(([s]) => fetch("/api/kb/facts/save", { method: "POST", headers: { "content-type": "application/json" },
          body: JSON.stringify({ account_scope: s, title: "正式课", fact_type: "price", status: "confirmed", content: { amount: 120, unit: "元/小时", rule: "按小时" } }) }), [scope]);
        for (const { page } of [first, second]) {
          await page.reload();
          await page.waitForSelector("[data-fact-edit]");
        }
        // page 1 changes the amount: the review panel, then the save with the tick
        await first.page.click("[data-fact-edit]");
        await first.page.fill("#kb-fact-amount", "150");
        await first.page.click("#kb-fact-ok");
        await waitForText(first.page, "#kb-fact-review-text", "变更：【原报价: 120元/小时】➜ 【新报价: 150元/小时】");
        await first.page.check("#kb-fact-reviewed");
        await first.page.click("#kb-fact-ok");
        await first.page.waitForFunction(() => !document.getElementById("kb-fact-dialog").open);
        await first.page.waitForFunction(() => document.querySelector(".kb-fact__amount")?.textContent === "¥150元/小时");

        // page 2 still holds revision 1: its save gets 409, the facts are reloaded, nothing overwritten
        await second.page.click("[data-fact-edit]");
        await second.page.fill("#kb-fact-conditions", "周末");
        await second.page.click("#kb-fact-ok");
        await second.page.waitForSelector("#kb-fact-conflict:not([hidden])");
        await second.page.waitForFunction(() => document.querySelector(".kb-fact__amount")?.textContent === "¥150元/小时");
        // the model answers nonsense: the job fails with its error code
        await model.reset();
        await model.script([{ type: "text", content: "这不是 JSON" }]);
        await first.page.click("#kb-synthesize");
        await waitForText(first.page, "#kb-synth-status", "❌ 提炼失败");
        await first.page.waitForFunction(() => document.body.innerText.includes("提炼任务失败: model_output_invalid"));
        assert.deepEqual([...first.errors, ...second.errors], []);
      } finally { await first.context.close(); await second.context.close(); }
    });

    test("export then import round trip; a file that is not JSON changes nothing", async () => {
      const { context, page, errors } = await openKb(browser, panel);
      try {
        await seedPairs(panel, page, 3);
        await page.reload();
        await page.waitForFunction(() => document.querySelectorAll("#kb-rows tr").length === 3);
        const [download] = await Promise.all([page.waitForEvent("download"), page.click("#kb-export")]);
        assert.equal(download.suggestedFilename(), "tarnbo-personal-kb.tbkb.json");
        const file = await download.path();
        const pack = JSON.parse(await readFile(file, "utf8"));
        assert.equal(pack.format, "tarnbo-personal-kb");
        const before = await page.evaluate(() => fetch("/api/kb").then((r) => r.json()).then((b) => b.kb));

        const [notJson] = await Promise.all([page.waitForEvent("filechooser"), page.click("#kb-import")]);
        await notJson.setFiles({ name: "x.json", mimeType: "application/json", buffer: Buffer.from("not json") });
        await page.waitForFunction(() => document.body.innerText.includes("个人知识库导入失败，请选择由Tarnbo导出的文件。"));

        // empty the list, then import the exported file
        await page.click("#kb-select-all");
        await page.click("#kb-bulk-delete");
        await page.click("#kb-save");
        await page.waitForFunction(() => document.querySelectorAll("#kb-rows tr").length === 0);
        const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.click("#kb-import")]);
        await chooser.setFiles(file);
        await page.waitForFunction(() => document.querySelectorAll("#kb-rows tr").length > 0);
        const after = await page.evaluate(() => fetch("/api/kb").then((r) => r.json()).then((b) => b.kb));
        assert.deepEqual(after, before);
        assert.deepEqual(errors, []);
      } finally { await context.close(); }
    });
  });
}
