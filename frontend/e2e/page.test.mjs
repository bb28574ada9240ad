// The page in Debian's chromium, served by the test host with the real
// control API over the simulated Windows.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { apiCall, artifactPath, missingEndpoints, openPage, startBrowser, startHost } from "./harness.mjs";

const POLICY =
  "default-src 'self'; base-uri 'none'; object-src 'none'; frame-src 'none'; form-action 'none'; " +
  "script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; " +
  "connect-src 'self'; media-src 'self'; worker-src 'none'";

// Answers /api/status and /api/servers from the test instead of the program.
async function fakeProfiles(page, servers) {
  const status = {
    service: "inactive", active: 0, sys_proxy: false, tun: false, share: false, share_active: false,
    share_state: "inactive", corp_connected: false, process_routes_count: 0, active_rtt_ms: -1,
    active_probe_state: "unknown", settings: { onboarding_done: true },
  };
  await page.route("**/api/status", (route) => route.fulfill({ json: status }));
  await page.route("**/api/servers", (route) => route.fulfill({ json: { servers, active: 0 } }));
}

describe("the page", () => {
  let host;
  let browser;

  before(async () => {
    // These tests look at the screens, not at the first-run introduction
    // (which has its own test below): it is recorded as seen from the start,
    // so that it never covers them.
    host = await startHost({ appSettings: { onboarding_done: true } });
    browser = await startBrowser();
  });

  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  it("loads with its exact policy, and shows every tab without policy violations or console errors", async (t) => {
    const { page, problems } = await openPage(browser.context, host.url);
    await page.waitForLoadState("networkidle");
    for (const tab of ["srv", "route", "rules", "share", "corp", "set", "conn"]) {
      await page.click(`[data-tab="${tab}"]`);
      await page.locator(`[data-pane="${tab}"] h1`).waitFor();
      // Open every fold, so that their content is drawn too.
      await page.locator(`[data-pane="${tab}"] .fold-head[aria-expanded="false"]`)
        .evaluateAll((heads) => heads.forEach((head) => head.click()));
      await page.waitForLoadState("networkidle");
    }
    assert.equal(await page.title(), "Velmora");
    assert.equal(await page.getAttribute("html", "lang"), "ru");
    assert.equal(await page.getAttribute('meta[http-equiv="Content-Security-Policy"]', "content"), POLICY);
    assert.equal(await page.getAttribute('meta[name="referrer"]', "content"), "no-referrer");
    assert.match(await page.locator('[data-tab="conn"]').innerText(), /Подключение/);
    assert.equal(await page.locator('[data-testid="conn-heading"]').innerText(), "Velmora отключён");
    assert.deepEqual(await page.evaluate(() => window.__cspViolations), []);
    assert.deepEqual(problems.pageErrors, []);
    assert.deepEqual(problems.console, []);
    if (problems.unserved.size > 0) {
      t.diagnostic(`control API paths the page asked for that are not served yet: ${[...problems.unserved].sort().join(", ")}`);
    }
    await page.close();
  });

  it("shows the globe for a missing flag or an unusable code, and names as text", async () => {
    const { page } = await openPage(browser.context, host.url);
    const requested = [];
    page.on("request", (request) => requested.push(new URL(request.url()).pathname));
    const hostile = '<img src="x" onerror="window.__owned=1">';
    await fakeProfiles(page, [{ name: hostile, address: "203.0.113.9", port: 443, cc: "zz" }]);
    await page.reload();
    const profile = page.locator('[data-testid="active-profile"]');
    await profile.locator('[data-flag="globe"]').waitFor();
    assert.equal(await profile.locator(".profile-name").innerText(), hostile);
    assert.equal(await profile.locator("img").count(), 0);
    assert.equal(await page.evaluate(() => window.__owned), undefined);

    await page.unroute("**/api/servers");
    await fakeProfiles(page, [{ name: "DE | Frankfurt", address: "203.0.113.9", port: 443, cc: "../api/toggle" }]);
    await page.reload();
    await profile.locator('[data-flag="globe"]').waitFor();
    assert.equal(await profile.locator(".profile-name").innerText(), "Frankfurt");
    assert.ok(!requested.some((p) => p.includes("toggle")), requested.join(" "));

    await page.unroute("**/api/servers");
    await fakeProfiles(page, [{ name: "Frankfurt", address: "203.0.113.9", port: 443, cc: " DE " }]);
    await page.reload();
    const flag = profile.locator('img[data-flag="de"]');
    await flag.waitFor();
    // The element can be there before its picture has loaded: wait for the decode.
    assert.ok(await flag.evaluate((img) => img.decode().then(() => img.naturalWidth > 0, () => false)));
    assert.equal(await flag.getAttribute("alt"), "DE");
    await page.close();
  });

  it("switches every text between Russian and English", async () => {
    const { page, problems } = await openPage(browser.context, host.url);
    const nav = page.locator(".nav");
    assert.match(await nav.innerText(), /Подключение[\s\S]*Серверы[\s\S]*Маршрутизация[\s\S]*Свои правила[\s\S]*Раздача[\s\S]*Корп\. сеть[\s\S]*Настройки/);
    await page.click('[data-lang="en"]');
    assert.match(await nav.innerText(), /Connection[\s\S]*Servers[\s\S]*Routing[\s\S]*Custom rules[\s\S]*Sharing[\s\S]*Corp network[\s\S]*Settings/);
    assert.equal(await page.locator('[data-testid="conn-heading"]').innerText(), "Velmora disconnected");
    assert.equal(await page.getAttribute('[data-testid="power"]', "aria-label"), "Connect");
    await page.click('[data-tab="set"]');
    assert.equal(await page.locator('[data-pane="set"] h1').innerText(), "Settings");
    await page.click('[data-lang="ru"]');
    assert.equal(await page.locator('[data-pane="set"] h1').innerText(), "Настройки");
    await page.click('[data-tab="conn"]');
    assert.equal(await page.locator('[data-pane="set"]').isHidden(), true);
    assert.equal(await page.locator('[data-testid="conn-heading"]').innerText(), "Velmora отключён");
    assert.deepEqual(problems.pageErrors, []);
    await page.close();
  });

  it("draws a running connection with its routing map and live traffic chart", async () => {
    const { page, problems } = await openPage(browser.context, host.url);
    const status = {
      service: "active", active: 0, sys_proxy: true, tun: false, share: true, share_active: true,
      share_state: "active", corp_connected: true, process_routes_count: 0, active_rtt_ms: 87,
      active_probe_state: "ok", proxy_ip: "198.51.100.20", direct_ip: "203.0.113.4", settings: { onboarding_done: true },
    };
    let sample = 0;
    await page.route("**/api/status", (route) => route.fulfill({ json: status }));
    await page.route("**/api/servers", (route) =>
      route.fulfill({ json: { servers: [{ name: "🇳🇱 NL | Амстердам", address: "nl.example", port: 443, cc: "nl" }], active: 0 } }));
    await page.route("**/api/traffic", (route) => {
      sample += 1;
      const up = sample * 3 * 1.5e6;
      route.fulfill({
        json: {
          ready: true, uplink: up, downlink: up,
          server: { uplink: up, downlink: 0 }, direct: { uplink: 0, downlink: sample * 3 * 40e3 },
          ...(sample > 2 ? { corp: { uplink: 9e9 + sample * 3000, downlink: 0 } } : {}),
        },
      });
    });
    await page.reload();
    await page.locator('[data-testid="conn-heading"]', { hasText: "Velmora подключён" }).waitFor();
    // Three speed points: the corporate channel appeared with nine gigabytes
    // already counted in the second and has its own rate in the third.
    await page.waitForFunction(() => {
      const d = document.querySelector('.chart-svg g[data-channel="server"] path')?.getAttribute("d") || "";
      return d.split("C").length - 1 >= 2;
    }, null, { timeout: 20000 });
    assert.match(await page.locator('.legend-item[data-channel="server"]').innerText(), /MB\/s$/);
    assert.match(await page.locator('.legend-item[data-channel="corp"]').innerText(), /^Корп\. сеть\s*0\.0\d+ MB\/s$/);
    assert.equal(await page.locator(".profile-name").innerText(), "Амстердам");
    assert.match(await page.locator(".profile-addr").innerText(), /nl\.example · задержка 87 ms/);
    assert.equal(await page.locator(".profile-addr").getAttribute("title"), "Внешний IP: 198.51.100.20");
    assert.equal(await page.locator('[data-node="share"]').getAttribute("data-state"), "active");
    await page.screenshot({ path: artifactPath("connection-running-1100x760.png") });
    assert.deepEqual(problems.pageErrors, []);
    await page.close();
  });

  it("lays out at 900×600 and 1100×760 (screenshots kept)", async () => {
    const layouts = [
      { size: { width: 900, height: 600 }, columns: 1, name: "connection-900x600.png" },
      { size: { width: 1100, height: 760 }, columns: 2, name: "connection-1100x760.png" },
    ];
    for (const layout of layouts) {
      const { page } = await openPage(browser.context, host.url, layout.size);
      await page.waitForLoadState("networkidle");
      const columns = await page.locator(".conn-cards").evaluate((el) => getComputedStyle(el).gridTemplateColumns.split(" ").length);
      assert.equal(columns, layout.columns, layout.name);
      const sidebar = await page.locator(".sidebar").boundingBox();
      assert.equal(Math.round(sidebar.width), 230, layout.name);
      await page.screenshot({ path: artifactPath(layout.name) });
      await page.close();
    }
    const { page } = await openPage(browser.context, host.url, { width: 700, height: 600 });
    assert.equal(await page.locator(".app").evaluate((el) => getComputedStyle(el).flexDirection), "column");
    await page.close();
  });
});

// The first run end to end: introduction, import in step 2, Connect in step 3,
// no introduction after a reload. It needs the endpoints below to answer.
const FIRST_RUN_ENDPOINTS = [
  ["/api/status", undefined],
  ["/api/servers", undefined],
  ["/api/import", { text: "" }],
  ["/api/onboarding_done", {}],
  ["/api/toggle", { on: false }],
];

const SHARE_LINK = "vless://0b6f2c7e-3d1a-4b8e-9f2a-6c5d4e3f2a1b@127.0.0.1:1443?encryption=none&security=none&type=tcp#E2E%20Test";

describe("first run", async () => {
  const missing = await missingEndpoints(FIRST_RUN_ENDPOINTS);
  const skip = missing.length ? `waits for the control API endpoints ${missing.join(", ")}` : false;

  it("introduces, imports a share link, connects and is not shown again", { skip }, async () => {
    const host = await startHost();
    const browser = await startBrowser();
    try {
      const { page, problems } = await openPage(browser.context, host.url);
      const intro = page.locator('[data-testid="onboarding"]');
      await intro.waitFor({ timeout: 15000 });
      await intro.getByRole("button", { name: "Далее" }).click();
      await page.fill('[data-testid="ob-import"]', SHARE_LINK);
      await page.click('[data-testid="ob-import-btn"]');
      await page.locator('.ob-card[data-step="3"]').waitFor({ timeout: 10000 });
      await page.click('[data-testid="ob-connect"]');
      await page.locator('[data-testid="power"].power-on').waitFor({ timeout: 30000 });
      const status = (await apiCall(host.url, "/api/status")).body;
      assert.equal(status.service, "active");
      assert.equal(status.sys_proxy, true);
      assert.equal(status.sys_proxy_server, "127.0.0.1:22081");
      assert.equal(status.settings.onboarding_done, true);

      const statusRead = page.waitForResponse((r) => r.url().endsWith("/api/status"));
      await page.reload();
      await statusRead;
      await page.waitForLoadState("networkidle");
      assert.equal(await intro.count(), 0);
      assert.deepEqual(problems.pageErrors, []);
      await page.close();
    } finally {
      await apiCall(host.url, "/api/toggle", { on: false }).catch(() => {});
      await browser.close();
      await host.stop();
    }
  });
});
