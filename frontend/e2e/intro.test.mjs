// The first-run introduction and the dialogs in Debian's chromium against the
// test host (the real control API over the simulated Windows): an import in
// the introduction names what it refused and updates the page's list (the
// sidebar's count, the connection screen's server); the introduction and the
// dialogs take and keep the focus and close on Escape; the dialog's own
// button speaks the page's language.

import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { apiCall, artifactPath, openPage, startBrowser, startHost, until } from "./harness.mjs";

// Five lines: four loopback socks links and, third, a vless link without a port.
const FIVE_LINES = [
  "socks://dXNlcjpwYXNz@127.0.0.1:31201#Alpha",
  "socks://dXNlcjpwYXNz@127.0.0.1:31202#Bravo",
  "vless://0b6f2c7e-3d1a-4b8e-9f2a-6c5d4e3f2a1b@127.0.0.1?encryption=none#Broken",
  "socks://dXNlcjpwYXNz@127.0.0.1:31203#Charlie",
  "socks://dXNlcjpwYXNz@127.0.0.1:31204#Delta",
].join("\n");

// Where the focus is: "intro", "lang", "dialog" or the tag of what else has it.
function focusPlace(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return "body";
    if (el.closest('[data-testid="onboarding"]')) return "intro";
    if (el.closest(".modal")) return "dialog";
    if (el.closest(".lang")) return "lang";
    return el.tagName.toLowerCase() + (el.dataset.tab ? `[${el.dataset.tab}]` : "");
  });
}

// The places the focus visits over `count` presses of `key`.
async function visits(page, key, count) {
  const seen = [];
  for (let i = 0; i < count; i++) {
    await page.keyboard.press(key);
    seen.push(await focusPlace(page));
  }
  return seen;
}

async function withHost(options, body) {
  const host = await startHost(options);
  const browser = await startBrowser();
  try {
    await body(host, browser);
  } finally {
    await browser.close();
    await host.stop();
  }
}

// Opens the page of a first run and imports `text` in the introduction's step 2.
async function importInIntro(browser, host, text) {
  const { page, problems } = await openPage(browser.context, host.url);
  const intro = page.locator('[data-testid="onboarding"]');
  await intro.waitFor({ timeout: 15000 });
  await intro.getByRole("button", { name: "Далее" }).click();
  await page.fill('[data-testid="ob-import"]', text);
  await page.click('[data-testid="ob-import-btn"]');
  return { page, problems, intro };
}

describe("the first-run introduction", () => {
  it("updates the sidebar's count and the connection screen's server after an import, left without connecting", async () => {
    await withHost({}, async (host, browser) => {
      const { page, problems, intro } = await importInIntro(browser, host, FIVE_LINES.split("\n").filter((l) => !l.startsWith("vless")).join("\n"));
      await page.locator('.ob-card[data-step="3"]').waitFor({ timeout: 10000 });
      // Leave without connecting (Connect reads the list itself).
      await intro.getByRole("button", { name: "Настроить корп. сеть" }).click();
      await intro.waitFor({ state: "detached" });
      const badge = page.locator('[data-tab="srv"] .badge');
      // The status poll (5 s) does not read the list, the latency cycle only after 20 s.
      await badge.waitFor({ timeout: 4000 });
      assert.equal(await badge.innerText(), "4");
      await page.click('[data-tab="conn"]');
      const profile = page.locator('[data-testid="active-profile"]');
      await profile.waitFor({ timeout: 4000 });
      assert.match(await profile.innerText(), /Alpha/);
      assert.doesNotMatch(await page.locator('[data-pane="conn"]').innerText(), /Сервер не выбран/);
      await page.screenshot({ path: artifactPath("intro-after-import-ru.png") });
      await page.click('[data-lang="en"]');
      assert.doesNotMatch(await page.locator('[data-pane="conn"]').innerText(), /No server chosen/);
      await page.screenshot({ path: artifactPath("intro-after-import-en.png") });

      // The servers screen shows the same list (three rows, and one more folded).
      await page.click('[data-tab="srv"]');
      await page.locator('[data-pane="srv"] [data-testid="srv-row"]').nth(2).waitFor();
      assert.match(await page.locator('[data-pane="srv"] [data-testid="show-all"]').innerText(), /\(1\)/);
      assert.equal((await apiCall(host.url, "/api/servers")).body.servers.length, 4);
      assert.deepEqual(problems.pageErrors, []);
      await page.close();
    });
  });

  it("names the refused line of five with the four added, and leaves it to be read", async () => {
    await withHost({}, async (host, browser) => {
      const { page, problems, intro } = await importInIntro(browser, host, FIVE_LINES);
      await until(async () => /Добавлено серверов: 4/.test(await intro.innerText()), 10000, "the number added");
      const text = await intro.innerText();
      assert.match(text, /Не добавлено: 1/);
      assert.match(text, /строка 3 \(vless\)/);
      // The introduction does not move on by itself past the refusal.
      await new Promise((r) => setTimeout(r, 1200));
      assert.equal(await intro.getAttribute("data-step"), "2");
      await page.screenshot({ path: artifactPath("intro-import-refused-ru.png") });
      await page.click('[data-lang="en"]');
      assert.match(await intro.innerText(), /Servers added: 4[\s\S]*Not added: 1[\s\S]*строка 3 \(vless\)/);
      await page.screenshot({ path: artifactPath("intro-import-refused-en.png") });
      await intro.getByRole("button", { name: "Next" }).click();
      await page.locator('.ob-card[data-step="3"]').waitFor();
      assert.deepEqual(problems.pageErrors, []);
      await page.close();
    });
  });

  it("takes the focus, keeps it (the language switch in reach) and closes on Escape", async () => {
    await withHost({}, async (host, browser) => {
      const { page, problems } = await openPage(browser.context, host.url);
      const intro = page.locator('[data-testid="onboarding"]');
      await intro.waitFor({ timeout: 15000 });
      await until(async () => (await focusPlace(page)) === "intro", 3000, "the introduction to take the focus");
      assert.equal(await page.evaluate(() => document.activeElement.textContent), "Далее");
      const forward = await visits(page, "Tab", 8);
      const back = await visits(page, "Shift+Tab", 8);
      for (const place of [...forward, ...back]) assert.ok(place === "intro" || place === "lang", `focus went to ${place}: ${forward} / ${back}`);
      // From "Далее", the last of its own two controls: the two language
      // buttons, then round again.
      assert.deepEqual(forward, ["lang", "lang", "intro", "intro", "lang", "lang", "intro", "intro"]);

      // A click elsewhere does not take the focus away; the language still switches.
      await page.click('[data-lang="en"]');
      assert.equal(await intro.locator("h2").innerText(), "Three paths for traffic");
      await intro.getByRole("button", { name: "Next" }).click();
      await until(async () => (await page.evaluate(() => document.activeElement?.dataset.testid)) === "ob-import", 3000, "the text area to take the focus on step 2");

      await page.keyboard.press("Escape");
      await intro.waitFor({ state: "detached" });
      assert.equal((await apiCall(host.url, "/api/status")).body.settings.onboarding_done, true);
      assert.deepEqual(problems.pageErrors, []);
      await page.close();
    });
  });
});

describe("the dialog", () => {
  // Two profiles on the servers screen, and the delete dialog of the first.
  async function openDeleteDialog(host, browser) {
    const imported = await apiCall(host.url, "/api/import", { text: FIVE_LINES.split("\n").slice(0, 2).join("\n") });
    assert.equal(imported.body.added, 2);
    const { page, problems } = await openPage(browser.context, host.url);
    await page.click('[data-tab="srv"]');
    const rows = page.locator('[data-pane="srv"] [data-testid="srv-row"]');
    await rows.nth(1).waitFor();
    const remove = rows.first().locator('[data-testid="delete"]');
    await remove.focus();
    await page.keyboard.press("Enter");
    const dialog = page.locator(".modal");
    await dialog.waitFor();
    return { page, problems, rows, remove, dialog };
  }

  it("takes and keeps the focus, closes on Escape and gives the focus back", async () => {
    await withHost({ appSettings: { onboarding_done: true } }, async (host, browser) => {
      const { page, problems, rows, remove, dialog } = await openDeleteDialog(host, browser);
      await until(async () => (await focusPlace(page)) === "dialog", 3000, "the dialog to take the focus");
      assert.equal(await page.evaluate(() => document.activeElement.textContent), "Отмена", "the safe button has it");
      const places = [...(await visits(page, "Tab", 5)), ...(await visits(page, "Shift+Tab", 5))];
      assert.deepEqual([...new Set(places)], ["dialog"], places.join(" "));
      // A click outside its controls (the language switch) leaves it the focus.
      await page.click('[data-lang="en"]');
      assert.equal(await focusPlace(page), "dialog");

      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      assert.equal(await rows.count(), 2, "Escape deletes nothing");
      assert.equal(await remove.evaluate((el) => el === document.activeElement), true, "the focus is back on the button that opened it");
      assert.deepEqual(problems.pageErrors, []);
      await page.close();
    });
  });

  it("says its cancel button in the page's language", async () => {
    await withHost({ appSettings: { onboarding_done: true } }, async (host, browser) => {
      const { page, problems, rows, dialog } = await openDeleteDialog(host, browser);
      assert.deepEqual(await dialog.getByRole("button").allInnerTexts(), ["Отмена", "Удалить"]);
      await page.screenshot({ path: artifactPath("dialog-ru.png") });
      await page.click('[data-lang="en"]');
      assert.deepEqual(await dialog.getByRole("button").allInnerTexts(), ["Cancel", "Remove"]);
      assert.doesNotMatch(await dialog.innerText(), /Отмена/);
      await page.screenshot({ path: artifactPath("dialog-en.png") });
      await dialog.getByRole("button", { name: "Cancel" }).click();
      await dialog.waitFor({ state: "detached" });
      assert.equal(await rows.count(), 2);
      assert.deepEqual(problems.pageErrors, []);
      await page.close();
    });
  });
});
