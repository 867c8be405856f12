// The shared fake model server (tests/support/fake_model_server.py) as a
// process: an OpenAI-compatible service on loopback that records the prompts
// it received and answers as a test scripts it.
import { spawn } from "node:child_process";
import net from "node:net";
import path from "node:path";
import { createInterface } from "node:readline";

import { repoRoot } from "./browser.mjs";

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function startModelService() {
  const child = spawn(process.env.KORVEL_VENV_PYTHON || path.join(repoRoot, ".venv/bin/python"),
    [path.join(repoRoot, "tests/support/fake_model_server.py"), "--port", "0"], { stdio: ["ignore", "pipe", "inherit"] });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  return new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once("line", (line) => {
      const info = JSON.parse(line);
      const control = (what, body) => fetch(`${info.control_url}/${what}`, {
        method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body ?? {}),
      });
      resolve({
        url: info.base_url,
        script: (answers) => control("script", { answers }),
        reset: () => control("reset"),
        requests: () => fetch(`${info.control_url}/requests`).then((r) => r.json()).then((b) => b.requests),
        close: async () => { child.kill("SIGTERM"); await exited; },
      });
    });
    exited.then((code) => reject(new Error(`fake model server exited with ${code}`)));
  });
}
