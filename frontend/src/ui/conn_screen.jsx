import { React } from "./react.js";
import { Ic } from "./icons.jsx";
import { Flag } from "./common.jsx";
import { TrafficChart, TrafficLegend, makeTrafficScale } from "./traffic_chart.jsx";
import { routeIsActive } from "../lib/status.js";
import { serverLabel, stripFlag } from "../lib/labels.js";
import { shareMapNode } from "../lib/share_map.js";

const { useRef } = React;

function text(v) {
  return typeof v === "string" ? v : "";
}

const VERIFY_LINES = { checking: "server_verify_checking", ok: "server_verify_ok", error: "server_verify_error" };

// The lanes of the routing map end at the output node on the right; the curve
// of each starts at its lane's height.
const LANE_Y = { server: 20, direct: 60, corp: 100 };
const OUT = { x: 200, y: 60 };
function laneCurve(y) {
  return `M0 ${y}C100 ${y} 100 ${OUT.y} ${OUT.x} ${OUT.y}`;
}

// The corporate lane names the VPN profile of the corporate settings (the
// status tells only whether it is connected).
function RoutingMap({ t, status, profile, routeOn, corp }) {
  const corpOn = status.corp_connected === true;
  const vpnName = text(corp?.vpn_name).trim();
  const share = shareMapNode(status, t);
  const lanes = [
    { id: "server", title: t.lane_bypass, value: routeOn && profile ? serverLabel(profile) : t.lane_off, lit: routeOn, flow: routeOn },
    { id: "direct", title: t.lane_direct, value: text(status.direct_ip) || t.lane_direct_d, lit: true, flow: routeOn || corpOn },
    { id: "corp", title: t.lane_corp, value: corpOn ? vpnName || t.lane_corp : t.lane_corp_off, lit: corpOn, flow: corpOn },
  ];
  const outLit = routeOn || corpOn;
  return (
    <div className="map">
      <div className="map-lanes">
        {lanes.map((lane) => (
          <div key={lane.id} className={"lane lane-" + lane.id + (lane.lit ? "" : " dim")} data-lane={lane.id}>
            <div className="lane-title">{lane.title}</div>
            <div className="lane-value" title={lane.value}>{lane.value}</div>
          </div>
        ))}
      </div>
      <svg className="map-wires" viewBox="0 0 200 120" preserveAspectRatio="none" aria-hidden="true">
        {lanes.map((lane) => (
          <g key={lane.id} className={"wire wire-" + lane.id + (lane.lit ? "" : " dim")}>
            <path d={lane.id === "direct" ? `M0 ${LANE_Y.direct}H${OUT.x}` : laneCurve(LANE_Y[lane.id])}
              className="wire-line" vectorEffect="non-scaling-stroke" />
            {lane.flow ? (
              <path d={lane.id === "direct" ? `M0 ${LANE_Y.direct}H${OUT.x}` : laneCurve(LANE_Y[lane.id])}
                className="wire-flow" vectorEffect="non-scaling-stroke" />
            ) : null}
          </g>
        ))}
      </svg>
      <div className="map-outs">
        <div className={"out-node" + (outLit ? " lit" : "")} data-node="internet">
          {Ic.globe}
          <span>{t.merge_out}</span>
        </div>
        <div className={"share-node look-" + share.look} title={share.tooltip} data-node="share" data-state={share.state}>
          {share.active ? <span className="share-link"><span className="share-dot" /></span> : null}
          {Ic.phone}
          <span>{share.label}</span>
        </div>
      </div>
    </div>
  );
}

// Which way the power button is switching while it is busy: "off" when the
// route was on as the switch began, else "on". The direction is taken once,
// when busy begins, because the status changes during the switch (a
// switch-off shows the service stopped before the button is free again).
function useSwitchDirection(busy, routeOn) {
  const direction = useRef(null);
  if (!busy) direction.current = null;
  else if (direction.current === null) direction.current = routeOn ? "off" : "on";
  return direction.current;
}

export function ConnScreen({ t, status, servers, active, corp, busy, onToggle, speeds, history, shown }) {
  const routeOn = routeIsActive(status);
  const profile = Number.isInteger(active) && active >= 0 && active < servers.length ? servers[active] : null;
  const switching = useSwitchDirection(busy, routeOn);
  const heading = switching === "off"
    ? [t.home_disconnecting, t.home_disconnecting_d]
    : switching === "on"
      ? [t.home_connecting, t.home_connecting_d]
      : routeOn
        ? [t.home_safe, t.home_safe_d]
        : [t.home_off, t.home_off_d];
  const buttonState = busy ? "connecting" : routeOn ? "on" : "off";
  let buttonLabel = routeOn ? t.home_disconnect : t.home_connect;
  if (busy) buttonLabel = switching === "off" ? t.home_disconnecting : t.home_connecting;
  const verifyKey = routeOn ? VERIFY_LINES[status.active_probe_state] : undefined;
  const rtt = Number.isInteger(status.active_rtt_ms) && status.active_rtt_ms >= 0 ? status.active_rtt_ms : null;
  const address = profile ? text(profile.address) : "";
  const addressTip = routeOn && text(status.proxy_ip) ? `${t.exit_ip}: ${status.proxy_ip}` : address;
  const scale = makeTrafficScale(speeds, history);

  return (
    <div className={"screen conn" + (routeOn ? " glow" : "")}>
      <div className="conn-head">
        <h1 data-testid="conn-heading">{heading[0]}</h1>
        <p className="sub">{heading[1]}</p>
      </div>

      <div className="power-wrap">
        <button type="button" className={"power power-" + buttonState + (shown && routeOn ? " rings" : "")}
          disabled={busy} title={buttonLabel} aria-label={buttonLabel} onClick={onToggle} data-testid="power">
          <span className="ring r1" /><span className="ring r2" />
          {Ic.power}
        </button>
        <div className="state-line">
          <span className={"dot " + (routeOn ? "dot-on" : "dot-off")} />
          <span>{routeOn ? t.st_on : t.st_off}</span>
        </div>
        {verifyKey ? (
          <div className={"verify verify-" + status.active_probe_state}
            title={text(status.active_probe_error) || undefined}>{t[verifyKey]}</div>
        ) : null}
      </div>

      {profile ? (
        <div className="active-profile" data-testid="active-profile">
          <Flag cc={profile.cc} />
          <div>
            <div className="profile-name" title={stripFlag(text(profile.name))}>{serverLabel(profile)}</div>
            <div className="profile-addr mono" title={addressTip}>
              {address}
              {rtt !== null ? ` · ${t.latency} ${rtt} ms` : ""}
            </div>
          </div>
        </div>
      ) : (
        <div className="active-profile empty">{t.no_srv}</div>
      )}

      <div className="conn-cards">
        <section className="card">
          <div className="card-title">{t.home_routing}</div>
          <div className="card-sub">{t.home_routing_d}</div>
          <RoutingMap t={t} status={status} profile={profile} routeOn={routeOn} corp={corp} />
        </section>
        <section className="card">
          <div className="card-title">{t.home_traffic}</div>
          {routeOn ? (
            <>
              <div className="card-sub">{t.ch_live}</div>
              <TrafficLegend t={t} speeds={speeds} scale={scale} />
              <TrafficChart history={history} scale={scale} />
            </>
          ) : (
            <div className="card-sub">{t.home_traffic_off}</div>
          )}
        </section>
      </div>
    </div>
  );
}
