import { React } from "./react.js";
import { Ic } from "./icons.jsx";
import { Flag, Heading, Modal, Spinner, TOAST_LIFETIME } from "./common.jsx";
import { fill } from "../lib/i18n.js";
import { api } from "./transport_instance.js";
import { PING_REAL_TIMEOUT, PROBE_EVENT } from "../lib/latency.js";
import { isObject, isOk, isTransportError, replyMessage } from "../lib/transport.js";
import { serverLabel } from "../lib/labels.js";
import {
  FILTER_MIN_PROFILES, collapseRows, importFailure, importNotice, importRequest, keptBasis, orderIsStale, orderedRows,
  probeFailure, probeFailureText, probeOk, probesFromList, protocolBadge, rowKey, showFrontedNote, sortBasis, subBanner,
} from "../lib/servers.js";

const { useState, useEffect, useRef } = React;

function SubscriptionBanner({ t, sub, onDelete, busy }) {
  const b = subBanner(sub, Date.now() / 1000, t);
  return (
    <section className="card sub-banner" data-testid="sub-banner">
      <span className="sub-ic">{Ic.globe}</span>
      <div className="sub-main">
        <div className="sub-name">{b.title}</div>
        <div className="sub-line">
          <span className={"tone-" + b.daysTone} data-testid="sub-days">{b.daysText}</span>
          {b.expiry ? <span> · <span data-testid="sub-expiry">{b.expiry}</span></span> : null}
          <span> · <span data-testid="sub-usage">{b.usage}</span></span>
        </div>
        {b.percent !== null ? (
          <div className="bar"><div className={"bar-fill tone-bg-" + b.barTone} style={{ width: b.percent + "%" }} /></div>
        ) : null}
      </div>
      <button type="button" className="icon-btn" title={t.sub_delete} aria-label={t.sub_delete} disabled={busy}
        onClick={onDelete} data-testid="sub-delete">{Ic.trash}</button>
    </section>
  );
}

function ProbeButton({ t, probe, disabled, onClick }) {
  let content = Ic.bolt;
  if (probe?.state === "wait") content = <Spinner />;
  else if (probe?.state === "ok") content = `${probe.ms} ms`;
  else if (probe?.state === "fail") content = "✕";
  const title = t.ping_real + (probe?.exit_ip ? ` · ${t.exit_ip}: ${probe.exit_ip}` : "");
  return (
    <button type="button" className={"probe probe-" + (probe?.state || "idle")} title={title} aria-label={t.ping_real}
      disabled={disabled || probe?.state === "wait"} onClick={onClick} data-testid="probe">{content}</button>
  );
}

function ServerRow({ t, profile, index, isActive, probe, busy, onUse, onDelete, onProbe }) {
  const label = serverLabel(profile);
  const badge = protocolBadge(profile.protocol);
  return (
    <div className={"srv-row" + (isActive ? " active" : "") + (busy ? " busy" : "")} data-testid="srv-row"
      data-index={index}>
      <div className="srv-body" onClick={busy || isActive ? undefined : onUse}>
        <Flag cc={profile.cc} />
        <div className="srv-text">
          <div className="srv-name" title={label}>
            <span className="srv-label">{label}</span>
            {badge ? <span className="tag">{badge}</span> : null}
            {profile.flow ? <span className="tag">VISION</span> : null}
          </div>
          <div className="srv-addr mono">{profile.address}:{profile.port}</div>
        </div>
      </div>
      <ProbeButton t={t} probe={probe} disabled={busy} onClick={onProbe} />
      {isActive ? (
        <span className="srv-live" title={t.live}>{Ic.check}</span>
      ) : (
        <button type="button" className="icon-btn" title={t.use} aria-label={t.use} disabled={busy} onClick={onUse}
          data-testid="use">{Ic.arrow}</button>
      )}
      <button type="button" className="icon-btn" title={t.remove} aria-label={t.remove} disabled={busy}
        onClick={onDelete} data-testid="delete">{Ic.trash}</button>
    </div>
  );
}

export function ServersScreen({ t, push, beginTransition, refreshRuntime }) {
  const [servers, setServers] = useState([]);
  const [active, setActive] = useState(-1);
  const [filter, setFilter] = useState("");
  const [dialog, setDialog] = useState(null); // { kind: "delete", index } or { kind: "sub" }
  const [importText, setImportText] = useState("");
  const [importing, setImporting] = useState(false);
  const [busy, setBusy] = useState(false);
  const [sub, setSub] = useState(null);
  const [probes, setProbes] = useState({});
  const [expanded, setExpanded] = useState(false);
  const [importOpen, setImportOpen] = useState(false);
  // The one notice of hand-started probes ({ id, key, label, kind, msg }).
  const [probeNotice, setProbeNotice] = useState(null);
  const noticeSeq = useRef(0);
  // The latencies the rows are sorted by (lib/servers.js sortBasis).
  const basis = useRef(null);
  const [, setSortedAt] = useState(0);
  const serverOpLock = useRef(false);
  const live = useRef({});
  live.current = { t, busy, importing };

  async function load() {
    const reply = await api("/api/servers");
    if (isObject(reply) && Array.isArray(reply.servers)) {
      setServers(reply.servers);
      setActive(Number.isInteger(reply.active) ? reply.active : -1);
      setProbes((p) => probesFromList(reply.servers, p));
    }
  }

  async function loadSub() {
    const reply = await api("/api/subscription");
    setSub(isObject(reply) && isObject(reply.sub) && reply.sub.url ? reply.sub : null);
  }

  async function refreshList(clear = true) {
    if (clear) setProbes({});
    await load();
    await refreshRuntime();
  }

  useEffect(() => {
    load();
    loadSub();
    function onProbe(event) {
      const d = event.detail || {};
      const entry = Number.isInteger(d.index) ? probeOk(d.ping, d.exit_ip) : null;
      if (entry) setProbes((p) => ({ ...p, [d.index]: entry }));
    }
    window.addEventListener(PROBE_EVENT, onProbe);
    return () => window.removeEventListener(PROBE_EVENT, onProbe);
  }, []);

  function showFailure(reply) {
    if (isTransportError(reply)) push(live.current.t.state_verifying, "info");
    else push(replyMessage(reply, live.current.t), "err");
  }

  // One server operation at a time, inside the page's network action lock.
  async function runServerOperation(work) {
    if (serverOpLock.current) return;
    const finish = beginTransition();
    if (!finish) {
      push(live.current.t.state_busy, "info");
      return;
    }
    serverOpLock.current = true;
    setBusy(true);
    try {
      await work();
    } finally {
      await finish();
      serverOpLock.current = false;
      setBusy(false);
    }
  }

  function use(index) {
    if (live.current.busy) return;
    runServerOperation(async () => {
      push(live.current.t.t_switch, "info");
      const reply = await api("/api/use", { index });
      if (isOk(reply)) {
        push(live.current.t.t_active, "ok");
        await refreshList();
      } else showFailure(reply);
    });
  }

  function remove(index) {
    setDialog(null);
    runServerOperation(async () => {
      const reply = await api("/api/delete", { indexes: [index] });
      if (isOk(reply)) {
        push(live.current.t.t_removed, "ok");
        await refreshList();
      } else showFailure(reply);
    });
  }

  function deleteSub() {
    runServerOperation(async () => {
      const reply = await api("/api/subscription_delete", {});
      if (isOk(reply)) {
        setSub(null);
        setDialog(null);
        await refreshList();
      } else showFailure(reply);
    });
  }

  function importNow() {
    const { t: tt, importing: running, busy: isBusy } = live.current;
    if (importText.trim() === "" || running || isBusy) return;
    const request = importRequest(importText, tt);
    if (request.error) {
      push(request.error, "err");
      return;
    }
    runServerOperation(async () => {
      setImporting(true);
      try {
        const reply = await api("/api/import", request.body);
        if (isObject(reply) && Number.isInteger(reply.added) && reply.added > 0) {
          setImportText("");
          setImportOpen(false);
          push(importNotice(reply, live.current.t), "ok");
          await refreshList();
          await loadSub();
        } else if (isTransportError(reply)) {
          push(live.current.t.state_verifying, "info");
        } else {
          push(importFailure(reply, live.current.t), "err");
        }
      } finally {
        setImporting(false);
      }
    });
  }

  // A probe started by hand. Its failure replaces the one probe notice (it
  // names the server); its success leaves the rows where they are.
  async function probe(index) {
    if (live.current.busy) return;
    const profile = servers[index];
    const key = rowKey(profile);
    setProbes((p) => ({ ...p, [index]: { state: "wait" } }));
    const reply = await api("/api/ping_real", { index }, { timeoutMs: PING_REAL_TIMEOUT });
    const entry = isOk(reply) ? probeOk(reply.ping, reply.exit_ip) : null;
    if (entry) {
      setProbes((p) => ({ ...p, [index]: entry }));
      setProbeNotice((n) => (n && n.key === key ? null : n));
      await refreshList(false);
      return;
    }
    setProbes((p) => ({ ...p, [index]: { state: "fail" } }));
    const id = ++noticeSeq.current;
    setProbeNotice({ id, key, ...probeFailure(serverLabel(profile), reply) });
    setTimeout(() => setProbeNotice((n) => (n && n.id === id ? null : n)), TOAST_LIFETIME);
  }

  function sortNow() {
    basis.current = sortBasis(servers, active, probes);
    setSortedAt((n) => n + 1);
  }

  const filtering = filter.trim() !== "";
  basis.current = keptBasis(basis.current, servers, active, probes);
  const ordered = orderedRows(servers, active, probes, filtering ? filter.trim() : "", basis.current);
  const stale = servers.length > 1 && orderIsStale(servers, active, probes, basis.current);
  const noticeText = probeNotice ? probeFailureText(probeNotice, t) : "";
  const shown = collapseRows(ordered, { filtered: filtering, expanded });
  const seen = new Map();
  const keyOf = (profile) => {
    const key = rowKey(profile);
    const n = (seen.get(key) || 0) + 1;
    seen.set(key, n);
    return key + "#" + n;
  };
  const dialogProfile = dialog?.kind === "delete" ? servers[dialog.index] : null;

  return (
    <div className="screen">
      <Heading title={t.srv_title} sub={t.srv_sub} />

      {sub ? <SubscriptionBanner t={t} sub={sub} busy={busy} onDelete={() => setDialog({ kind: "sub" })} /> : null}

      {importOpen ? (
        <section className="card import-box" data-testid="import-box">
          <div className="row-between">
            <div className="card-title">{t.imp_title}</div>
            <button type="button" className="icon-btn" aria-label={t.imp_close} title={t.imp_close}
              onClick={() => setImportOpen(false)}>{Ic.close}</button>
          </div>
          <textarea className="input import-text" placeholder={t.imp_ph} value={importText}
            onChange={(e) => setImportText(e.target.value)} data-testid="import-text" />
          <div className="row-end">
            <button type="button" className="btn btn-accent" onClick={importNow} disabled={importing || busy}
              data-testid="import-btn">{importing ? <Spinner /> : t.imp_btn}</button>
          </div>
        </section>
      ) : (
        <button type="button" className="card import-open" onClick={() => setImportOpen(true)} data-testid="import-open">
          {Ic.bolt}<span>{t.imp_add}</span>
        </button>
      )}

      <section className="card">
        <div className="card-title srv-head">
          <span>{t.srv_list}{servers.length > 0 ? ` · ${servers.length}` : ""}</span>
          {stale ? (
            <button type="button" className="link srv-sort" onClick={sortNow} data-testid="srv-sort">{t.srv_sort}</button>
          ) : null}
        </div>
        {/* One line either way, so that a notice never moves the rows. */}
        {probeNotice ? (
          <div className={"card-sub srv-hint tone-" + (probeNotice.kind === "err" ? "red" : "accent")} role="status"
            title={noticeText} data-testid="probe-notice">{noticeText}</div>
        ) : (
          <div className="card-sub srv-hint" title={`${t.ping_click} · ${t.ping_auto}`}>{t.ping_click} · {t.ping_auto}</div>
        )}
        {servers.length > FILTER_MIN_PROFILES ? (
          <input className="input filter" placeholder={t.filter} value={filter} onChange={(e) => setFilter(e.target.value)}
            data-testid="srv-filter" />
        ) : null}
        {showFrontedNote(servers) ? (
          <div className="note" data-testid="fronted-note">{Ic.globe}<span>{t.fronted_note}</span></div>
        ) : null}
        {shown.showLess ? (
          <button type="button" className="link show-toggle" onClick={() => setExpanded(false)}>{t.show_less}</button>
        ) : null}
        {servers.length === 0 ? (
          <div className="empty"><div className="empty-title">{t.no_nodes}</div><div className="sub">{t.no_nodes_sub}</div></div>
        ) : ordered.length === 0 ? (
          <div className="empty"><div className="sub">{t.no_match}</div></div>
        ) : (
          <div className="srv-list" data-testid="srv-list">
            {shown.rows.map(({ profile, index }) => (
              <ServerRow key={keyOf(profile)} t={t} profile={profile} index={index} isActive={index === active}
                probe={probes[index]} busy={busy} onUse={() => use(index)} onProbe={() => probe(index)}
                onDelete={() => setDialog({ kind: "delete", index })} />
            ))}
          </div>
        )}
        {shown.hidden > 0 ? (
          <button type="button" className="link show-toggle" onClick={() => setExpanded(true)} data-testid="show-all">
            {fill(t.show_all, { n: shown.hidden })}
          </button>
        ) : null}
      </section>

      {dialogProfile ? (
        <Modal title={t.remove + "?"} content={<div className="modal-line">{serverLabel(dialogProfile)}</div>}
          onClose={() => setDialog(null)} onOk={() => remove(dialog.index)} okLabel={t.remove} danger />
      ) : null}
      {dialog?.kind === "sub" ? (
        <Modal title={t.sub_delete + "?"} content={<div className="modal-line">{t.sub_del_warn}</div>}
          onClose={() => setDialog(null)} onOk={deleteSub} okLabel={t.remove} danger />
      ) : null}
    </div>
  );
}
