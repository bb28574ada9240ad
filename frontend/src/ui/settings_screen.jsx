import { React } from "./react.js";
import { Ic } from "./icons.jsx";
import { Flag, Fold, Heading, Modal, Spinner, SwitchRow } from "./common.jsx";
import { api } from "./transport_instance.js";
import { fill } from "../lib/i18n.js";
import { serverLabel } from "../lib/labels.js";
import {
  CANDIDATE_CHOICES, COOLDOWN_CHOICES, FAILOVER_DEFAULTS, FAILOVER_READ_INTERVAL, POOL_MAX, THRESHOLD_CHOICES,
  failoverLastNote, failoverStateLabel, installLabel, runInstall, saveFailover, saveSwitch, togglePoolEntry,
  updateCheckView,
} from "../lib/settings.js";
import { isObject, isTransportError } from "../lib/transport.js";

const { useState, useEffect, useRef } = React;

const DEFAULT_SETTINGS = { autostart_app: false, autoconnect_proxy: false, autosmart_pc: false, autoshare_devices: false, use_managed_list: true };
const SWITCHES = [
  { key: "autostart_app", row: "app", title: "set_autostart", sub: "set_autostart_d" },
  { key: "autoconnect_proxy", row: "proxy", title: "set_auto_proxy", sub: "set_auto_proxy_d" },
  { key: "autosmart_pc", row: "smart", title: "set_auto_smart", sub: "set_auto_smart_d" },
  { key: "autoshare_devices", row: "share", title: "set_auto_share", sub: "set_auto_share_d" },
];

function PoolDialog({ t, servers, draft, setDraft, saving, onSave, onCancel }) {
  const [search, setSearch] = useState("");
  const needle = search.trim().toLowerCase();
  const rows = servers.map((p, i) => ({ p, i })).filter(({ p }) =>
    needle === "" || serverLabel(p).toLowerCase().includes(needle) || String(p.address || "").toLowerCase().includes(needle));
  return (
    <Modal wide title={t.fail_modal_title} sub={t.fail_modal_sub} onClose={() => !saving && onCancel()}
      onOk={() => !saving && onSave()} okLabel={saving ? "…" : t.fail_save} content={
        <div className="pool" data-testid="pool-dialog">
          <input className="input" placeholder={t.fail_search} value={search} onChange={(e) => setSearch(e.target.value)} />
          <div className="hint" data-testid="pool-count">{fill(t.fail_pool_count, { n: draft.length })} / {POOL_MAX}</div>
          <div className="pool-list">
            {rows.map(({ p, i }) => (
              <button key={i} type="button" className={"pool-item" + (draft.includes(i) ? " on" : "")}
                onClick={() => setDraft(togglePoolEntry(draft, i))} data-testid="pool-item" data-index={i}>
                <Flag cc={p.cc} />
                <span className="pool-label">{serverLabel(p)}</span>
                <span className="mono sub">{Number.isInteger(p.rtt_ms) ? `${p.rtt_ms} ms` : "—"}</span>
                <span className="check">{draft.includes(i) ? "✓" : ""}</span>
              </button>
            ))}
          </div>
        </div>
      } />
  );
}

export function SettingsScreen({ t, status, push, beginTransition, onReplayIntro }) {
  const [settings, setSettings] = useState(isObject(status.settings) ? status.settings : DEFAULT_SETTINGS);
  const [savingRow, setSavingRow] = useState("");
  const [failover, setFailover] = useState(FAILOVER_DEFAULTS);
  const [pool, setPool] = useState([]);
  const [runtime, setRuntime] = useState({});
  const [servers, setServers] = useState([]);
  const [failSaving, setFailSaving] = useState(false);
  const [dialog, setDialog] = useState(null); // { draft, enable }
  const [version, setVersion] = useState("…");
  const [check, setCheck] = useState(null);
  const [checking, setChecking] = useState(false);
  const [install, setInstall] = useState(null);
  const [secOpen, setSecOpen] = useState(false);
  const [aboutOpen, setAboutOpen] = useState(false);
  const [advOpen, setAdvOpen] = useState(false);
  const saveLock = useRef(false);
  const failLock = useRef(false);
  const installing = useRef(null);
  const live = useRef({});
  live.current = { t, settings, failover, pool, servers };

  async function readFailover() {
    const [fo, list] = await Promise.all([api("/api/failover"), api("/api/servers")]);
    if (isObject(fo)) {
      if (isObject(fo.settings)) setFailover(fo.settings);
      if (Array.isArray(fo.pool)) setPool(fo.pool);
      if (isObject(fo.runtime)) setRuntime(fo.runtime);
    }
    if (isObject(list) && Array.isArray(list.servers)) setServers(list.servers);
  }

  useEffect(() => {
    api("/api/app_info").then((reply) => {
      if (isObject(reply) && typeof reply.version === "string") setVersion(reply.version);
    });
    readFailover();
    const timer = setInterval(readFailover, FAILOVER_READ_INTERVAL);
    return () => {
      clearInterval(timer);
      if (installing.current) installing.current();
    };
  }, []);

  useEffect(() => {
    if (!saveLock.current && isObject(status.settings)) setSettings(status.settings);
  }, [status.settings]);

  async function flip(key, row) {
    if (saveLock.current) return;
    saveLock.current = true;
    try {
      await saveSwitch(key, {
        api, beginNetworkAction: beginTransition, push, t, shown: live.current.settings, show: setSettings,
        setBusy: (b) => setSavingRow(b ? row : ""),
      });
    } finally {
      saveLock.current = false;
    }
  }

  // Saves the failover settings and pool; true when the program took them.
  async function saveFo(next, nextPool, quiet = false) {
    if (failLock.current) return false;
    failLock.current = true;
    setFailSaving(true);
    try {
      const result = await saveFailover(next, nextPool, { api, push, t: live.current.t, count: live.current.servers.length, quiet });
      if (!result.sent) {
        setDialog({ draft: result.needPool, enable: next.enabled === true });
        return false;
      }
      if (result.ok) {
        setFailover(result.settings);
        setPool(result.pool);
        setRuntime(result.runtime);
      }
      return result.ok;
    } finally {
      failLock.current = false;
      setFailSaving(false);
    }
  }

  function toggleFailover() {
    const { failover: fo, pool: current } = live.current;
    if (fo.enabled !== true && current.length < 2) {
      setDialog({ draft: current.slice(), enable: true });
      return;
    }
    saveFo({ ...fo, enabled: fo.enabled !== true }, current);
  }

  async function saveDialog() {
    const next = dialog.enable ? { ...live.current.failover, enabled: true } : live.current.failover;
    if (await saveFo(next, dialog.draft)) setDialog(null);
  }

  async function checkUpdate() {
    if (checking) return;
    setChecking(true);
    const reply = await api("/api/check_update", {});
    setChecking(false);
    if (isTransportError(reply) || !isObject(reply)) {
      push(t.state_verifying, "info");
      return;
    }
    setCheck(reply);
    push(...updateCheckView(reply, t).notice);
  }

  function startInstall() {
    if (installing.current) return;
    installing.current = runInstall({
      api,
      onView: setInstall,
      onEnd: (view) => {
        if (view.failed) installing.current = null;
      },
    });
  }

  const state = failoverStateLabel(failover, runtime, Date.now() / 1000, t);
  const chips = pool.slice(0, 4).map((i) => servers[i]).filter(Boolean);
  const available = isObject(check) && check.available === true;
  const updateView = isObject(check) ? updateCheckView(check, t) : null;

  return (
    <div className="screen">
      <Heading title={t.set_title} sub={t.set_sub} />

      <section className="card">
        <div className="card-title">{t.set_autostart_group}</div>
        <div className="card-sub">{t.set_autostart_hint}</div>
        {SWITCHES.map((s) => (
          <SwitchRow key={s.key} title={t[s.title]} sub={t[s.sub]} on={settings[s.key] === true}
            busy={savingRow === s.row} disabled={savingRow !== ""} onClick={() => flip(s.key, s.row)}
            testid={"switch-" + s.key} />
        ))}
      </section>

      <section className="card" data-testid="failover">
        <div className="row-between">
          <div>
            <div className="card-title">{t.fail_title}</div>
            <div className="card-sub">{t.fail_sub}</div>
          </div>
          <span className={"state-tag" + (state ? " on" : "")} data-testid="fail-state">{state || t.off}</span>
        </div>
        <SwitchRow title={t.fail_enable} sub={t.fail_enable_d} on={failover.enabled === true} busy={failSaving}
          onClick={toggleFailover} testid="switch-failover" />
        <div className="row-between">
          <span>{t.fail_pool} · <span data-testid="pool-size">{fill(t.fail_pool_count, { n: pool.length })}</span></span>
          <button type="button" className="btn btn-ghost" onClick={() => setDialog({ draft: pool.slice(), enable: false })}
            data-testid="pool-pick">{t.fail_pool_pick}</button>
        </div>
        <div className="pills">
          {chips.map((p, i) => <span key={i} className="pill"><Flag cc={p.cc} />{serverLabel(p)}</span>)}
          {pool.length > 4 ? <span className="pill">+{pool.length - 4}</span> : null}
        </div>
        <Fold title={t.fail_advanced} open={advOpen} onToggle={() => setAdvOpen((o) => !o)}>
          {[
            ["failure_threshold", t.fail_threshold, t.fail_threshold_d, THRESHOLD_CHOICES, 3, (n) => String(n)],
            ["cooldown_seconds", t.fail_cooldown, t.fail_cooldown_d, COOLDOWN_CHOICES, 300, (n) => fill(t.fail_minutes, { n: Math.round(n / 60) })],
            ["probe_candidates", t.fail_candidates, t.fail_candidates_d, CANDIDATE_CHOICES, 3, (n) => String(n)],
          ].map(([key, title, sub, choices, fallback, label]) => (
            <label key={key} className="field-row">
              <span><span className="switch-title">{title}</span><span className="switch-sub">{sub}</span></span>
              <select className="input narrow" value={failover[key] || fallback} disabled={failSaving}
                onChange={(e) => saveFo({ ...failover, [key]: Number(e.target.value) }, pool, true)} data-testid={"fail-" + key}>
                {choices.map((n) => <option key={n} value={n}>{label(n)}</option>)}
              </select>
            </label>
          ))}
        </Fold>
        <div className="hint" data-testid="fail-last">{failoverLastNote(runtime, t)}</div>
      </section>

      <Fold title={t.sec_title} sub={t.sec_sub} open={secOpen} onToggle={() => setSecOpen((o) => !o)}>
        {[
          [Ic.check, t.sec_local_t, t.sec_local_d],
          [Ic.check, t.sec_enc_t, t.sec_enc_d],
          [Ic.globe, t.sec_out_t, t.sec_out_d],
          [Ic.check, t.sec_bundle_t, t.sec_bundle_d],
        ].map(([icon, title, sub]) => (
          <div key={title} className="sec-row">{icon}<div><div className="switch-title">{title}</div><div className="switch-sub">{sub}</div></div></div>
        ))}
        <div className="hint">{t.sec_verify}</div>
      </Fold>

      <Fold title={t.about_title} open={aboutOpen} onToggle={() => setAboutOpen((o) => !o)} testid="fold-about">
        <div className="kv"><span className="sub">{t.about_version}</span><span data-testid="version">Velmora {version}</span></div>
        <div className="kv">
          <span className="sub">{t.about_update}</span>
          {updateView === null ? <span>—</span>
            : <span className={"tone-" + updateView.tone} data-testid="update-line">{updateView.line}</span>}
        </div>
        <button type="button" className="btn btn-ghost" disabled={checking} onClick={checkUpdate} data-testid="check-update">
          {checking ? <Spinner /> : t.about_check}
        </button>
        {available && check.url ? (
          <div className="update-box" data-testid="update-box">
            <div className="row-start">{Ic.arrow}<span data-testid="update-title">{fill(t.upd_available, { v: check.latest })}</span></div>
            {check.notes ? <div className="sub">{check.notes}</div> : null}
            <button type="button" className="btn install" onClick={startInstall} data-testid="install"
              data-percent={install ? install.percent : undefined}>
              <span className={"install-fill tone-bg-" + (install ? install.tone : "accent")}
                style={{ width: (install ? install.percent : 0) + "%" }} data-testid="install-fill" />
              <span className="install-label" data-testid="install-label">{installLabel(install, t)}</span>
            </button>
          </div>
        ) : null}
        <p className="hint">
          {t.about_note} · <button type="button" className="link" onClick={onReplayIntro}>{t.ob_replay}</button>
        </p>
      </Fold>

      {dialog ? (
        <PoolDialog t={t} servers={servers} draft={dialog.draft} saving={failSaving}
          setDraft={(draft) => setDialog((d) => ({ ...d, draft }))} onSave={saveDialog}
          onCancel={() => setDialog(null)} />
      ) : null}
    </div>
  );
}
