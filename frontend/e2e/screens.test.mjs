// The servers, routing, rules, sharing, corporate and settings screens in
// Debian's chromium. Each scenario runs against a scripted control API (the
// page's requests answered in the browser from a small model with the
// endpoints' reply keys), and again against the real control API of the test
// host once the program serves the endpoints it needs; until then that run
// skips and says which endpoints it waits for.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import {
  NOTICE,
  apiCall,
  links,
  missingEndpoints,
  openFold,
  openPage,
  openTab,
  startBrowser,
  startHost,
  until,
} from "./harness.mjs";
import { SCRIPTED_SETTINGS, installScriptedProgram, makeProfiles } from "./scripted_program.mjs";

// --- scenarios, each given the page and a way to look at what was sent ------

async function importAndDelete(page, sent) {
  const pane = await openTab(page, "srv");
  await pane.locator('[data-testid="import-open"]').click();
  await pane.locator('[data-testid="import-text"]').fill(links([31001, 31002, 31003]));
  await pane.locator('[data-testid="import-btn"]').click();
  await page.locator(NOTICE, { hasText: "Добавлено: 3" }).waitFor();
  await pane.locator('[data-testid="srv-row"]').nth(2).waitFor();

  await pane.locator('[data-testid="import-open"]').click();
  await pane.locator('[data-testid="import-text"]').fill(links([31002, 31003, 31004, 31005, 31006]));
  await pane.locator('[data-testid="import-btn"]').click();
  const notice = page.locator(NOTICE, { hasText: "уже были" });
  await notice.waitFor();
  assert.equal(await notice.innerText(), "Добавлено: 3 · 2 уже были");
  await pane.locator('[data-testid="show-all"]').click();
  await pane.locator('[data-testid="srv-row"]').nth(5).waitFor();

  const rows = pane.locator('[data-testid="srv-row"]');
  const before = await rows.evaluateAll((els) => els.map((e) => e.querySelector(".srv-addr").textContent));
  const second = rows.filter({ hasText: ":31002" });
  const index = Number(await second.getAttribute("data-index"));
  await second.locator('[data-testid="delete"]').click();
  const dialog = page.locator(".modal");
  assert.match(await dialog.locator(".modal-title").innerText(), /^Удалить\?$/);
  await dialog.getByRole("button", { name: "Удалить" }).click();
  await page.locator(NOTICE, { hasText: "Удалено" }).waitFor();
  await pane.locator('[data-testid="srv-row"]', { hasText: ":31002" }).waitFor({ state: "detached" });
  const deleted = await sent("/api/delete");
  assert.deepEqual(deleted.map((r) => r.body), [{ indexes: [index] }]);
  // The rows after the deleted one moved up by one.
  const after = await rows.evaluateAll((els) => els.map((e) => [e.querySelector(".srv-addr").textContent, Number(e.dataset.index)]));
  assert.equal(after.length, before.length - 1);
  for (const [address, i] of after) {
    const port = Number(address.split(":").pop());
    assert.equal(i, port - 31001 - (port > 31002 ? 1 : 0), address);
  }
}

async function ruStays(page) {
  const pane = await openTab(page, "route");
  const pills = pane.locator('[data-testid="countries"] .pill[data-cc]');
  await pills.first().waitFor();
  assert.equal(await pane.locator('.pill[data-cc="ru"] [data-testid="country-remove"]').count(), 0);
  await pane.locator('[data-testid="country-add"]').click();
  await page.locator('[data-testid="country-item"][data-cc="de"]').click();
  await pane.locator('.pill[data-cc="de"]').waitFor();
  await page.locator('[data-testid="country-item"][data-cc="ru"]').click();
  await page.getByRole("button", { name: "OK" }).click();
  await pane.locator('.pill[data-cc="de"] [data-testid="country-remove"]').click();
  await pane.locator('.pill[data-cc="de"]').waitFor({ state: "detached" });
  await pane.locator('[data-testid="country-add"]:not([disabled])').waitFor();
  assert.deepEqual(await pills.evaluateAll((els) => els.map((e) => e.dataset.cc)), ["ru"]);
}

async function browseFills(page, sent, name) {
  const pane = await openTab(page, "rules");
  await openFold(pane, "fold-apps");
  await pane.locator('[data-testid="browse"]').click();
  await assertValue(pane.locator('[data-testid="process-input"]'), name);
  const picks = await sent("/api/pick_exe");
  assert.equal(picks.length, 1);
  // Chosen, not yet saved.
  assert.equal((await sent("/api/process_routes")).filter((r) => r.body).length, 0);
}

async function assertValue(locator, value) {
  await locator.page().waitForFunction(([el, v]) => el.value === v, [await locator.elementHandle(), value]);
}

// The reply to the Smart PC switch is lost; the switch keeps its spinner until
// the status reports `tun` true, and at most 12 s (on the page's clock).
// `statusLags`: the status reports the change only once `setTun` runs (the
// scripted program); the real program has made the change when the reply is
// lost, so its status may end the spinner at the next poll.
// Moves the page's clock on a second at a time: one jump over many seconds
// fires the time-outs of the status polls before their answers, which come
// through this process, could arrive (seen on two cores), and the page then
// takes the program for gone.
async function advance(page, ms) {
  for (let left = ms; left > 0; left -= 1000) await page.clock.runFor(Math.min(1000, left));
}

async function smartPcLostReply(page, dropNextReply, setTun, { statusLags = true } = {}) {
  const pane = await openTab(page, "rules");
  const row = pane.locator(".switch-row", { has: page.locator('[data-testid="switch-smart"]') });
  await page.locator('[data-testid="switch-smart"]:not([disabled])').waitFor();
  await dropNextReply("/api/pc_tun");
  await pane.locator('[data-testid="switch-smart"]').click();
  await row.locator(".spinner").waitFor();
  // The page gives a change 45 s; the lost reply ends as "no answer".
  await advance(page, 45_000);
  await page.locator(NOTICE, { hasText: "Проверяю фактическое состояние" }).waitFor();
  await advance(page, 5_000);
  if (statusLags) assert.equal(await row.locator(".spinner").count(), 1);
  await setTun(true);
  await advance(page, 5_100); // the next status poll reports tun
  await row.locator(".spinner").waitFor({ state: "detached" });
  assert.equal(await pane.locator('[data-testid="switch-smart"]').getAttribute("aria-checked"), "true");
}

async function sharingNeedsNpcap(page, sent, accept) {
  const pane = await openTab(page, "share");
  const dialogs = [];
  page.once("dialog", (dialog) => {
    dialogs.push(dialog.message());
    return accept ? dialog.accept() : dialog.dismiss();
  });
  await page.locator('[data-testid="switch-share"]:not([disabled])').waitFor();
  await pane.locator('[data-testid="switch-share"]').click();
  if (accept) {
    await page.locator(NOTICE, { hasText: "Раздача включена" }).waitFor();
    await page.waitForFunction(() => document.querySelector('[data-testid="switch-share"]').getAttribute("aria-checked") === "true");
  } else {
    await until(() => dialogs.length === 1, 10000, "the confirmation box");
    await page.locator('[data-testid="switch-share"][aria-checked="false"]:not([disabled])').waitFor();
  }
  assert.deepEqual(dialogs, ["Для раздачи на устройства нужен драйвер захвата пакетов Npcap. Установить сейчас? (займёт несколько секунд)"]);
  assert.equal((await sent("/api/npcap_install")).length, accept ? 1 : 0);
  assert.deepEqual((await sent("/api/tun")).map((r) => r.body), accept ? [{ on: true }, { on: true }] : [{ on: true }]);
}

async function failoverPool(page, sent) {
  const pane = await openTab(page, "set");
  await pane.locator('[data-testid="switch-failover"]:not([disabled])').waitFor();
  // The screen's first failover read has answered (the pool of one profile,
  // with the profile list): the switch works before it, on an empty pool.
  await pane.locator('[data-testid="pool-size"]', { hasText: "Выбрано: 1" }).waitFor();
  await pane.locator('[data-testid="switch-failover"]').click();
  const dialog = page.locator('[data-testid="pool-dialog"]');
  await dialog.waitFor();
  assert.equal((await sent("/api/failover")).filter((r) => r.body).length, 0);
  const items = dialog.locator('[data-testid="pool-item"]');
  const count = await items.count();
  // The one pool profile is ticked already; each further click adds one.
  for (let i = 1; i < count; i++) await items.nth(i).click();
  assert.equal(await dialog.locator('[data-testid="pool-count"]').innerText(), "Выбрано: 12 / 12");
  assert.equal(await dialog.locator(".pool-item.on").count(), 12);
  assert.equal(await items.nth(12).evaluate((el) => el.classList.contains("on")), false);
  await page.locator(".modal").getByRole("button", { name: "Сохранить" }).click();
  await dialog.waitFor({ state: "detached" });
  const saves = (await sent("/api/failover")).filter((r) => r.body);
  assert.equal(saves.length, 1);
  assert.equal(saves[0].body.settings.enabled, true);
  assert.deepEqual(saves[0].body.pool, [...Array(12).keys()]);
  await page.locator('[data-testid="switch-failover"][aria-checked="true"]').waitFor();
}

// --- against the scripted program ---------------------------------------------

describe("screens against a scripted program", () => {
  let host;
  let browser;

  before(async () => {
    host = await startHost();
    browser = await startBrowser();
  });

  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  async function scripted(model, options = {}) {
    const { page, problems } = await openPage(browser.context, host.url, undefined, async (p) => {
      if (options.clock) await p.clock.install();
      return installScriptedProgram(p, model);
    });
    return { page, problems, program: page.program };
  }

  function sentFrom(program) {
    return async (path) => program.requests(path.replace(/^\/api\//, ""));
  }

  async function finish({ page, problems }) {
    assert.deepEqual(problems.pageErrors, []);
    assert.deepEqual(problems.console, []);
    assert.deepEqual(await page.evaluate(() => window.__cspViolations), []);
    await page.close();
  }

  it("imports 3 new and 2 known links with one notice each, and deletes through the dialog", async () => {
    const s = await scripted({});
    await importAndDelete(s.page, sentFrom(s.program));
    await finish(s);
  });

  it("refuses an import the program could not read whole, and sends nothing", async () => {
    const s = await scripted({});
    const pane = await openTab(s.page, "srv");
    await pane.locator('[data-testid="import-open"]').click();
    await pane.locator('[data-testid="import-text"]').evaluate((el, size) => {
      const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set;
      setter.call(el, "v".repeat(size));
      el.dispatchEvent(new Event("input", { bubbles: true }));
    }, 2 * 1024 * 1024);
    await pane.locator('[data-testid="import-btn"]').click();
    await s.page.locator(NOTICE, { hasText: "слишком большой" }).waitFor();
    assert.equal(s.program.requests("import").length, 0);
    await finish(s);
  });

  it("keeps \"ru\" among the direct countries", async () => {
    const s = await scripted({});
    await ruStays(s.page);
    await finish(s);
  });

  it("fills the process input from the file dialog", async () => {
    const s = await scripted({ pickExe: "telegram.exe" });
    await browseFills(s.page, sentFrom(s.program), "telegram.exe");
    await finish(s);
  });

  it("keeps the Smart PC spinner after a lost reply until the status reports it", async () => {
    const s = await scripted({ servers: makeProfiles(1), active: 0 }, { clock: true });
    await smartPcLostReply(s.page, async (path) => s.program.drop(path.replace(/^\/api\//, "")), async (on) => {
      s.program.state.settings.tun_mode = on;
    });
    await finish(s);
  });

  it("asks for Npcap, installs it and switches sharing on", async () => {
    const s = await scripted({ servers: makeProfiles(1), active: 0, npcap: false });
    await sharingNeedsNpcap(s.page, sentFrom(s.program), true);
    await finish(s);
  });

  it("installs nothing when Npcap is declined", async () => {
    const s = await scripted({ servers: makeProfiles(1), active: 0, npcap: false });
    await sharingNeedsNpcap(s.page, sentFrom(s.program), false);
    await finish(s);
  });

  it("opens the pool dialog when failover is enabled with one profile, and refuses a 13th entry", async () => {
    const s = await scripted({ servers: makeProfiles(14), active: 0, pool: [0] });
    await failoverPool(s.page, sentFrom(s.program));
    await finish(s);
  });

  it("connects the corporate VPN through reconcile, keeps the typed login and never echoes the password", async () => {
    const password = "Pa55-word'xyz";
    const s = await scripted({
      corp: { enabled: true, vpn_name: "Work VPN", user: "ivan", subnets: ["10.0.0.0/8"], hosts: [] },
      // The dial fails with a text that often resolves itself; the VPN comes
      // up at the second read after it.
      corpConnectReplies: [
        (state, snapshot) => {
          let reads = 0;
          state.onCorpRead = (st) => {
            reads += 1;
            state.reconcileReads = reads;
            if (reads === 2) st.vpnStatus = "connected";
          };
          return snapshot({ ok: false, reconcile: true, msg: "ошибка 720", vpn_status: "disconnected" });
        },
      ],
    });
    const { page, program } = s;
    const pane = await openTab(page, "corp");
    await pane.locator('[data-testid="corp-state"][data-status="disconnected"]').waitFor();
    await pane.locator('[data-testid="corp-user"]').fill("petrov");
    await pane.locator('[data-testid="corp-pass"]').fill(password);
    // Two 4 s polls while the login is typed: the typed text stays.
    const reads = program.requests("corp").length;
    await until(() => program.requests("corp").length >= reads + 2, 15000, "two corporate polls");
    assert.equal(await pane.locator('[data-testid="corp-user"]').inputValue(), "petrov");

    await pane.locator('[data-testid="corp-connect"]').click();
    await page.locator(NOTICE, { hasText: "Корпоративная сеть подключена" }).waitFor({ timeout: 20000 });
    await pane.locator('[data-testid="corp-state"][data-status="connected"]').waitFor();
    assert.ok(program.state.reconcileReads >= 2);
    const saves = program.requests("corp_save");
    assert.equal(saves[0].body.corp.user, "petrov");
    assert.equal(saves[0].body.corp.pass, password);
    assert.equal(program.state.corpPass, password);
    assert.equal(await pane.locator('[data-testid="corp-pass"]').inputValue(), "");
    for (const entry of program.log) {
      assert.ok(!JSON.stringify(entry.reply ?? {}).includes(password), entry.path);
    }
    await finish(s);
  });

  it("shows a concurrent corporate action as busy", async () => {
    const s = await scripted({
      corp: { enabled: true, vpn_name: "Work VPN", user: "ivan", subnets: [], hosts: [] },
      // Another corporate action runs; it ends with the VPN still down, a
      // settled state other than the wanted one.
      corpConnectReplies: [
        (state, snapshot) => {
          state.onCorpRead = (st) => {
            st.operation = { id: 7, kind: "apply", phase: "ready", active: false };
          };
          return snapshot({ ok: false, code: "busy", msg: "Предыдущее действие с корпоративным VPN ещё выполняется",
            vpn_status: "disconnected", operation: { id: 7, kind: "apply", phase: "applying_routes", active: true } });
        },
      ],
    });
    const { page, program } = s;
    const pane = await openTab(page, "corp");
    await pane.locator('[data-testid="corp-state"][data-status="disconnected"]').waitFor();
    await pane.locator('[data-testid="corp-connect"]').click();
    await page.locator(NOTICE, { hasText: "Предыдущее действие с корпоративным VPN ещё выполняется" }).waitFor({ timeout: 20000 });
    await finish(s);
  });

  it("keeps the language switch usable over the introduction, and refuses a paste the program could not read", async () => {
    const s = await scripted({ settings: { ...SCRIPTED_SETTINGS, onboarding_done: false } });
    const intro = s.page.locator('[data-testid="onboarding"]');
    await intro.waitFor();
    await s.page.click('[data-lang="en"]');
    assert.equal(await intro.locator("h2").innerText(), "Three paths for traffic");
    await intro.getByRole("button", { name: "Next" }).click();
    await s.page.locator('[data-testid="ob-import"]').evaluate((el, size) => {
      const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set;
      setter.call(el, "v".repeat(size));
      el.dispatchEvent(new Event("input", { bubbles: true }));
    }, 2 * 1024 * 1024);
    await s.page.click('[data-testid="ob-import-btn"]');
    await s.page.locator('[data-testid="ob-error"]', { hasText: "too large" }).waitFor();
    assert.equal(s.program.requests("import").length, 0);
    await s.page.click('[data-lang="ru"]');
    assert.equal(await intro.locator("h2").innerText(), "Добавить серверы");
    await finish(s);
  });

  it("shows the note that sharing and Smart PC work together in green", async () => {
    const s = await scripted({ servers: makeProfiles(1), active: 0, settings: { ...SCRIPTED_SETTINGS, share_mode: true, tun_mode: true } });
    const pane = await openTab(s.page, "share");
    const note = pane.locator(".note", { hasText: "«Умный ПК» работают вместе" });
    await note.waitFor();
    assert.equal(await note.evaluate((el) => getComputedStyle(el).color), "rgb(52, 211, 153)"); // #34d399
    await finish(s);
  });

  it("keeps a stored VPN name selectable when Windows lists none, and what is typed into the reconnect fields", async () => {
    const s = await scripted({
      vpnList: [],
      corp: { enabled: true, vpn_name: "Work VPN", user: "ivan", subnets: [], hosts: [], reconnect_mode: "transition",
        reconnect_attempts: 3, reconnect_delay_seconds: 3 },
    });
    const pane = await openTab(s.page, "corp");
    const profile = pane.locator('[data-testid="corp-profile"]');
    await profile.waitFor();
    assert.equal(await profile.inputValue(), "Work VPN");
    assert.equal(await pane.locator('[data-testid="corp-name"]').count(), 0);

    // Key by key, as a person types: the last digit deleted, then `typed`.
    const retype = async (field, typed, erase = true) => {
      await field.click();
      await field.press("End");
      if (erase) await field.press("Backspace");
      await field.pressSequentially(typed);
    };
    const attempts = pane.locator('[data-testid="corp-reconnect-attempts"]');
    await retype(attempts, "5");
    assert.equal(await attempts.inputValue(), "5");
    const delay = pane.locator('[data-testid="corp-reconnect-delay"]');
    await retype(delay, "30");
    assert.equal(await delay.inputValue(), "30");
    await retype(attempts, "0", false);
    await pane.locator('[data-testid="corp-reconnect-mode"]').focus(); // the field is left: clamped
    assert.equal(await attempts.inputValue(), "10");
    await pane.locator('[data-testid="corp-reconnect-save"]').click();
    await s.page.locator(NOTICE, { hasText: "Сохранено" }).waitFor();
    const saved = s.program.requests("corp_save").at(-1).body.corp;
    assert.equal(saved.reconnect_attempts, 10);
    assert.equal(saved.reconnect_delay_seconds, 30);
    await finish(s);
  });

  it("names the VPN input when Windows lists no profile and none is stored", async () => {
    const s = await scripted({ vpnList: [] });
    const pane = await openTab(s.page, "corp");
    const name = pane.locator('[data-testid="corp-name"]');
    await name.waitFor();
    assert.equal(await name.getAttribute("aria-label"), "VPN-подключение");
    assert.equal(await name.getAttribute("placeholder"), "Имя VPN-профиля, как в параметрах Windows");
    await finish(s);
  });

  it("takes an update through check, install and 42 % to done", async () => {
    const s = await scripted({
      update: { available: true, latest: "0.4.0", current: "0.3.0", url: "https://127.0.0.1/u.exe", notes: "Исправления", mandatory: false },
      progress: [
        { active: true, percent: 10, phase: "downloading", error: "" },
        { active: true, percent: 42, phase: "downloading", error: "" },
      ],
    });
    const { page, program } = s;
    const pane = await openTab(page, "set");
    await openFold(pane, "fold-about");
    await pane.locator('[data-testid="check-update"]').click();
    await page.locator(NOTICE, { hasText: "Найдена версия 0.4.0" }).waitFor();
    await pane.locator('[data-testid="install"]').click();
    const label = pane.locator('[data-testid="install-label"]');
    // The program reports 42 % until the test lets the install go on.
    await page.waitForFunction(() => document.querySelector('[data-testid="install-label"]').textContent === "Загрузка… 42%");
    assert.equal(await pane.locator('[data-testid="install-fill"]').evaluate((el) => el.style.width), "42%");
    program.state.progress.push(
      { active: true, percent: 100, phase: "launching", error: "" },
      { active: false, percent: 100, phase: "done", error: "" },
    );
    await page.waitForFunction(() => document.querySelector('[data-testid="install-label"]').textContent === "Готово, перезапуск…");
    assert.equal(await label.innerText(), "Готово, перезапуск…");
    assert.equal(program.requests("update_install").length, 1);
    await finish(s);
  });
});

// --- against the real control API ---------------------------------------------

// What the page sent to `path`, from the browser's own record of its requests.
function recordRequests(page) {
  const sent = [];
  page.on("request", (request) => {
    const url = new URL(request.url());
    if (!url.pathname.startsWith("/api/")) return;
    sent.push({ path: url.pathname, body: request.method() === "POST" ? JSON.parse(request.postData() || "{}") : undefined });
  });
  return async (path) => sent.filter((r) => r.path === path);
}

// Every /api/ reply body of a page, for the checks that a secret never leaves
// the program.
function recordReplies(page) {
  const bodies = [];
  page.on("response", async (response) => {
    const path = new URL(response.url()).pathname;
    if (!path.startsWith("/api/")) return;
    try {
      bodies.push({ path, body: await response.text() });
    } catch {
      // A reply the page abandoned has no body to read.
    }
  });
  return bodies;
}

async function realScenario(endpoints, body) {
  const missing = await missingEndpoints(endpoints);
  return { skip: missing.length ? `waits for the control API endpoints ${missing.join(", ")}` : false, body };
}

// The file that holds the corporate scenario's dial open (set by its prepare step).
let dialHold = "";

// A simulated network with one VPN profile (`name`, "Work VPN" unless given)
// that accepts `user`/`password` and answers its dial after `delayMs`, and not
// before `holdFile` is gone when one is given; `connected`: it is dialled
// already, on an interface of its own.
function plantVpnProfile(simRoot, { name = "Work VPN", user, password, delayMs, holdFile, connected = false }) {
  const dir = join(simRoot, "sim-state");
  mkdirSync(dir, { recursive: true });
  const network = {
    profiles: [{
      name, all_users: false, server: "vpn.corp.example", split_tunneling: false, routes: [],
      device: "WAN Miniport (IKEv2)", address: "10.255.0.2", prefix_length: 32, interface_metric: 26,
      user, password, dial_delay_ms: delayMs, ...(holdFile ? { dial_hold_file: holdFile } : {}),
    }],
    connections: connected
      ? [{ profile: name, handle: 1, interface_index: 40, up: true, bytes_sent: 0, bytes_received: 0 }]
      : [],
    interfaces: [
      ...(connected ? [{ index: 40, luid: 23 * 2 ** 48 + 40, alias: name, description: "WAN Miniport (IKEv2)",
        hardware: false, up: true, ipv4: "10.255.0.2", prefix_length: 32, metric: 26 }] : []),
      { index: 1, luid: 24 * 2 ** 48 + 1, alias: "Loopback Pseudo-Interface 1", description: "Software Loopback Interface 1",
        hardware: false, up: true, ipv4: "127.0.0.1", prefix_length: 8, metric: 75 },
      { index: 12, luid: 6 * 2 ** 48 + 12, alias: "Ethernet", description: "Intel(R) Ethernet Connection I219-V",
        hardware: true, up: true, ipv4: "192.168.1.20", prefix_length: 24, metric: 25 },
    ],
    routes: [
      { destination_prefix: "0.0.0.0/0", next_hop: "192.168.1.1", interface_index: 12, route_metric: 0 },
      { destination_prefix: "192.168.1.0/24", next_hop: "0.0.0.0", interface_index: 12, route_metric: 256 },
      { destination_prefix: "127.0.0.0/8", next_hop: "0.0.0.0", interface_index: 1, route_metric: 256 },
    ],
    names: {}, route_faults: [], script_overrides: [], next_handle: connected ? 2 : 1,
  };
  writeFileSync(join(dir, "corp-network.json"), JSON.stringify(network, null, 2));
}

describe("screens against the real program", async () => {
  let browser;
  before(async () => {
    browser = await startBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  // One host (its own sim root) per scenario; `setup` holds startHost's
  // `prepare` and `args`.
  async function withHost(t, setup, run) {
    const host = await startHost(setup);
    try {
      // Past the first-run introduction, which would cover every control.
      await apiCall(host.url, "/api/onboarding_done", {});
      const { page, problems } = await openPage(browser.context, host.url);
      await run({ host, page, problems });
      assert.deepEqual(problems.pageErrors, []);
      assert.deepEqual(problems.console, []);
      assert.deepEqual(await page.evaluate(() => window.__cspViolations), []);
      await page.close();
    } finally {
      await host.stop();
    }
  }

  const scenarios = [
    ["imports 3 new and 2 known links with one notice each, and deletes through the dialog", await realScenario(
      [["/api/status"], ["/api/servers"], ["/api/subscription"], ["/api/import", { text: "" }], ["/api/delete", { indexes: [] }],
       ["/api/onboarding_done", {}]],
      (t) => withHost(t, {}, async ({ host, page }) => {
        await apiCall(host.url, "/api/onboarding_done", {});
        await page.reload();
        await importAndDelete(page, recordRequests(page));
      }))],
    ["keeps \"ru\" among the direct countries", await realScenario(
      [["/api/countries"], ["/api/routing_simple"]],
      (t) => withHost(t, {}, async ({ page }) => ruStays(page)))],
    ["opens the pool dialog when failover is enabled with one profile, and refuses a 13th entry", await realScenario(
      [["/api/servers"], ["/api/import", { text: "" }], ["/api/failover"], ["/api/switch_pool"]],
      (t) => withHost(t, {}, async ({ host, page }) => {
        const ports = Array.from({ length: 14 }, (_, i) => 32001 + i);
        assert.equal((await apiCall(host.url, "/api/import", { text: links(ports) })).body.added, 14);
        assert.equal((await apiCall(host.url, "/api/switch_pool", { pool: [0] })).body.ok, true);
        await page.reload();
        await failoverPool(page, recordRequests(page));
      }))],
    ["keeps the Smart PC spinner after a lost reply until the status reports it", await realScenario(
      [["/api/status"], ["/api/import", { text: "" }], ["/api/use", { index: -1 }], ["/api/pc_tun"], ["/api/process_routes"],
       ["/api/custom_routes"]],
      (t) => withHost(t, {}, async ({ host, page }) => {
        await apiCall(host.url, "/api/import", { text: links([33001]) });
        // An import chooses no server; Smart PC needs an active one.
        await apiCall(host.url, "/api/use", { index: 0 });
        await page.clock.install();
        await page.reload();
        // The reply reaches the program but never the page.
        let drop = false;
        await page.route("**/api/pc_tun", async (route) => {
          if (!drop) return route.continue();
          drop = false;
          await route.fetch();
        });
        await smartPcLostReply(page, async () => {
          drop = true;
        }, async () => {}, { statusLags: false });
        await apiCall(host.url, "/api/pc_tun", { on: false });
      }))],
    ["connects the corporate VPN, answers a concurrent action busy, keeps the login and never echoes the password",
      await realScenario(
        [["/api/corp"], ["/api/corp_save", {}], ["/api/corp_connect", {}], ["/api/corp_apply", {}], ["/api/corp_disconnect", {}]],
        (t) => withHost(t, { prepare: (root) => {
          // The dial stays open until the concurrent action has been answered.
          dialHold = join(root, "dial-hold");
          writeFileSync(dialHold, "");
          plantVpnProfile(root, { user: "petrov", password: "Pa55-word'xyz", delayMs: 500, holdFile: dialHold });
        } },
          async ({ host, page }) => {
            const password = "Pa55-word'xyz";
            const replies = recordReplies(page);
            const seen = (await apiCall(host.url, "/api/corp")).body;
            if (!Array.isArray(seen.vpn_list) || !seen.vpn_list.includes("Work VPN")) {
              t.skip("the simulated network shows no VPN profile to the program");
              return;
            }
            await page.reload();
            const pane = await openTab(page, "corp");
            await pane.locator('[data-testid="corp-profile"]').selectOption("Work VPN");
            await page.locator(NOTICE, { hasText: "Сохранено" }).waitFor({ timeout: 30000 });
            await pane.locator('[data-testid="corp-user"]').fill("petrov");
            await pane.locator('[data-testid="corp-pass"]').fill(password);
            const reads = () => replies.filter((r) => r.path === "/api/corp").length;
            const before = reads();
            await until(() => reads() >= before + 2, 15000, "two corporate polls");
            assert.equal(await pane.locator('[data-testid="corp-user"]').inputValue(), "petrov");
            await pane.locator('[data-testid="corp-connect"]').click();
            // The page saves first (an operation of its own), then connects: only
            // the connect holds the slot through the dial.
            await until(async () => {
              const operation = (await apiCall(host.url, "/api/corp")).body.operation;
              return operation?.kind === "connect" && operation?.active === true;
            }, 10000, "the connect to run");
            const busy = await apiCall(host.url, "/api/corp_apply", {});
            rmSync(dialHold, { force: true });
            assert.equal(busy.body.code, "busy", JSON.stringify({ ...busy.body, corp: undefined }));
            await page.locator(NOTICE, { hasText: "Корпоративная сеть подключена" }).waitFor({ timeout: 120000 });
            await pane.locator('[data-testid="corp-state"][data-status="connected"]').waitFor();
            for (const reply of replies) assert.ok(!reply.body.includes(password), reply.path);
            assert.ok(!JSON.stringify(busy.body).includes(password));
            await apiCall(host.url, "/api/corp_disconnect", {});
          }))],
    ["names the connected corporate VPN on the connection screen, as the program reports it", await realScenario(
      [["/api/status"], ["/api/corp"], ["/api/corp_save", {}]],
      (t) => withHost(t, { prepare: (root) => plantVpnProfile(root, { name: "Офис", user: "", password: "", delayMs: 0, connected: true }) },
        async ({ host, page }) => {
          const saved = await apiCall(host.url, "/api/corp_save", { corp: { enabled: true, vpn_name: "Офис" } });
          assert.equal(saved.body.ok, true, JSON.stringify(saved.body));
          assert.equal((await apiCall(host.url, "/api/status")).body.corp_connected, true);
          await page.reload();
          const lane = page.locator('[data-lane="corp"]:not(.dim) .lane-value');
          await lane.waitFor({ timeout: 15000 });
          assert.equal(await lane.innerText(), "Офис");
        }))],
    ["fills the process input from the file dialog", await realScenario(
      [["/api/pick_exe", {}], ["/api/process_routes"], ["/api/custom_routes"]],
      // The host's open-file dialog answers this path at once.
      (t) => withHost(t, { args: ["--pick-exe", "C:\\Users\\ivan\\AppData\\Roaming\\Telegram Desktop\\Telegram.exe"] },
        async ({ page }) => browseFills(page, recordRequests(page), "Telegram.exe")))],
    ["says why an update check failed instead of calling the version the latest", await realScenario(
      [["/api/check_update", {}]],
      // The host is given no update server.
      (t) => withHost(t, {}, async ({ page }) => {
        const pane = await openTab(page, "set");
        await openFold(pane, "fold-about");
        await pane.locator('[data-testid="check-update"]').click();
        await page.locator(NOTICE, { hasText: "не удалось проверить обновления: " }).waitFor({ timeout: 45000 });
        const line = pane.locator('[data-testid="update-line"]');
        assert.match(await line.innerText(), /^не удалось проверить обновления: /);
        assert.equal(await line.getAttribute("class"), "tone-red");
      }))],
    ["takes a signed loopback update through check, install and 42 % to done, and quits", await realScenario(
      [["/api/app_info"], ["/api/check_update", {}], ["/api/update_progress", {}]],
      // The host's update server offers 99.0.0 and holds the download at 42 %
      // until it is told to go on; the hand-off and the quit are recorded.
      (t) => withHost(t, { args: ["--update-offer", "99.0.0"] }, async ({ host, page }) => {
        const sent = recordRequests(page);
        const pane = await openTab(page, "set");
        await openFold(pane, "fold-about");
        await pane.locator('[data-testid="check-update"]').click();
        await page.locator(NOTICE, { hasText: "Найдена версия 99.0.0" }).waitFor({ timeout: 45000 });
        await pane.locator('[data-testid="install"]').click();
        await page.waitForFunction(() => document.querySelector('[data-testid="install-label"]').textContent === "Загрузка… 42%",
          null, { timeout: 60000 });
        assert.equal(await pane.locator('[data-testid="install-fill"]').evaluate((el) => el.style.width), "42%");
        assert.deepEqual(host.events(), []);
        host.send("release-download");
        await page.waitForFunction(() => document.querySelector('[data-testid="install-label"]').textContent === "Готово, перезапуск…",
          null, { timeout: 60000 });
        await until(() => host.events().includes("quit"), 30000, "the quit hook");
        assert.deepEqual(host.events(), ["update-helper", "quit"]);
        assert.equal((await sent("/api/update_install")).length, 1);
      }))],
  ];

  for (const [accept, port] of [[true, 34001], [false, 35001]]) {
    const name = accept ? "asks for Npcap, installs it and switches sharing on" : "installs nothing when Npcap is declined";
    scenarios.push([name, await realScenario(
      [["/api/toggle", { on: false }], ["/api/tun"], ["/api/npcap_install"], ["/api/share_info"]],
      // Sharing needs a home network; the test's own network has none.
      (t) => withHost(t, { args: ["--lan", "192.168.1.20/24"] }, async ({ host, page }) => {
        await apiCall(host.url, "/api/import", { text: links([port]) });
        const on = await apiCall(host.url, "/api/toggle", { on: true });
        if (on.body.ok !== true) {
          t.skip(`the connection does not start in the simulation: ${on.body.msg}`);
          return;
        }
        await page.reload();
        await sharingNeedsNpcap(page, recordRequests(page), accept);
        // The program's share information reaches the screen.
        if (accept) await page.locator('[data-pane="share"] [data-testid="lan-ip"]', { hasText: "192.168.1.20" }).waitFor();
        await apiCall(host.url, "/api/tun", { on: false });
        await apiCall(host.url, "/api/toggle", { on: false });
      }))]);
  }

  for (const [name, scenario] of scenarios) {
    it(name, { skip: scenario.skip, timeout: 180000 }, (t) => scenario.body(t));
  }
});
