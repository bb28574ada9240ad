import { React } from "./react.js";
import { Ic } from "./icons.jsx";
import { Fold, Heading, Spinner, SwitchRow } from "./common.jsx";
import { api } from "./transport_instance.js";
import { fill } from "../lib/i18n.js";
import { createListSaver } from "../lib/list_saver.js";
import { createModeToggle } from "../lib/mode_toggle.js";
import {
  DOMAIN_ROUTES, PROCESS_ROUTES, addDomainRule, addProcessRule, changeDomainRoute, changeProcessRoute, removeAt,
  removeProcess, routeTone,
} from "../lib/rules.js";
import { isObject, isTransportError } from "../lib/transport.js";

const { useState, useEffect, useRef } = React;

export const PICK_EXE_TIMEOUT = 300_000;

function routesOf(reply) {
  return isObject(reply) && Array.isArray(reply.routes) ? reply.routes.filter(isObject) : null;
}

function RouteSelect({ t, choices, value, disabled, onChange, testid }) {
  return (
    <select className={"route-select tone-" + routeTone(choices, value)} value={value} disabled={disabled}
      onChange={(e) => onChange(e.target.value)} data-testid={testid}>
      {choices.map((c) => <option key={c.value} value={c.value}>{t[c.label]}</option>)}
    </select>
  );
}

function useListSaver(path, options, live) {
  const [list, setList] = useState([]);
  const [saving, setSaving] = useState(false);
  const ref = useRef([]);
  ref.current = list;
  const [saver] = useState(() => createListSaver({
    api,
    beginNetworkAction: () => live.current.begin(),
    push: (...a) => live.current.push(...a),
    getT: () => live.current.t,
    path,
    read: routesOf,
    saved: (reply, sent) => routesOf(reply) || sent,
    body: (routes) => ({ routes }),
    get: () => ref.current,
    set: setList,
    setBusy: setSaving,
    successText: (t) => t.t_applied,
    ...options,
  }));
  return [list, saving, saver];
}

export function RulesScreen({ t, status, push, beginTransition }) {
  const live = useRef({});
  live.current = { t, push, begin: beginTransition };
  const [domains, savingDomains, domainSaver] = useListSaver("/api/custom_routes", {}, live);
  const [processes, savingProcesses, processSaver] = useListSaver("/api/process_routes", { onFailure: "restore" }, live);
  const [domainInput, setDomainInput] = useState("");
  const [domainRoute, setDomainRoute] = useState("home");
  const [processInput, setProcessInput] = useState("");
  const [processRoute, setProcessRoute] = useState("bypass");
  const [picking, setPicking] = useState(false);
  const [domOpen, setDomOpen] = useState(false);
  const [appOpen, setAppOpen] = useState(false);
  const [tun, setTun] = useState({ shown: null, busy: false, pending: false });

  const [smart] = useState(() => createModeToggle({
    api,
    beginNetworkAction: () => live.current.begin(),
    push: (...a) => live.current.push(...a),
    getT: () => live.current.t,
    path: "/api/pc_tun",
    okText: (tt, running) => (running ? tt.pctun_on_ok : tt.pctun_off_ok),
    onChange: setTun,
  }));

  useEffect(() => {
    domainSaver.load();
    processSaver.load();
    return () => smart.dispose();
  }, [domainSaver, processSaver, smart]);

  useEffect(() => {
    smart.observe(status.tun);
  }, [smart, status]);

  function addDomain() {
    if (domainSaver.isSaving()) return;
    const next = addDomainRule(domains, domainInput, domainRoute);
    if (next === null) return;
    setDomainInput("");
    domainSaver.save(next);
  }

  function addProcess() {
    if (processSaver.isSaving() || picking) return;
    const next = addProcessRule(processes, processInput, processRoute);
    if (next === null) return;
    setProcessInput("");
    processSaver.save(next);
  }

  async function browse() {
    if (picking || processSaver.isSaving()) return;
    setPicking(true);
    try {
      const reply = await api("/api/pick_exe", {}, { timeoutMs: PICK_EXE_TIMEOUT });
      if (isObject(reply) && reply.ok === true && typeof reply.name === "string" && reply.name !== "") {
        setProcessInput(reply.name);
      } else if (isTransportError(reply)) {
        live.current.push(live.current.t.state_verifying, "info");
      } else if (isObject(reply) && typeof reply.msg === "string" && reply.msg !== "") {
        // The program could not show its dialog ("ok" false without a text
        // is a dialog the user cancelled).
        live.current.push(reply.msg, "err");
      }
    } finally {
      setPicking(false);
    }
  }

  const tunOn = tun.shown === true;
  const tunSpinner = tun.busy || tun.pending || tun.shown === null;
  let appState;
  if (tun.shown === null) appState = t.state_loading;
  else if (tun.busy || tun.pending) appState = t.pctun_working;
  else if (tunOn && processes.length > 0) appState = fill(t.pctun_ready_count, { n: processes.length });
  else if (tunOn) appState = t.pctun_ready_empty;
  else appState = t.pctun_off;
  const appLocked = savingProcesses || picking;

  return (
    <div className="screen">
      <Heading title={t.rules_title} sub={t.rules_sub} />

      <Fold title={t.rules_dom_title} sub={t.rules_dom_sub} badge={domains.length || null} open={domOpen}
        onToggle={() => setDomOpen((o) => !o)} testid="fold-domains">
        <div className="add-row rule-add">
          <input className="input" placeholder={t.rules_add_dom} value={domainInput} disabled={savingDomains}
            onChange={(e) => setDomainInput(e.target.value)} onKeyDown={(e) => e.key === "Enter" && addDomain()}
            data-testid="domain-input" />
          <RouteSelect t={t} choices={DOMAIN_ROUTES} value={domainRoute} disabled={savingDomains}
            onChange={setDomainRoute} testid="domain-route" />
          <button type="button" className="btn btn-accent" disabled={savingDomains} onClick={addDomain}
            data-testid="domain-add">{savingDomains ? <Spinner /> : t.add}</button>
        </div>
        <div className="hint">{t.rules_hint}</div>
        <div className="rule-list" data-testid="domain-rules">
          {domains.map((rule, i) => (
            <div key={rule.domain + "#" + i} className="rule-row" data-testid="domain-rule">
              <span className="rule-name mono">{rule.domain}</span>
              {rule.ip ? <span className="rule-ip mono">→ {rule.ip}</span> : null}
              <RouteSelect t={t} choices={DOMAIN_ROUTES} value={rule.route} disabled={savingDomains}
                onChange={(route) => domainSaver.save(changeDomainRoute(domains, i, route))} />
              <button type="button" className="icon-btn" title={t.remove} aria-label={t.remove} disabled={savingDomains}
                onClick={() => domainSaver.save(removeAt(domains, i))}>{Ic.trash}</button>
            </div>
          ))}
        </div>
      </Fold>

      <Fold title={t.papp_title} sub={`${appState} · ${t.papp_sub}`} badge={processes.length || null} open={appOpen}
        onToggle={() => setAppOpen((o) => !o)} testid="fold-apps" always={<>
          <SwitchRow title={t.pctun_toggle} sub={t.pctun_toggle_d} on={tunOn} busy={tunSpinner}
            onClick={() => smart.toggle()} testid="switch-smart" />
          {tunOn && processes.length === 0 ? <div className="hint tone-amber">{t.pctun_empty_note}</div> : null}
          {tunOn && processes.length > 0 ? <div className="hint">{t.pctun_note}</div> : null}
          {!tunOn ? <div className="hint tone-amber">{t.papp_need_tun}</div> : null}
        </>}>
        <div className="add-row rule-add">
          <input className="input" placeholder={t.papp_add} value={processInput} disabled={appLocked}
            onChange={(e) => setProcessInput(e.target.value)} onKeyDown={(e) => e.key === "Enter" && addProcess()}
            data-testid="process-input" />
          <button type="button" className="btn btn-ghost" disabled={appLocked} onClick={browse} data-testid="browse">
            {picking ? <Spinner /> : Ic.folder}<span>{t.papp_browse}</span>
          </button>
          <RouteSelect t={t} choices={PROCESS_ROUTES} value={processRoute} disabled={appLocked}
            onChange={setProcessRoute} testid="process-route" />
          <button type="button" className="btn btn-accent" disabled={appLocked} onClick={addProcess}
            data-testid="process-add">{savingProcesses ? <Spinner /> : t.add}</button>
        </div>
        <div className="hint">{savingProcesses ? t.papp_saving : t.papp_hint}</div>
        <div className="rule-list" data-testid="process-rules">
          {processes.map((rule) => (
            <div key={rule.process} className="rule-row" data-testid="process-rule">
              <span className="rule-name mono">{rule.process}</span>
              <RouteSelect t={t} choices={PROCESS_ROUTES} value={rule.route} disabled={appLocked}
                onChange={(route) => processSaver.save(changeProcessRoute(processes, rule.process, route))} />
              <button type="button" className="icon-btn" title={t.remove} aria-label={t.remove} disabled={appLocked}
                onClick={() => processSaver.save(removeProcess(processes, rule.process))}>{Ic.trash}</button>
            </div>
          ))}
        </div>
      </Fold>
    </div>
  );
}
