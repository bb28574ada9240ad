import { React } from "./react.js";
import { Fold, Heading, SwitchRow } from "./common.jsx";
import { api } from "./transport_instance.js";
import { createModeToggle } from "../lib/mode_toggle.js";
import { createSingleFlight } from "../lib/single_flight.js";
import { npcapRetry, shareDiagnostics, shareStateLine, shareSteps } from "../lib/share.js";
import { isObject } from "../lib/transport.js";

const { useState, useEffect, useRef } = React;

export const SHARE_INFO_INTERVAL = 2000;

// The window's own confirmation box (the one place the page uses it).
function confirmBox(text) {
  return window.confirm(text);
}

export function ShareScreen({ t, status, push, beginTransition, shown }) {
  const live = useRef({});
  live.current = { t, push, begin: beginTransition };
  const [view, setView] = useState({ shown: null, busy: false, pending: false });
  const [info, setInfo] = useState(null);
  const [setupOpen, setSetupOpen] = useState(false);
  const [diagOpen, setDiagOpen] = useState(false);

  const [page] = useState(() => {
    const reads = createSingleFlight(() => api("/api/share_info"), (reply) => {
      if (isObject(reply) && typeof reply.state === "string") setInfo(reply);
    });
    const toggle = createModeToggle({
      api,
      beginNetworkAction: () => live.current.begin(),
      push: (...a) => live.current.push(...a),
      getT: () => live.current.t,
      path: "/api/tun",
      okText: (tt, running) => (running ? tt.tun_on_ok : ""),
      onRunning: () => reads.run(),
      onChange: setView,
      // Sharing needs the capture driver: ask, install it, and switch again.
      onReply: npcapRetry({
        api,
        confirm: confirmBox,
        push: (...a) => live.current.push(...a),
        getT: () => live.current.t,
        switchOn: () => toggle.toggle(true),
      }),
    });
    return { reads, toggle };
  });

  useEffect(() => () => page.toggle.dispose(), [page]);
  useEffect(() => {
    page.toggle.observe(status.share);
  }, [page, status]);
  useEffect(() => {
    if (status.share_state === "error") setDiagOpen(true);
  }, [status.share_state]);

  const on = view.shown === true;
  const pendingShare = status.share_pending === true;
  const needed = (on || pendingShare) && !pendingShare;
  useEffect(() => {
    if (!shown || !needed) return undefined;
    page.reads.run();
    const timer = setInterval(() => page.reads.run(), SHARE_INFO_INTERVAL);
    return () => clearInterval(timer);
  }, [page, shown, needed]);

  const line = on ? shareStateLine(status, t) : null;
  const diagnostics = shareDiagnostics(info, t);
  const gateway = isObject(info) && typeof info.gateway_ip === "string" && info.gateway_ip !== "" ? info.gateway_ip : "—";

  return (
    <div className="screen">
      <Heading title={t.share_title} sub={t.share_sub} />
      <section className="card">
        <SwitchRow title={t.share_toggle} sub={t.share_toggle_d} on={on}
          busy={view.busy || view.pending || view.shown === null} onClick={() => page.toggle.toggle()}
          testid="switch-share" />
        {line ? <div className={"state-note tone-" + line.tone} data-testid="share-state">{line.text}</div> : null}
      </section>
      {on && !pendingShare ? (
        <>
          <section className="card">
            <div className="kv"><span className="sub">{t.lan_ip}</span><span className="mono" data-testid="lan-ip">{gateway}</span></div>
          </section>
          <Fold title={t.share_setup_title} open={setupOpen} onToggle={() => setSetupOpen((o) => !o)} testid="fold-setup">
            <p className="steps" data-testid="share-steps">{shareSteps(info, t)}</p>
          </Fold>
          <Fold title={t.share_diagnostics_title} open={diagOpen} onToggle={() => setDiagOpen((o) => !o)} testid="fold-diag">
            {diagnostics.map((d) => (
              <div key={d.key} className={"diag tone-" + d.tone} data-diag={d.key}>{d.text}</div>
            ))}
          </Fold>
        </>
      ) : null}
      {on && status.tun === true ? <div className="note tone-green">{t.pctun_blocked}</div> : null}
      <div className="hint">{t.share_note}</div>
      <div className="hint">{t.share_auto_in_settings}</div>
    </div>
  );
}
