import { React } from "./react.js";
import { Fold, Heading, Spinner, SwitchRow } from "./common.jsx";
import { api } from "./transport_instance.js";
import { createCorpController, shownNumber, shownVpnChoices, vpnConfigured } from "../lib/corp.js";

const { useState, useEffect, useRef } = React;

function text(v) {
  return typeof v === "string" ? v : "";
}

function list(v) {
  return Array.isArray(v) ? v : [];
}

// Pills with a "✕" each; onRemove gets the pill's index.
function RemovablePills({ testid, labels, disabled, onRemove }) {
  return (
    <div className="pills" data-testid={testid}>
      {labels.map((label, i) => (
        <span key={label + "#" + i} className="pill mono">{label}
          <button type="button" className="pill-x" disabled={disabled} onClick={() => onRemove(i)}>✕</button>
        </span>
      ))}
    </div>
  );
}

export function CorpScreen({ t, status, push, beginTransition, shown, corp, setCorp }) {
  const live = useRef({});
  live.current = { t, push, begin: beginTransition, setCorp };
  const [state, setState] = useState(null);
  const [subnetInput, setSubnetInput] = useState("");
  const [hostDomain, setHostDomain] = useState("");
  const [hostIp, setHostIp] = useState("");
  const [manualOpen, setManualOpen] = useState(false);

  const [ctl] = useState(() => createCorpController({
    api,
    beginNetworkAction: () => live.current.begin(),
    push: (...a) => live.current.push(...a),
    getT: () => live.current.t,
    initialCorp: corp,
    initialConnected: status.corp_connected,
    onCorp: (c) => live.current.setCorp(c),
    onChange: setState,
  }));

  useEffect(() => () => ctl.dispose(), [ctl]);
  useEffect(() => {
    ctl.setShown(shown);
  }, [ctl, shown]);
  useEffect(() => {
    ctl.adoptRootCorp(corp);
  }, [ctl, corp]);

  const s = state || ctl.state();
  const c = s.corp;
  const busy = s.action !== "" || s.operation.active === true;
  const configured = vpnConfigured(c);
  const connected = s.vpn_status === "connected";
  // Nothing is being checked for a name typed but not saved yet.
  const checking = configured && text(s.stored_vpn_name).trim() !== "" && s.vpn_status === "unknown";
  let stateText = t.corp_no_vpn;
  if (configured) stateText = checking ? t.corp_checking : connected ? t.corp_connected : t.corp_disconnected;
  const choices = shownVpnChoices(s);
  const mode = c.reconnect_mode || "transition";
  const detected = [
    ...list(c.detected_subnets),
    ...list(c.detected_suffixes).map((x) => "DNS: " + x),
    ...list(c.detected_dns).map((x) => "DNS: " + x),
  ];
  const connecting = s.action === "connect" || s.action === "disconnect";

  function addSubnet() {
    if (ctl.addSubnet(subnetInput)) setSubnetInput("");
  }

  function addHost() {
    if (ctl.addHost(hostDomain, hostIp)) {
      setHostDomain("");
      setHostIp("");
    }
  }

  return (
    <div className="screen">
      <Heading title={t.corp_title} sub={t.corp_sub} />

      <section className="card corp-state" data-testid="corp-state" data-status={s.vpn_status}>
        <span className={"orb" + (checking ? " checking" : "") + (connected ? " lit" : "") + (connected && shown ? " pulse" : "")}>
          {checking ? <Spinner /> : null}
        </span>
        <div className="corp-state-text">
          <div className="corp-state-title" data-testid="corp-state-text">{stateText}</div>
          {configured ? <div className="sub" data-testid="corp-state-name">{c.vpn_name.trim()}</div> : null}
          {s.operation.active ? <div className="hint" data-testid="corp-op">{text(s.operation.message) || t.corp_checking}</div> : null}
        </div>
        {connected ? (
          <button type="button" className="btn btn-danger" disabled={busy} onClick={ctl.disconnect} data-testid="corp-disconnect">
            {s.action === "disconnect" ? <Spinner /> : t.corp_disconnect}
          </button>
        ) : (
          <button type="button" className="btn btn-green" disabled={busy || !configured} onClick={ctl.connect}
            data-testid="corp-connect">
            {connecting ? <Spinner /> : t.corp_connect}
          </button>
        )}
      </section>

      <section className="card">
        <div className="card-title">{t.corp_vpn}</div>
        <div className="card-sub">{t.corp_vpn_d}</div>
        <div className="form">
          {choices.length > 0 ? (
            <select className="input" value={text(c.vpn_name).trim()} disabled={busy || connected} aria-label={t.corp_vpn}
              onChange={(e) => ctl.chooseProfile(e.target.value)} data-testid="corp-profile">
              <option value="">{t.corp_pick_vpn}</option>
              {choices.map((n) => <option key={n} value={n}>{n}</option>)}
            </select>
          ) : (
            <input className="input" value={text(c.vpn_name)} disabled={busy || connected}
              placeholder={t.corp_name_ph} aria-label={t.corp_vpn}
              onChange={(e) => ctl.change({ vpn_name: e.target.value })} data-testid="corp-name" />
          )}
          <input className="input" placeholder={t.corp_user} aria-label={t.corp_user} value={text(c.user)} disabled={busy}
            onChange={(e) => ctl.change({ user: e.target.value })} data-testid="corp-user" />
          <input className="input" type="password" placeholder={t.corp_pass} aria-label={t.corp_pass} value={text(c.pass)}
            disabled={busy} autoComplete="new-password"
            onChange={(e) => ctl.change({ pass: e.target.value })} data-testid="corp-pass" />
          <div className="row-end">
            <button type="button" className="btn btn-accent" disabled={busy || !configured} onClick={ctl.save}
              data-testid="corp-save">{s.action === "save" ? <Spinner /> : t.corp_save}</button>
          </div>
        </div>
      </section>

      <section className="card">
        <SwitchRow title={t.corp_auto} sub={t.corp_autoconnect_d} on={c.auto_connect === true}
          disabled={busy || !configured} busy={s.action === "auto_connect"} onClick={() => ctl.flip("auto_connect")}
          testid="corp-autoconnect" />
      </section>

      <section className="card">
        <div className="card-title">{t.corp_reconnect_title}</div>
        <div className="card-sub">{t.corp_reconnect_d}</div>
        <div className="form-row">
          <label className="field">
            <span className="sub">{t.corp_reconnect_mode}</span>
            <select className="input" value={mode} disabled={busy || !configured}
              onChange={(e) => ctl.change({ reconnect_mode: e.target.value })} data-testid="corp-reconnect-mode">
              <option value="off">{t.corp_reconnect_off}</option>
              <option value="transition">{t.corp_reconnect_transition}</option>
              <option value="keepalive">{t.corp_reconnect_keepalive}</option>
            </select>
          </label>
          <label className="field">
            <span className="sub">{t.corp_reconnect_attempts}</span>
            <input className="input" type="number" min="1" max="10" value={shownNumber(c.reconnect_attempts, 3)}
              disabled={busy || !configured || mode === "off"}
              onChange={(e) => ctl.typeNumber("reconnect_attempts", e.target.value)}
              onBlur={() => ctl.commitNumber("reconnect_attempts")} data-testid="corp-reconnect-attempts" />
          </label>
          <label className="field">
            <span className="sub">{t.corp_reconnect_delay}</span>
            <input className="input" type="number" min="2" max="60" value={shownNumber(c.reconnect_delay_seconds, 3)}
              disabled={busy || !configured || mode === "off"}
              onChange={(e) => ctl.typeNumber("reconnect_delay_seconds", e.target.value)}
              onBlur={() => ctl.commitNumber("reconnect_delay_seconds")} data-testid="corp-reconnect-delay" />
          </label>
        </div>
        <div className="hint">{t.corp_reconnect_hint}</div>
        <div className="row-end">
          <button type="button" className="btn btn-accent" disabled={busy || !configured} onClick={ctl.saveReconnect}
            data-testid="corp-reconnect-save">{s.action === "reconnect" ? <Spinner /> : t.corp_save}</button>
        </div>
      </section>

      <section className="card">
        <div className="card-title">{t.corp_auto_title}</div>
        <div className="card-sub">{t.corp_auto_d}</div>
        <SwitchRow title={t.corp_auto_toggle} on={c.auto_discovery_disabled !== true} disabled={busy}
          busy={s.action === "auto_discovery_disabled"} onClick={() => ctl.flip("auto_discovery_disabled")}
          testid="corp-discovery" />
        {c.auto_discovery_disabled !== true ? (
          <>
            <div className="row-between">
              <span className="hint">{t.corp_auto_found}</span>
              <button type="button" className="btn btn-ghost" disabled={busy || !configured} onClick={ctl.discover}
                data-testid="corp-discover">{s.action === "discover" ? <Spinner /> : t.corp_auto_refresh}</button>
            </div>
            {detected.length > 0 ? (
              <div className="pills" data-testid="corp-detected">
                {detected.map((d, i) => <span key={d + "#" + i} className="pill mono">{d}</span>)}
              </div>
            ) : <div className="hint">{t.corp_auto_none}</div>}
          </>
        ) : null}
      </section>

      <Fold title={t.corp_manual_title} sub={t.corp_manual_sub} open={manualOpen} locked={busy}
        onToggle={() => setManualOpen((o) => !o)} testid="fold-manual">
        <div className="sub-card">
          <div className="card-title">{t.corp_subnets}</div>
          <div className="card-sub">{t.corp_subnets_d}</div>
          <div className="add-row">
            <input className="input mono" placeholder={t.corp_add_ph} value={subnetInput} disabled={busy}
              onChange={(e) => setSubnetInput(e.target.value)} onKeyDown={(e) => e.key === "Enter" && addSubnet()}
              data-testid="corp-subnet-input" />
            <button type="button" className="btn btn-accent" disabled={busy} onClick={addSubnet}
              data-testid="corp-subnet-add">{t.add}</button>
          </div>
          <RemovablePills testid="corp-subnets" labels={list(c.subnets).map(text)} disabled={busy}
            onRemove={ctl.removeSubnet} />
        </div>
        <div className="sub-card">
          <div className="card-title">{t.corp_res}</div>
          <div className="card-sub">{t.corp_res_d}</div>
          <div className="add-row">
            <input className="input mono" placeholder={t.corp_res_dom} value={hostDomain} disabled={busy}
              onChange={(e) => setHostDomain(e.target.value)} data-testid="corp-host-domain" />
            <input className="input mono" placeholder={t.corp_res_ip} value={hostIp} disabled={busy}
              onChange={(e) => setHostIp(e.target.value)} onKeyDown={(e) => e.key === "Enter" && addHost()}
              data-testid="corp-host-ip" />
            <button type="button" className="btn btn-accent" disabled={busy} onClick={addHost}
              data-testid="corp-host-add">{t.add}</button>
          </div>
          <RemovablePills testid="corp-hosts" labels={list(c.hosts).map((h) => `${text(h.domain)} → ${text(h.ip)}`)}
            disabled={busy} onRemove={ctl.removeHost} />
          <div className="hint">{t.corp_res_hint}</div>
        </div>
        <div className="sub-card row-between">
          <span className="hint">{t.corp_routes_hint}</span>
          <button type="button" className="btn btn-accent" disabled={busy || !configured} onClick={ctl.applyRoutes}
            data-testid="corp-apply">{s.action === "routes" ? <Spinner /> : t.corp_apply_routes}</button>
        </div>
      </Fold>
    </div>
  );
}
