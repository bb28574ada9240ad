// A page the real program refuses (no credential, a stale one, a used code),
// and a page whose program has quit, in Debian's chromium against the headless
// program (build-test/velmora, which asks for its token as the Windows
// program's browser window does): the page says so and how to get a working
// page, shows no state it has not read, and stops asking. The token lives in
// the page's memory only, so a reload is such a page too.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { artifactPath, startBrowser, until } from "./harness.mjs";
import { startProgram } from "./headless_program.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Loopback socks share links: distinct ports make distinct profiles.
const LINKS = [31101, 31102, 31103].map((port) => `socks://dXNlcjpwYXNz@127.0.0.1:${port}#Loop%20${port}`).join("\n");

// The texts of a fake empty install that a refused page used to show.
const FAKE_STATE = [/Velmora отключён/, /Сервер не выбран/, /Серверов пока нет/, /Операция ещё завершается/];

// Every request the page sends to the program, with the status of its reply
// (0 for none; a reply whose body the page drops also reports a failure,
// after its status).
function trackRequests(page) {
  const sent = [];
  page.on("request", (request) => {
    const path = new URL(request.url()).pathname;
    if (path.startsWith("/api/") || path === "/token") sent.push({ path, status: null, request });
  });
  page.on("response", (response) => {
    const entry = sent.find((e) => e.request === response.request());
    if (entry) entry.status = response.status();
  });
  page.on("requestfailed", (request) => {
    const entry = sent.find((e) => e.request === request);
    if (entry && entry.status === null) entry.status = 0;
  });
  return sent;
}

async function assertShowsNoState(page) {
  const text = await page.locator("body").innerText();
  for (const fake of FAKE_STATE) assert.doesNotMatch(text, fake);
  assert.equal(await page.locator("[data-tab]").count(), 0, "no tabs of screens it cannot fill");
  assert.equal(await page.locator('[data-testid="conn-heading"], [data-testid="power"]').count(), 0);
}

// Nothing more is sent over `ms` (the status poll runs every 5 s, traffic every 3 s).
async function assertSendsNothing(sent, ms) {
  const before = sent.length;
  await sleep(ms);
  assert.deepEqual(sent.slice(before).map((e) => e.path), [], "the page kept asking");
}

describe("a page the program refuses", () => {
  let program;
  let browser;

  before(async () => {
    program = await startProgram();
    browser = await startBrowser();
    // Something to show that a fake empty screen would hide.
    const imported = await program.ask("/api/import", { text: LINKS });
    assert.equal(imported.body.added, 3, JSON.stringify(imported));
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
  });

  it("says so and how to get a working page when opened without the credential, shows no state and stops asking", async () => {
    const page = await browser.context.newPage();
    const sent = trackRequests(page);
    // The address as the bar shows it: a copy, a bookmark, a new tab.
    await page.goto(program.base + "/");
    const notice = page.locator('[data-testid="link-down"][data-state="refused"]');
    await notice.waitFor({ timeout: 10000 });
    const text = await notice.innerText();
    assert.match(text, /Эта страница не подключена к Velmora/);
    assert.match(text, /из её окна или из значка в трее/);
    assert.match(text, /по адресу, который программа вывела при запуске/);
    await assertShowsNoState(page);
    await page.screenshot({ path: artifactPath("link-refused-ru.png") });

    await assertSendsNothing(sent, 12000);
    assert.ok(sent.length > 0 && sent.length <= 6, `requests: ${sent.map((e) => `${e.path} ${e.status}`).join(", ")}`);
    assert.ok(sent.every((e) => e.status === 403), sent.map((e) => `${e.path} ${e.status}`).join(", "));

    await page.click('[data-lang="en"]');
    assert.match(await notice.innerText(), /This page is not connected to Velmora[\s\S]*from its window or its tray icon/);
    await page.screenshot({ path: artifactPath("link-refused-en.png") });
    await page.close();
  });

  it("keeps the token in memory only: nothing stores it, and a reload says the same", async () => {
    const page = await browser.context.newPage();
    const sent = trackRequests(page);
    await page.goto(program.url);
    await page.locator('[data-testid="conn-heading"]').waitFor({ timeout: 10000 });
    await page.locator('[data-tab="srv"] .badge', { hasText: "3" }).waitFor({ timeout: 10000 });
    assert.equal(page.url(), program.base + "/", "the address bar keeps no token");
    const stored = await page.evaluate(() => JSON.stringify({ session: { ...sessionStorage }, local: { ...localStorage }, cookie: document.cookie }));
    assert.doesNotMatch(stored, new RegExp(program.token), stored);
    assert.ok(sent.every((e) => e.status !== 403), "the page with its credential is refused nothing");

    await page.reload();
    await page.locator('[data-testid="link-down"][data-state="refused"]').waitFor({ timeout: 10000 });
    await assertShowsNoState(page);
    await page.close();
  });

  it("says so for a one-time code the program does not know (used, or of an earlier run)", async () => {
    const page = await browser.context.newPage();
    const sent = trackRequests(page);
    await page.goto(program.base + "/#code=" + "0".repeat(48));
    await page.locator('[data-testid="link-down"][data-state="refused"]').waitFor({ timeout: 10000 });
    assert.equal(page.url(), program.base + "/", "the address bar keeps no code");
    assert.equal(sent[0].path, "/token");
    await assertShowsNoState(page);
    await page.close();
  });
});

describe("a page whose program has quit", () => {
  it("says so within half a minute, shows no state, stops asking, and checks again only when asked", { timeout: 120000 }, async () => {
    const program = await startProgram();
    const browser = await startBrowser();
    try {
      const page = await browser.context.newPage();
      const sent = trackRequests(page);
      await page.goto(program.url);
      await page.locator('[data-testid="conn-heading"]').waitFor({ timeout: 10000 });
      await until(() => sent.some((e) => e.path === "/api/status" && e.status === 200), 10000, "a status answer");

      const quitAt = Date.now();
      await program.quit();
      const notice = page.locator('[data-testid="link-down"][data-state="lost"]');
      // A brief hiccup is not a quit: nothing is said for the first seconds.
      await sleep(5000);
      assert.equal(await notice.count(), 0, "a few seconds without an answer are not yet a quit");
      await notice.waitFor({ timeout: 40000 });
      const after = Date.now() - quitAt;
      assert.ok(after >= 14000 && after <= 35000, `said after ${after} ms`);
      const text = await notice.innerText();
      assert.match(text, /Velmora не отвечает/);
      assert.match(text, /Запустите Velmora снова/);
      await assertShowsNoState(page);
      await page.screenshot({ path: artifactPath("link-lost-ru.png") });

      await assertSendsNothing(sent, 12000);
      const before = sent.length;
      await page.click('[data-testid="link-recheck"]');
      await until(() => sent.length === before + 1 && sent[before].status === 0, 10000, "the one check");
      await notice.waitFor();
      await sleep(1000);
      assert.equal(sent.length, before + 1);

      await page.click('[data-lang="en"]');
      assert.match(await notice.innerText(), /Velmora is not answering[\s\S]*Start Velmora again/);
      await page.screenshot({ path: artifactPath("link-lost-en.png") });
      await page.close();
    } finally {
      await browser.close();
      await program.stop();
    }
  });
});
