// The first render of the page in headless chromium, from the program's own
// local server against the same files from a plain static server. Both serve the page's control API from the same running program:
// the static server hands every /api/ request on to it unchanged, so that
// only the page's files differ. Run by scripts/bench_page_render.sh, which
// starts the program; the static server is this script's own.
//
//   node scripts/bench_page_render.mjs PAGE_URL DIST_DIR [RUNS]
//
// PAGE_URL: the address the program printed (http://127.0.0.1:PORT/#token=...).
// Each run opens the page in a fresh browser context (no cache, no open
// connections) and takes, from the navigation's start: the app's first render
// (the page's root replaced by the app) and the first render with the
// profiles (the servers tab's badge shows the number of profiles, which needs
// /api/servers), and each large script's wait for its first byte. The two
// servers take turns; the medians are printed, and a line of JSON.
// BENCH_DEBUG=1 prints each run's timeline and every response's headers.

import { createServer, request as httpRequest } from "node:http";
import { readdirSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { extname, join, relative, sep } from "node:path";

const require = createRequire(new URL("../frontend/package.json", import.meta.url));
const { chromium } = require("playwright-core");

const [pageUrl, distDir, runsArg] = process.argv.slice(2);
if (!pageUrl || !distDir) {
  console.error("usage: node scripts/bench_page_render.mjs PAGE_URL DIST_DIR [RUNS]");
  process.exit(2);
}
const runs = Number(runsArg || 15);
const program = new URL(pageUrl);
const programPort = Number(program.port);

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".json": "application/json; charset=utf-8",
  ".sha256": "text/plain; charset=utf-8",
};

function filesUnder(dir) {
  const found = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) found.push(...filesUnder(path));
    else if (entry.isFile()) found.push(path);
  }
  return found;
}

// A static server as a user would run one: the files as they are on disk
// (read once), no compression, /api/ handed to the program.
function startStatic() {
  const files = new Map();
  for (const path of filesUnder(distDir)) {
    files.set("/" + relative(distDir, path).split(sep).join("/"), readFileSync(path));
  }
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, "http://x").pathname);
    if (path.startsWith("/api/")) {
      const own = `127.0.0.1:${programPort}`;
      const headers = { ...req.headers, host: own };
      if (headers.origin) headers.origin = `http://${own}`;
      const onward = httpRequest(
        { host: "127.0.0.1", port: programPort, method: req.method, path: req.url, headers },
        (reply) => {
          res.writeHead(reply.statusCode, reply.headers);
          reply.pipe(res);
        },
      );
      onward.on("error", () => res.destroy());
      req.pipe(onward);
      return;
    }
    const file = path.endsWith("/") ? path + "index.html" : path;
    const body = files.get(file);
    if (!body) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, {
      "Content-Type": TYPES[extname(file)] || "application/octet-stream",
      "Content-Length": body.length,
    });
    res.end(body);
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => resolve(server));
  });
}

// Records, from the navigation's start, when the app first replaced the boot
// screen and when the servers badge first showed a number.
const RECORDER = () => {
  const look = () => {
    const now = performance.now();
    if (window.__appAt === undefined && document.querySelector("#root .app")) window.__appAt = now;
    const badge = document.querySelector('.nav-item[data-tab="srv"] .badge');
    if (window.__profilesAt === undefined && badge && Number(badge.textContent) > 0) {
      window.__profilesAt = now;
      window.__profiles = Number(badge.textContent);
      return;
    }
    requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
};

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

async function once(browser, url) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 760 } });
  const page = await context.newPage();
  await page.addInitScript(RECORDER);
  if (process.env.BENCH_DEBUG) page.on("response", async (r) => console.log(r.status(), r.url().slice(0, 70), JSON.stringify(await r.allHeaders())));
  await page.goto(url, { waitUntil: "load" });
  await page.waitForFunction(() => window.__profilesAt !== undefined, null, { timeout: 60000 });
  const result = await page.evaluate(() => {
    const waits = {};
    for (const entry of performance.getEntriesByType("resource")) {
      const name = new URL(entry.name).pathname;
      if (name.endsWith(".js")) waits[name] = entry.responseStart - entry.requestStart;
    }
    const timeline = {};
    const nav = performance.getEntriesByType("navigation")[0];
    timeline.document = [nav.requestStart, nav.responseStart, nav.responseEnd, nav.domContentLoadedEventEnd].map(Math.round);
    for (const entry of performance.getEntriesByType("resource")) {
      timeline[new URL(entry.name).pathname] = [entry.startTime, entry.requestStart, entry.responseStart, entry.responseEnd].map(Math.round);
    }
    return { app: window.__appAt, profiles: window.__profilesAt, count: window.__profiles, waits, timeline };
  });
  await context.close();
  if (process.env.BENCH_DEBUG) console.log(url.slice(0, 30), Math.round(result.app), JSON.stringify(result.timeline));
  return result;
}

const staticServer = await startStatic();
const staticUrl = `http://127.0.0.1:${staticServer.address().port}/${program.hash}`;
const browser = await chromium.launch({
  executablePath: process.env.VELMORA_CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
const results = { program: [], static: [] };
try {
  // One of each first, not counted: the program's first reads of its store.
  await once(browser, pageUrl);
  await once(browser, staticUrl);
  for (let i = 0; i < runs; i++) {
    results.program.push(await once(browser, pageUrl));
    results.static.push(await once(browser, staticUrl));
  }
} finally {
  await browser.close();
  staticServer.close();
}

const summary = {};
for (const [name, list] of Object.entries(results)) {
  const waits = {};
  for (const path of Object.keys(list[0].waits)) waits[path] = median(list.map((r) => r.waits[path] ?? NaN));
  summary[name] = {
    app: median(list.map((r) => r.app)),
    profiles: median(list.map((r) => r.profiles)),
    count: list[0].count,
    firstByte: waits,
  };
}
const ratio = (key) => summary.program[key] / summary.static[key];
for (const name of ["program", "static"]) {
  const s = summary[name];
  console.log(`${name}: the app rendered at ${s.app.toFixed(0)} ms, with its ${s.count} profiles at ` +
    `${s.profiles.toFixed(0)} ms (medians of ${runs})`);
  for (const [path, wait] of Object.entries(s.firstByte)) {
    console.log(`  ${path}: first byte ${wait.toFixed(1)} ms after its request`);
  }
}
console.log(`program / static: ${ratio("app").toFixed(2)}x (the app), ${ratio("profiles").toFixed(2)}x (with the profiles)`);
console.log(JSON.stringify({ runs, ...summary, ratioApp: ratio("app"), ratioProfiles: ratio("profiles") }));
