// The conversation chain for browser tests: tests/support/conversation_stack.py
// as a child process (panel, bot, demo marketplace, fake model), plus the
// demo marketplace's driver API and the fake model's control API.
//
//   const stack = await startConversationStack({ settings: { PANEL_UI_MODE: "developer" } });
//   await stack.buyerSays("b1", "在吗"); await stack.stop();

import { spawn } from "node:child_process";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";

import { repoRoot } from "./browser.mjs";

export const DEMO_ITEM = "item-camera";

function pythonExecutable() {
  return process.env.KORVEL_VENV_PYTHON || path.join(repoRoot, ".venv/bin/python");
}

async function json(response) {
  const text = await response.text();
  if (!response.ok) throw new Error(`HTTP ${response.status}: ${text}`);
  return text ? JSON.parse(text) : {};
}

// root: a folder to use (it may hold a prepared user-data/ folder);
// authorise false: the shop is left unauthorised (a first run; no bot either).
// repo: the checkout whose panel runs (benchmarks compare another commit's).
export async function startConversationStack({ settings = {}, bot = true, authorise = true, root: given, repo = repoRoot } = {}) {
  const root = given || await mkdtemp(path.join(tmpdir(), "korvel-chat-"));
  const args = [path.join(repo, "tests/support/conversation_stack.py"), "--root", root];
  if (!bot) args.push("--no-bot");
  if (!authorise) args.push("--no-authorise");
  for (const [name, value] of Object.entries(settings)) args.push("--setting", `${name}=${value}`);
  const child = spawn(pythonExecutable(), args, { stdio: ["pipe", "pipe", "pipe"], env: { ...process.env, PYTHONUNBUFFERED: "1" } });
  let stderr = "";
  child.stderr.on("data", (chunk) => { stderr += chunk; });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const info = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once("line", (line) => {
      try {
        resolve(JSON.parse(line));
      } catch {
        reject(new Error(`unexpected stack output: ${line}`));
      }
    });
    exited.then((code) => reject(new Error(`conversation stack exited with ${code}: ${stderr}`)));
  });
  const post = (base, route, body) => fetch(base + route, {
    method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body ?? {}),
  }).then(json);
  return {
    ...info,
    url: `${info.panel_url}/`,
    admin: { email: info.email, password: info.password },
    buyerSays: (buyerId, content, itemId = DEMO_ITEM) => post(info.market_url, "/api/driver/messages", { buyer_id: buyerId, item_id: itemId, content }),
    buyerPays: (buyerId, itemId = DEMO_ITEM) => post(info.market_url, "/api/driver/orders", { buyer_id: buyerId, item_id: itemId }),
    buyerView: (buyerId) => fetch(`${info.market_url}/api/driver/conversations/${encodeURIComponent(buyerId)}`).then(json).then((b) => b.messages),
    risk: (action, message) => post(info.market_url, "/api/driver/risk", { action, message }),
    // any route of the demo marketplace's driver API, e.g. ("/auth/expire", {})
    driver: (route, body) => post(info.market_url, `/api/driver${route}`, body),
    // answers of the fake model: {type: "text" | "error" | ..., ...}
    modelWhen: (contains, answer, times = null) => post(info.model_control_url, "/when", { contains, answer, times }),
    modelRequests: () => fetch(`${info.model_control_url}/requests`).then(json).then((b) => b.requests),
    stderr: () => stderr,
    async stop() {
      child.stdin.end();
      const timer = setTimeout(() => child.kill("SIGKILL"), 30000);
      await exited;
      clearTimeout(timer);
      await rm(root, { recursive: true, force: true });
    },
  };
}

// Waits until `condition()` gives a true value, which is returned.
export async function eventually(condition, { timeout = 15000, interval = 100, what = "condition" } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`${what} not reached within ${timeout} ms`);
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}
