// The real program run headless (build-test/velmora without a display) over
// a sim root of its own: it serves the page it carries on 127.0.0.1 with a
// token, and prints the address that opens it.

import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { tempDir } from "./harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
export const PROGRAM = process.env.VELMORA_PROGRAM || resolve(here, "..", "..", "build-test", "velmora");
const ADDRESS_LINE = "Velmora (no display): the page is at ";
export const TOKEN_HEADER = "X-Velmora-Token";

// Resolves with { url (the printed address, with its token), base, token,
// ask(path, body) (the control API with the token), quit() (ends the program,
// as a quit does), stop() (ends it and removes its folders), log() }.
export async function startProgram({ appSettings = { onboarding_done: true } } = {}) {
  const root = tempDir("velmora-link-sim-");
  // The single-instance socket's path must fit in 108 bytes, which a TMPDIR
  // deep in the build may not leave: its folder is made in /tmp.
  const runtime = mkdtempSync("/tmp/velmora-run-");
  const dataDir = join(root, "ProgramData", "Velmora");
  mkdirSync(dataDir, { recursive: true });
  writeFileSync(join(dataDir, "app_settings.json"), JSON.stringify(appSettings));
  const env = { ...process.env, VELMORA_SIM_ROOT: root, XDG_RUNTIME_DIR: runtime };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(PROGRAM, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  let log = "";
  child.stderr.on("data", (chunk) => {
    log += chunk;
  });
  const url = await new Promise((resolveUrl, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.on("line", (line) => {
      if (line.startsWith(ADDRESS_LINE)) resolveUrl(line.slice(ADDRESS_LINE.length).trim());
    });
    child.once("exit", (code) => reject(new Error(`the program ended (${code}) before it served: ${log}`)));
    child.once("error", reject);
  });
  const parsed = new URL(url);
  const token = new URLSearchParams(parsed.hash.slice(1)).get("token");
  const base = parsed.origin;
  const ask = async (path, body) => {
    const response = await fetch(base + path, {
      method: body === undefined ? "GET" : "POST",
      headers: { "Content-Type": "application/json", [TOKEN_HEADER]: token },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return { status: response.status, body: response.status === 200 ? await response.json() : await response.text() };
  };
  const quit = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      const ended = new Promise((r) => child.once("exit", r));
      child.kill("SIGTERM");
      await ended;
    }
  };
  const stop = async () => {
    await quit();
    rmSync(root, { recursive: true, force: true });
    rmSync(runtime, { recursive: true, force: true });
  };
  return { url, base, token, ask, quit, stop, log: () => log };
}
