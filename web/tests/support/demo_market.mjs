// The demo marketplace as a process for browser tests: a free loopback port,
// memory only, a seller token of the test's own.
//
//   const market = await startDemoMarket();   // market.url, market.token
//   await market.post("/api/driver/messages", { buyer_id, item_id, content });
//   await market.stop();

import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import path from "node:path";
import { createInterface } from "node:readline";

import { repoRoot } from "./browser.mjs";

function pythonExecutable() {
  return process.env.KORVEL_VENV_PYTHON || path.join(repoRoot, ".venv/bin/python");
}

export async function startDemoMarket({ env = {} } = {}) {
  const token = randomBytes(18).toString("base64url");
  const child = spawn(pythonExecutable(), ["-m", "demo_market", "--port", "0"], {
    cwd: repoRoot,
    env: { ...process.env, KORVEL_DEMO_MARKET_SELLER_TOKEN: token, PYTHONUNBUFFERED: "1", PYTHONDONTWRITEBYTECODE: "1", ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (chunk) => { stderr += chunk; });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const url = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once("line", (line) => {
      const match = /^Demo market listening on (http:\/\/127\.0\.0\.1:\d+)\/$/.exec(line.trim());
      if (match) resolve(match[1]);
      else reject(new Error(`unexpected demo market output: ${line}`));
    });
    exited.then((code) => reject(new Error(`demo market exited with ${code}: ${stderr}`)));
  });
  async function call(method, pathName, body) {
    const response = await fetch(url + pathName, {
      method,
      headers: body === undefined ? {} : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const data = await response.json();
    if (!response.ok) throw new Error(`${method} ${pathName}: HTTP ${response.status} ${JSON.stringify(data)}`);
    return data;
  }
  return {
    url,
    token,
    stderr: () => stderr,
    get: (pathName) => call("GET", pathName),
    post: (pathName, body = {}) => call("POST", pathName, body),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        await exited;
      }
    },
  };
}
