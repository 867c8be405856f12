// A signed update feed on a free loopback port for the browser tests: the
// signing key is made here, the feed is written by the project's own
// package tool (tools/make-update-package --package ... --sign-key ... --feed),
// and a small HTTP server serves the feed and the package.

import { spawnSync } from "node:child_process";
import { generateKeyPairSync, randomBytes } from "node:crypto";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";

import { repoRoot } from "./browser.mjs";

const base64 = (base64url) => Buffer.from(base64url, "base64url").toString("base64");

// `installable`: the package is a .tar.gz with an installation's layout
// (what the developer console unpacks); otherwise `size` random bytes.
export async function startUpdateFeed({ version = "0.1.37", size = 200_000, installable = false } = {}) {
  const folder = await mkdtemp(path.join(tmpdir(), "korvel-feed-"));
  const { publicKey, privateKey } = generateKeyPairSync("ed25519");
  const keyFile = path.join(folder, "signing.key");
  await writeFile(keyFile, base64(privateKey.export({ format: "jwk" }).d), { mode: 0o600 });
  const packageName = `tarnbo-${version}.tar.gz`;
  if (installable) {
    const made = spawnSync(process.env.KORVEL_VENV_PYTHON || path.join(repoRoot, ".venv/bin/python"), ["-c", `
import io, json, sys, tarfile
with tarfile.open(sys.argv[1], "w:gz") as tar:
    for name, data in {"build_info.json": json.dumps({"version": sys.argv[2]}).encode(),
                       "korvel_operator": b"#!/bin/sh\\n", "panel/panel_app.py": b"# panel\\n"}.items():
        info = tarfile.TarInfo(name)
        info.size, info.mode = len(data), 0o755
        tar.addfile(info, io.BytesIO(data))
`, path.join(folder, packageName), version], { encoding: "utf8" });
    if (made.status !== 0) throw new Error(`making the package failed: ${made.stderr}`);
  } else {
    await writeFile(path.join(folder, packageName), randomBytes(size));
  }
  const signed = spawnSync(
    path.join(repoRoot, "tools/make-update-package"),
    ["--package", path.join(folder, packageName), "--version", version, "--sign-key", keyFile,
      "--feed", path.join(folder, "feed.json"), "--json"],
    { encoding: "utf8" },
  );
  if (signed.status !== 0) throw new Error(`signing the feed failed: ${signed.stderr}`);

  const server = createServer(async (request, response) => {
    const name = decodeURIComponent(new URL(request.url, "http://x").pathname.slice(1));
    if (!name || name.includes("/") || name.endsWith(".key")) {
      response.writeHead(404).end();
      return;
    }
    try {
      const data = await readFile(path.join(folder, name));
      response.writeHead(200, { "Content-Length": data.length, "Content-Type": "application/octet-stream" });
      response.end(data);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const url = `http://127.0.0.1:${server.address().port}/feed.json`;
  return {
    url,
    publicKey: base64(publicKey.export({ format: "jwk" }).x),
    version,
    async stop() {
      await new Promise((resolve) => server.close(resolve));
      await rm(folder, { recursive: true, force: true });
    },
  };
}
