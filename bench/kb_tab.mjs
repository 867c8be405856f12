// The knowledge base tab in Chromium with 5 000 pairs stored: time from
// entering the tab to the first drawn page of rows (the list's request
// included), and time of paging (click to the next frame).
import net from "node:net";

import { launchBrowser, openPage } from "../web/tests/support/browser.mjs";
import { startWorkbenchPanel } from "../web/tests/support/workbench.mjs";

const PAIRS = 5000;
const ROUNDS = 7;

const freePort = () => new Promise((resolve) => {
  const server = net.createServer();
  server.listen(0, "127.0.0.1", () => { const { port } = server.address(); server.close(() => resolve(port)); });
});
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const panel = await startWorkbenchPanel({ mode: "customer", env: { KORVEL_MARKETPLACE: "demo", KORVEL_DEMO_MARKET_PORT: String(await freePort()) } });
const browser = await launchBrowser();
try {
  const { context, page } = await openPage(browser, panel, {
    path: "/?tab=dashboard",
    beforeGoto: (p) => p.addInitScript(() => sessionStorage.setItem("kv_skip_wizard", "true")),
  });
  await page.waitForFunction(() => document.body.classList.contains("is-ready"));
  let scope = "";
  for (let i = 0; i < 200 && !scope; i += 1) {
    scope = await page.evaluate(() => fetch("/api/kb").then((r) => r.json()).then((b) => b.account_scope));
    if (!scope) await new Promise((r) => setTimeout(r, 100));
  }
  const kb = Array.from({ length: PAIRS }, (_, i) => ({ id: i + 1, q: `买家问题${i + 1}：这个还能便宜点吗`, a: `回答${i + 1}：已经是最低价了`, domain: i % 2 ? "product" : "sales_service", priority: 0 }));
  await page.evaluate(([body]) => fetch("/api/kb/save", { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) }), [{ account_scope: scope, kb }]);

  const firstDraw = [];
  for (let round = 0; round < ROUNDS; round += 1) {
    firstDraw.push(await page.evaluate(() => new Promise((resolve) => {
      document.getElementById("kb-rows").innerHTML = "";
      const start = performance.now();
      window.korvelWorkbench.switchTab("kb");
      const check = () => {
        if (document.querySelectorAll("#kb-rows tr").length === 10) requestAnimationFrame(() => resolve(performance.now() - start));
        else requestAnimationFrame(check);
      };
      check();
    })));
    await page.evaluate(() => window.korvelWorkbench.switchTab("dashboard"));
  }
  await page.evaluate(() => window.korvelWorkbench.switchTab("kb"));
  await page.waitForSelector("#kb-pages [data-page]");
  const paging = [];
  for (let round = 0; round < 20; round += 1) {
    paging.push(await page.evaluate((n) => new Promise((resolve) => {
      const buttons = [...document.querySelectorAll("#kb-pages [data-page]")];
      const target = buttons.find((b) => !b.classList.contains("is-active") && Number(b.dataset.page) === n) || buttons.at(-1);
      const start = performance.now();
      target.click();
      requestAnimationFrame(() => resolve(performance.now() - start));
    }), round % 2 ? 1 : 2));
  }
  console.log(`knowledge base tab in Chromium, ${PAIRS} pairs stored:`);
  console.log(`  first draw (enter tab -> first page of rows drawn, list request included): median ${median(firstDraw).toFixed(0)} ms, max ${Math.max(...firstDraw).toFixed(0)} ms (goal: <= 300 ms)`);
  console.log(`  paging (click -> next frame): median ${median(paging).toFixed(1)} ms, max ${Math.max(...paging).toFixed(1)} ms (goal: <= 50 ms)`);
  await context.close();
} finally {
  await browser.close();
  await panel.stop();
}
