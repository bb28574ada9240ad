// The screens as a new user walks them, in Debian's chromium against the test
// host's real control API: typing a VPN name, the texts of a screen without a
// profile, the program's failure texts, checking servers one by one, the
// texts of the English page and a 900-pixel window. Where the simulation
// cannot reach a state (a connection that is on, a probe that succeeds), the
// scripted control API of screens.test.mjs stands in, with single replies
// held or set by the test.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import {
  NOTICE,
  apiCall,
  artifactPath,
  links,
  openFold,
  openPage,
  openTab,
  startBrowser,
  startHost,
} from "./harness.mjs";
import { SCRIPTED_SETTINGS, installScriptedProgram, makeProfiles } from "./scripted_program.mjs";

function occurrences(text, part) {
  return text.split(part).length - 1;
}

let browser;
before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
});

async function checkClean({ page, problems }) {
  assert.deepEqual(problems.pageErrors, []);
  assert.deepEqual(problems.console, []);
  assert.deepEqual(await page.evaluate(() => window.__cspViolations), []);
}

// One test host (its own sim root) per case: `plant(simRoot)` writes files
// before it starts, `prepare(url)` asks its control API before the page opens.
async function withHost(run, { args = [], size, plant, prepare } = {}) {
  const host = await startHost({ args, prepare: plant });
  try {
    await apiCall(host.url, "/api/onboarding_done", {});
    if (prepare) await prepare(host.url);
    const opened = await openPage(browser.context, host.url, size);
    await run({ host, ...opened });
    await checkClean(opened);
    await opened.page.close();
  } finally {
    await host.stop();
  }
}

// The scripted control API; `routes(page, program)` adds replies of the test's own.
async function withScripted(model, run, routes) {
  const host = await startHost();
  try {
    const opened = await openPage(browser.context, host.url, undefined, async (p) => {
      const program = await installScriptedProgram(p, model);
      if (routes) await routes(p, program);
      return program;
    });
    await run({ program: opened.page.program, ...opened });
    await checkClean(opened);
    await opened.page.close();
  } finally {
    await host.stop();
  }
}

describe("the corporate screen against the real program", () => {
  it("takes a VPN name typed key by key when Windows lists no VPN, and saves it", () => withHost(async ({ host, page }) => {
    const pane = await openTab(page, "corp");
    const name = pane.locator('[data-testid="corp-name"]');
    await name.click();
    await name.pressSequentially("Work VPN", { delay: 20 });
    assert.equal(await pane.locator('[data-testid="corp-profile"]').count(), 0);
    assert.equal(await name.inputValue(), "Work VPN");
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), "corp-name");
    await page.screenshot({ path: artifactPath("walk-vpn-name-ru.png") });
    await page.click('[data-lang="en"]');
    assert.equal(await name.inputValue(), "Work VPN");
    await page.screenshot({ path: artifactPath("walk-vpn-name-en.png") });

    await pane.locator('[data-testid="corp-save"]').click();
    await page.locator(NOTICE, { hasText: "Saved" }).waitFor({ timeout: 30000 });
    assert.equal((await apiCall(host.url, "/api/corp")).body.corp.vpn_name, "Work VPN");
  }));

  it("says once that no VPN is chosen, and gives the apply hint once", () => withHost(async ({ page }) => {
    const pane = await openTab(page, "corp");
    await pane.locator('[data-testid="corp-name"]').waitFor();
    assert.equal(occurrences(await pane.locator('[data-testid="corp-state"]').innerText(), "VPN не выбран"), 1);
    await openFold(pane, "fold-manual");
    const manual = await pane.locator('[data-testid="fold-manual"]').innerText();
    assert.equal(occurrences(manual, "нажмите «Применить маршруты»"), 1);
  }));
});

describe("the rules screen against the real program", () => {
  it("shows the program's text when the file dialog cannot open", () => withHost(async ({ page }) => {
    const pane = await openTab(page, "rules");
    await openFold(pane, "fold-apps");
    await pane.locator('[data-testid="browse"]').click();
    // The host has no window to open the dialog on.
    await page.locator(NOTICE, { hasText: "контекст недоступен" }).waitFor();
    assert.equal(await pane.locator('[data-testid="process-input"]').inputValue(), "");
  }));

  // A placeholder fits when its text, in the input's font, is no wider than
  // the input's content box.
  for (const lang of ["ru", "en"]) {
    it(`keeps the rule inputs wide enough for their placeholders at 900 px (${lang})`, () => withHost(async ({ page }) => {
      if (lang === "en") await page.click('[data-lang="en"]');
      const pane = await openTab(page, "rules");
      await openFold(pane, "fold-domains");
      await openFold(pane, "fold-apps");
      for (const testid of ["domain-input", "process-input"]) {
        const fit = await pane.locator(`[data-testid="${testid}"]`).evaluate((el) => {
          const style = getComputedStyle(el);
          const context = document.createElement("canvas").getContext("2d");
          context.font = style.font;
          const room = el.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
          return { room, text: context.measureText(el.placeholder).width, width: el.offsetWidth };
        });
        assert.ok(fit.text <= fit.room, `${testid}: a placeholder of ${fit.text} px in ${fit.room} px`);
        assert.ok(fit.width >= 240, `${testid}: ${fit.width} px wide`);
      }
      await pane.locator('[data-testid="fold-apps"]').screenshot({ path: artifactPath(`walk-rules-900-${lang}.png`) });
    }, { size: { width: 900, height: 760 } }));
  }
});

describe("the English page against the real program", () => {
  it("titles the rules' remove buttons and the update box in English", () => withHost(async ({ page }) => {
    await page.click('[data-lang="en"]');
    const rules = await openTab(page, "rules");
    await openFold(rules, "fold-domains");
    await openFold(rules, "fold-apps");
    await rules.locator('[data-testid="domain-rule"]').waitFor();
    await rules.locator('[data-testid="process-rule"]').waitFor();
    const titles = await rules.locator(".rule-row .icon-btn").evaluateAll((els) => els.map((e) => [e.title, e.ariaLabel]));
    assert.deepEqual(titles, [["Remove", "Remove"], ["Remove", "Remove"]]);

    const settings = await openTab(page, "set");
    await openFold(settings, "fold-about");
    await settings.locator('[data-testid="check-update"]').click();
    await settings.locator('[data-testid="update-box"]').waitFor({ timeout: 45000 });
    assert.equal(await settings.locator('[data-testid="update-title"]').innerText(), "Update available: 99.0.0");
    assert.equal(await settings.locator('[data-testid="install-label"]').innerText(), "Download and install");
    await settings.locator('[data-testid="update-box"]').screenshot({ path: artifactPath("walk-update-box-en.png") });
  }, {
    args: ["--update-offer", "99.0.0"],
    // Stored rules, as the program keeps them (saving them through the
    // control API rebuilds the core, which the simulation may not run).
    plant: (root) => {
      const dir = join(root, "ProgramData", "Velmora");
      mkdirSync(dir, { recursive: true });
      writeFileSync(join(dir, "custom_routes.json"), JSON.stringify([{ domain: "example.com", route: "home" }]));
      writeFileSync(join(dir, "process_routes.json"), JSON.stringify([{ process: "telegram.exe", route: "bypass" }]));
    },
  }));
});

describe("checking servers one by one", () => {
  it("keeps one notice, naming its server, when checks fail against the real program", () => withHost(async ({ page }) => {
    const pane = await openTab(page, "srv");
    const rows = pane.locator('[data-testid="srv-row"]');
    await rows.nth(2).waitFor();
    const labels = [];
    for (const i of [0, 1]) {
      const row = rows.nth(i);
      labels.push(await row.locator(".srv-label").innerText());
      await row.locator('[data-testid="probe"]').click();
      await row.locator(".probe-fail").waitFor({ timeout: 45000 });
    }
    // Every notice on the page (nothing else has happened on it).
    const notices = await page.locator(`${NOTICE}, [data-testid="probe-notice"]`)
      .evaluateAll((els) => els.map((e) => e.textContent));
    assert.equal(notices.length, 1, JSON.stringify(notices));
    assert.ok(notices[0].includes(labels[1]), notices[0]);
    const list = pane.locator(".card", { has: page.locator('[data-testid="srv-list"]') });
    await list.screenshot({ path: artifactPath("walk-probe-notice-ru.png") });
  }, { prepare: async (url) => apiCall(url, "/api/import", { text: links([36001, 36002, 36003]) }) }));

  it("leaves the rows in place when a check answers, and sorts them when asked", () => {
    // The program leaves `rtt_ms` out of a profile never measured.
    const servers = makeProfiles(4).map((p, i) => (i < 3 ? { ...p, rtt_ms: [300, 200, 100][i] } : p));
    return withScripted({ servers, active: 0 }, async ({ page }) => {
      const pane = await openTab(page, "srv");
      await pane.locator('[data-testid="show-all"]').click();
      const order = () => pane.locator('[data-testid="srv-row"]').evaluateAll((els) => els.map((e) => Number(e.dataset.index)));
      await pane.locator('[data-testid="srv-row"]').nth(3).waitFor();
      assert.deepEqual(await order(), [0, 2, 1, 3]);
      const last = pane.locator('[data-testid="srv-row"][data-index="3"]');
      // The list is read again after the check.
      const reread = page.waitForResponse("**/api/servers");
      await last.locator('[data-testid="probe"]').click();
      await last.locator(".probe-ok", { hasText: "5 ms" }).waitFor();
      await reread;
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 50))));
      assert.deepEqual(await order(), [0, 2, 1, 3]);
      await pane.locator('[data-testid="srv-sort"]').click();
      assert.deepEqual(await order(), [0, 3, 2, 1]);
      assert.equal(await pane.locator('[data-testid="srv-sort"]').count(), 0);
    }, async (page) => {
      await page.route("**/api/ping_real", (route) => route.fulfill({ json: { ok: true, ping: 5, exit_ip: "203.0.113.5" } }));
    });
  });
});

describe("the connection screen", () => {
  it("says that it disconnects while it switches off", () => {
    let release;
    const answered = new Promise((resolve) => {
      release = resolve;
    });
    return withScripted({
      servers: makeProfiles(1), active: 0, service: "active", settings: { ...SCRIPTED_SETTINGS, tun_mode: true },
    }, async ({ page, program }) => {
      const heading = page.locator('[data-testid="conn-heading"]');
      await heading.filter({ hasText: "Velmora подключён" }).waitFor();
      await page.locator('[data-testid="power"]').click();
      await page.locator('[data-testid="power"][disabled]').waitFor();
      assert.equal(await heading.innerText(), "Отключение…");
      assert.equal(await page.locator('[data-testid="power"]').getAttribute("title"), "Отключение…");
      await page.screenshot({ path: artifactPath("walk-switching-off-ru.png") });
      program.state.service = "inactive";
      program.state.settings = { ...program.state.settings, tun_mode: false };
      release();
      await heading.filter({ hasText: "Velmora отключён" }).waitFor();
    }, async (page) => {
      await page.route("**/api/toggle", async (route) => {
        await answered;
        await route.fulfill({ json: { ok: true, service: "inactive", sys_proxy: false } });
      });
    });
  });
});
