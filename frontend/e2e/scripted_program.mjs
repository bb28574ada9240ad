// A scripted control API for the browser tests of the screens whose endpoints
// the program does not serve yet: every /api/ request of the page is answered
// from a small in-memory model with the reply keys the endpoints give. Tests
// can hold back or drop single replies, and every request and reply body is
// recorded.

export const SCRIPTED_SETTINGS = {
  autostart_app: false, autoconnect_proxy: false, autosmart_pc: false, autoshare_devices: false,
  use_managed_list: true, block_ads: false, lan_share: false, tun_mode: false, share_mode: false, onboarding_done: true,
};

const COUNTRIES = [
  { cc: "ru", ru: "Россия", en: "Russia", flag: "🇷🇺" },
  { cc: "de", ru: "Германия", en: "Germany", flag: "🇩🇪" },
  { cc: "nl", ru: "Нидерланды", en: "Netherlands", flag: "🇳🇱" },
  { cc: "kz", ru: "Казахстан", en: "Kazakhstan", flag: "🇰🇿" },
];

function profile(n, extra = {}) {
  return {
    name: `Server ${n}`, display_name: "", address: `s${n}.example`, port: 443, protocol: "vless", sni: "", pbk: "",
    sid: "", fp: "", flow: "", type: "tcp", security: "none", cc: "de", ...extra,
  };
}

export function makeProfiles(count, extra = {}) {
  return Array.from({ length: count }, (_, i) => profile(i + 1, extra));
}

// model: the starting state (servers, active, corp, ...); see defaults below.
export async function installScriptedProgram(page, model = {}) {
  const state = {
    servers: [], active: -1, settings: { ...SCRIPTED_SETTINGS }, routing: { countries: ["ru"], private_direct: true },
    custom: [], processes: [], corp: { enabled: false, vpn_name: "", subnets: [], hosts: [] }, vpnList: ["Work VPN"],
    vpnStatus: "disconnected", failover: { enabled: false, failure_threshold: 3, cooldown_seconds: 300, probe_candidates: 3 },
    pool: [], npcap: true, pickExe: null, corpConnectReplies: [], onCorpRead: null, update: null, progress: [],
    ...model,
  };
  const log = [];
  // path -> "hold" (answer later through release) or "drop" (never answer).
  const held = new Map();
  const waiting = new Map();
  const stored = () => ({ ...state.corp, pass: undefined });
  const snapshot = (extra = {}) => ({
    corp: stored(), vpn_list: state.vpnList, vpn_status: state.corp.vpn_name ? state.vpnStatus : "unknown",
    task_ready: false, operation: state.operation || { id: 0, kind: "", phase: "idle", active: false }, ...extra,
  });

  const handlers = {
    status: () => ({
      service: state.service || "inactive", active: state.active, sys_proxy: false, tun: state.settings.tun_mode,
      share: state.settings.share_mode, share_active: state.settings.share_mode, share_state: state.settings.share_mode ? "active" : "inactive",
      share_pending: false, corp_connected: state.vpnStatus === "connected" && !!state.corp.vpn_name,
      process_routes_count: state.processes.length, active_rtt_ms: -1, active_probe_state: "unknown", settings: state.settings,
    }),
    servers: () => ({ servers: state.servers, active: state.active }),
    countries: () => ({ countries: COUNTRIES }),
    subscription: () => ({ sub: state.sub || {} }),
    traffic: () => ({ uplink: 0, downlink: 0, ready: false }),
    import: (body) => {
      const lines = String(body.text || "").split("\n").map((l) => l.trim()).filter(Boolean);
      let added = 0;
      let skipped = 0;
      for (const line of lines) {
        const [, host, port] = /@([^:/?#]+):(\d+)/.exec(line) || [];
        if (!host) continue;
        if (state.servers.some((s) => s.address === host && s.port === Number(port))) skipped += 1;
        else {
          state.servers.push(profile(state.servers.length + 1, { address: host, port: Number(port), name: `${host}:${port}` }));
          added += 1;
        }
      }
      return { added, skipped, errors: added ? [] : ["ни одной ссылки не распознано"] };
    },
    delete: (body) => {
      const index = body.indexes[0];
      state.servers.splice(index, 1);
      if (state.active >= state.servers.length) state.active = state.servers.length - 1;
      return { ok: true, removed: 1, active: state.active, remaining: state.servers.length };
    },
    use: (body) => {
      state.active = body.index;
      return { ok: true };
    },
    routing_simple: (body) => {
      if (body) {
        const list = body.opts.countries.filter((c) => c !== "ru");
        state.routing = { countries: ["ru", ...list], private_direct: true };
        return { ok: true, opts: state.routing, ...state.routing };
      }
      return state.routing;
    },
    custom_routes: (body) => {
      if (body) state.custom = body.routes;
      return body ? { ok: true, routes: state.custom } : { routes: state.custom };
    },
    process_routes: (body) => {
      if (body) state.processes = body.routes;
      return body ? { ok: true, routes: state.processes } : { routes: state.processes };
    },
    pick_exe: () => (state.pickExe ? { ok: true, path: "C:\\Program Files\\" + state.pickExe, name: state.pickExe } : { ok: false }),
    pc_tun: (body) => {
      state.settings = { ...state.settings, tun_mode: body.on };
      return { ok: true, running: body.on };
    },
    tun: (body) => {
      if (body.on && !state.npcap) return { ok: false, running: false, msg: "npcap_required" };
      state.settings = { ...state.settings, share_mode: body.on };
      return { ok: true, running: body.on };
    },
    npcap_install: () => {
      state.npcap = true;
      return { ok: true, msg: "Npcap установлен" };
    },
    share_info: () => ({ running: state.settings.share_mode, state: state.settings.share_mode ? "active" : "inactive", gateway_ip: "192.168.1.10", devices: [], forwarded: [] }),
    settings: (body) => {
      if (body) state.settings = { ...state.settings, ...body.settings };
      return body ? { ok: true } : { settings: state.settings };
    },
    onboarding_done: () => ({ ok: true }),
    corp: () => {
      if (state.onCorpRead) state.onCorpRead(state);
      return snapshot();
    },
    corp_save: (body) => {
      const { pass, ...rest } = body.corp;
      state.corp = rest;
      if (pass) state.corpPass = pass;
      return snapshot({ ok: true, routing_ok: true });
    },
    corp_connect: () => (state.corpConnectReplies.length ? state.corpConnectReplies.shift()(state, snapshot) : snapshot({ ok: true })),
    corp_disconnect: () => {
      state.vpnStatus = "disconnected";
      return snapshot({ ok: true, msg: "отключено" });
    },
    failover: (body) => {
      if (body) {
        state.failover = { ...state.failover, ...body.settings };
        state.pool = body.pool;
        return { ok: true, settings: state.failover, pool: state.pool, runtime: {} };
      }
      return { settings: state.failover, pool: state.pool, runtime: {} };
    },
    ping_real: () => ({ ok: false, msg: "сервер не ответил", ping: -1 }),
    app_info: () => ({ version: "0.3.0", site: "https://velmora.example" }),
    check_update: () => state.update || { available: false, latest: "0.3.0", current: "0.3.0", url: "", notes: "", mandatory: false },
    update_install: () => ({ ok: true }),
    update_progress: () => (state.progress.length > 1 ? state.progress.shift() : state.progress[0] || { active: false, percent: 0, phase: "", error: "" }),
  };

  await page.route("**/api/**", async (route) => {
    const request = route.request();
    const path = new URL(request.url()).pathname.replace(/^\/api\//, "");
    const body = request.method() === "POST" ? JSON.parse(request.postData() || "{}") : undefined;
    const entry = { path, body };
    log.push(entry);
    const how = held.get(path);
    if (how === "drop") {
      held.delete(path);
      entry.dropped = true;
      return; // never answered: the page's own time-out ends it
    }
    if (how === "hold") {
      held.delete(path);
      await new Promise((resolve) => waiting.set(path, resolve));
    }
    const handler = handlers[path];
    if (!handler) {
      await route.fulfill({ status: 404, body: "404 page not found" });
      return;
    }
    const reply = handler(body);
    entry.reply = reply;
    await route.fulfill({ json: reply });
  });

  return {
    state,
    log,
    // The next request to `path` is never answered.
    drop: (path) => held.set(path, "drop"),
    // The next request to `path` waits until release(path).
    hold: (path) => held.set(path, "hold"),
    release: (path) => {
      const resolve = waiting.get(path);
      waiting.delete(path);
      if (resolve) resolve();
    },
    requests: (path) => log.filter((e) => e.path === path),
  };
}
