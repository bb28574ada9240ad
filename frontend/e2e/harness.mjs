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
// keep their defaults); `prepare(simRoot)` may plant more simulation state;
// `args` are the host's options (src/testhost/main.cpp). The host's later
// "event: ..." lines are collected: `events()` lists them, `send(line)` writes
// a line to the host's standard input.
export async function startHost({ appSettings, prepare, args = [] } = {}) {
  const simRoot = tempDir("velmora-page-sim-");
  if (appSettings) {
    const dataDir = join(simRoot, "ProgramData", "Velmora");
    mkdirSync(dataDir, { recursive: true });
    writeFileSync(join(dataDir, "app_settings.json"), JSON.stringify(appSettings, null, 2));
  }
  if (prepare) prepare(simRoot);
  const child = spawn(TESTHOST, [...args, ...(process.env.VELMORA_PAGE_DIR ? [process.env.VELMORA_PAGE_DIR] : [])], {
    env: { ...process.env, VELMORA_SIM_ROOT: simRoot },
    stdio: ["pipe", "pipe", "pipe"],
  });
  let log = "";
  child.stderr.on("data", (chunk) => {
    log += chunk;
  });
  const events = [];
  const url = await new Promise((resolveUrl, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once("line", (line) => {
      resolveUrl(line.trim());
      lines.on("line", (next) => {
        if (next.startsWith("event: ")) events.push(next.slice("event: ".length));
      });
    });
    child.once("exit", (code) => reject(new Error(`the test host ended (${code}) before it served: ${log}`)));
    child.once("error", reject);
  });
  // A line written after the host ended goes nowhere.
  child.stdin.on("error", () => {});
  const send = (line) => child.stdin.write(line + "\n");
  const stop = async () => {
    if (child.exitCode === null) {
      const ended = new Promise((r) => child.once("exit", r));
      child.kill("SIGTERM");
      await ended;
    }
    rmSync(simRoot, { recursive: true, force: true });
  };
  return { url, stop, log: () => log, simRoot, events: () => [...events], send };
}

// The paths among `endpoints` ([path, body] pairs) that a throwaway host (its
// own sim root, so the probe leaves nothing behind) does not serve.
export async function missingEndpoints(endpoints) {
  const probe = await startHost();
  try {
    const missing = [];
    for (const [path, body] of endpoints) {
      if ((await apiCall(probe.url, path, body)).status === 404) missing.push(path);
    }
    return missing;
  } finally {
    await probe.stop();
  }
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

// The control API's paths. A request the page makes to one of them that the
// handler does not serve yet answers 404, which chromium reports as a console
// error; that is the program's gap, not the page's, and is told apart.
export const API_PATHS = new Set([
  "status", "servers", "countries", "routing_simple", "corp", "custom_routes", "process_routes", "pick_exe",
  "monitor", "subscription", "import", "use", "delete", "toggle", "sys_proxy", "ping", "ping_all",
  "routing_simple_set", "custom_routes_set", "subscription_refresh", "subscription_delete", "corp_save",
  "corp_connect", "corp_disconnect", "corp_apply", "corp_discover", "corp_setup_task", "autostart", "settings",
  "onboarding_done", "traffic", "lan_ip", "tun", "share", "pc_tun", "npcap_install", "app_info", "check_update",
  "update_install", "update_progress", "share_info", "ping_real", "switch_pool", "failover",
].map((p) => "/api/" + p));

// Opens the page and records what goes wrong on it.
export async function openPage(context, base, size, beforeLoad) {
  const page = await context.newPage();
  if (size) await page.setViewportSize(size);
  // Routes and clocks that must be in place before the page's first request.
  if (beforeLoad) page.program = await beforeLoad(page);
  const problems = { console: [], pageErrors: [], unserved: new Set() };
  const notServed = new Set();
  page.on("response", (response) => {
    const path = new URL(response.url()).pathname;
    if (response.status() === 404 && API_PATHS.has(path)) notServed.add(response.url());
  });
  page.on("console", (message) => {
    if (message.type() !== "error") return;
    const url = message.location().url || "";
    if (notServed.has(url) && /status of 404/.test(message.text())) {
      problems.unserved.add(new URL(url).pathname);
      return;
    }
    problems.console.push(`${message.text()} (${url})`);
  });
  page.on("pageerror", (error) => problems.pageErrors.push(String(error.stack || error)));
  await page.goto(base + "/");
  await page.locator('[data-tab="conn"]').waitFor();
  return { page, problems };
}

// Waits until `condition()` holds, looking again every 50 ms, at most `limit` ms.
export async function until(condition, limit = 10000, what = "the condition") {
  const end = Date.now() + limit;
  while (!(await condition())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// The page's notices.
export const NOTICE = ".toast-msg";

// Opens a tab of the sidebar and answers its pane once its heading is there.
export async function openTab(page, tab) {
  await page.click(`[data-tab="${tab}"]`);
  await page.locator(`[data-pane="${tab}"] h1`).waitFor();
  return page.locator(`[data-pane="${tab}"]`);
}

// Opens the fold `testid` of a pane when it is closed.
export async function openFold(pane, testid) {
  const head = pane.locator(`[data-testid="${testid}"] > .fold-head`);
  if ((await head.getAttribute("aria-expanded")) === "false") await head.click();
}

// Loopback socks share links: distinct ports make distinct profiles.
export function links(ports) {
  return ports.map((port) => `socks://dXNlcjpwYXNz@127.0.0.1:${port}#Loop%20${port}`).join("\n");
}
