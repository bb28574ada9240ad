// What the browser tests share: the test host (the real control API on the
// simulated Windows, with the page it carries) in a sim root of its own, and
// Debian's chromium driven by playwright-core.

import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));

export const TESTHOST = process.env.VELMORA_TESTHOST || resolve(here, "..", "..", "build-test", "velmora-testhost");
export const ARTIFACTS = process.env.VELMORA_PAGE_ARTIFACTS || resolve(here, "..", "..", "build-test", "page-artifacts");
export const CHROMIUM = process.env.VELMORA_CHROMIUM || "/usr/bin/chromium";

const CHROMIUM_FLAGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export function tempDir(prefix) {
  return mkdtempSync(join(tmpdir(), prefix));
}

// Starts the test host over a fresh sim root; resolves with { url, stop }. It
// serves the page it carries, or the folder VELMORA_PAGE_DIR names (a page
// being worked on, without relinking the host). `appSettings`, when given, is
// stored as the application settings before the host starts (keys left out
// keep their defaults).
export async function startHost({ appSettings } = {}) {
  const simRoot = tempDir("velmora-page-sim-");
  if (appSettings) {
    const dataDir = join(simRoot, "ProgramData", "Velmora");
    mkdirSync(dataDir, { recursive: true });
    writeFileSync(join(dataDir, "app_settings.json"), JSON.stringify(appSettings, null, 2));
  }
  const child = spawn(TESTHOST, process.env.VELMORA_PAGE_DIR ? [process.env.VELMORA_PAGE_DIR] : [], {
    env: { ...process.env, VELMORA_SIM_ROOT: simRoot },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let log = "";
  child.stderr.on("data", (chunk) => {
    log += chunk;
  });
  const url = await new Promise((resolveUrl, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once("line", (line) => resolveUrl(line.trim()));
    child.once("exit", (code) => reject(new Error(`the test host ended (${code}) before it served: ${log}`)));
    child.once("error", reject);
  });
  const stop = async () => {
    if (child.exitCode === null) {
      const ended = new Promise((r) => child.once("exit", r));
      child.kill("SIGTERM");
      await ended;
    }
    rmSync(simRoot, { recursive: true, force: true });
  };
  return { url, stop, log: () => log };
}

// One browser with a fresh profile folder; resolves with { context, close }.
export async function startBrowser() {
  const profile = tempDir("velmora-page-chromium-");
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width: 1100, height: 760 },
  });
  // Every content-security-policy violation of every page, for the checks.
  await context.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  const close = async () => {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  };
  return { context, close };
}

// Asks the host's control API directly, as the page would.
export async function apiCall(base, path, body) {
  const response = await fetch(base + path, {
    method: body === undefined ? "GET" : "POST",
    headers: { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: response.status, body: response.status === 200 ? await response.json() : await response.text() };
}

export function artifactPath(name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  return join(ARTIFACTS, name);
}
