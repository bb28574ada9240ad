import { React } from "./react.js";
import { Ic } from "./icons.jsx";
import { Spinner, TextsContext, useToasts } from "./common.jsx";
import { ConnScreen } from "./conn_screen.jsx";
import { Onboarding } from "./onboarding.jsx";
import { ServersScreen } from "./servers_screen.jsx";
import { RoutingScreen } from "./routing_screen.jsx";
import { RulesScreen } from "./rules_screen.jsx";
import { ShareScreen } from "./share_screen.jsx";
import { CorpScreen } from "./corp_screen.jsx";
import { SettingsScreen } from "./settings_screen.jsx";
import { I18N, LANGUAGES } from "../lib/i18n.js";
import { isObject } from "../lib/transport.js";
import { api, link, recheck } from "./transport_instance.js";
import { INITIAL_STATUS, createStatusCore, routeIsActive, serviceIsActive } from "../lib/status.js";
import { ZERO_SPEEDS, appendHistory } from "../lib/traffic.js";
import { createTrafficPoller } from "../lib/traffic_poll.js";
import { createConnectFlow } from "../lib/connect.js";
import { PROBE_EVENT, startLatencyCycle } from "../lib/latency.js";
import { decideOnboarding } from "../lib/onboarding.js";

const { useState, useEffect, useRef } = React;

export const STATUS_INTERVAL = 5000;
export const TRAFFIC_INTERVAL = 3000;

const TABS = [
  { id: "conn", label: "nav_conn", icon: "home" },
  { id: "srv", label: "nav_srv", icon: "srv" },
  { id: "route", label: "nav_route", icon: "route" },
  { id: "rules", label: "nav_rules", icon: "rules" },
  { id: "share", label: "nav_share", icon: "share" },
  { id: "corp", label: "nav_corp", icon: "corp" },
  { id: "set", label: "nav_set", icon: "set" },
];

function pageHidden() {
  return document.visibilityState === "hidden";
}

// What the page shows instead of the screens when the program refuses it (no
// credential, a stale one, a used code) or has stopped answering: it says so
// and how to get a working page, and shows no state of the program.
function LinkDown({ t, state }) {
  const [checking, setChecking] = useState(false);
  const lost = state === "lost";
  async function check() {
    setChecking(true);
    try {
      await recheck();
    } finally {
      setChecking(false);
    }
  }
  return (
    <section className="card" role="alert" data-testid="link-down" data-state={state}
      style={{ borderColor: "var(--red)", display: "flex", flexDirection: "column", gap: 10, marginTop: 40 }}>
      <h1 style={{ fontSize: 22, margin: 0, fontWeight: 650 }}>{lost ? t.link_lost_title : t.link_refused_title}</h1>
      <p className="sub">{lost ? t.link_lost_d : t.link_refused_d}</p>
      <p style={{ margin: 0 }}>{lost ? t.link_lost_how : t.link_refused_how}</p>
      {lost ? (
        <div>
          <button type="button" className="btn btn-accent" onClick={check} disabled={checking} data-testid="link-recheck">
            {checking ? <Spinner /> : t.link_recheck}
          </button>
        </div>
      ) : null}
    </section>
  );
}

function Logo({ lit }) {
  return (
    <div className={"logo" + (lit ? " lit" : "")}>
      <svg viewBox="0 0 32 32" width="30" height="30" aria-hidden="true">
        <circle cx="16" cy="16" r="13" fill="none" stroke="currentColor" strokeWidth="2" />
        <path d="M9 12l4 4-4 4M14 12l4 4-4 4M19 12l4 4-4 4" fill="none" stroke="currentColor" strokeWidth="2"
          strokeLinecap="round" strokeLinejoin="round" />
      </svg>
      <span>VELMORA</span>
    </div>
  );
}

export function App() {
  const [lang, setLang] = useState("ru");
  const t = I18N[lang];
  const [status, setStatus] = useState(INITIAL_STATUS);
  const [servers, setServers] = useState([]);
  const [active, setActive] = useState(-1);
  const [countries, setCountries] = useState([]);
  const [corp, setCorp] = useState({});
  const [tab, setTab] = useState("conn");
  const [visited, setVisited] = useState({ conn: true });
  const [busy, setBusy] = useState(false);
  const [traffic, setTraffic] = useState(null);
  const [speeds, setSpeeds] = useState(ZERO_SPEEDS);
  const [history, setHistory] = useState([]);
  const [introShown, setIntroShown] = useState(false);
  // Whether the program answers this page (link.js), and whether a status
  // has been read: until then the screens would show a state nobody read.
  const [linkState, setLinkState] = useState(link.state());
  const [statusRead, setStatusRead] = useState(false);
  // Raised when the introduction imported profiles: the servers screen, if
  // it was opened already, reads its list again.
  const [listRevision, setListRevision] = useState(0);
  const [push, toastArea] = useToasts();

  // What the timers and the flows read: always the latest values.
  const live = useRef({});
  live.current.status = status;
  live.current.tab = tab;
  live.current.t = t;
  const introDecided = useRef(false);
  const mainRef = useRef(null);

  const [page] = useState(() => {
    const core = createStatusCore({
      api,
      isHidden: pageHidden,
      onStatus: (s) => {
        live.current.status = s;
        setStatus(s);
        setStatusRead(true);
      },
      onActive: setActive,
    });

    async function loadServers() {
      const reply = await api("/api/servers");
      if (isObject(reply) && Array.isArray(reply.servers)) {
        setServers(reply.servers);
        setActive(Number.isInteger(reply.active) ? reply.active : -1);
      }
      return reply;
    }

    async function loadCorp() {
      const reply = await api("/api/corp");
      if (isObject(reply) && isObject(reply.corp)) setCorp(reply.corp);
    }

    const traffic = createTrafficPoller({
      api,
      isActive: () => !pageHidden() && live.current.tab === "conn" && routeIsActive(live.current.status),
      onReply: setTraffic,
      onSpeeds: (next) => {
        setSpeeds(next);
        setHistory((h) => appendHistory(h, next));
      },
    });

    const connect = createConnectFlow({
      api,
      getStatus: () => live.current.status,
      patchStatus: (keys) => {
        const next = { ...live.current.status, ...keys };
        live.current.status = next;
        setStatus(next);
      },
      beginNetworkAction: core.beginNetworkAction,
      loadStatus: () => core.loadStatus(false),
      loadServers,
      push,
      getT: () => live.current.t,
      setBusy,
    });

    return {
      ...core,
      loadServers,
      loadCorp,
      pollTraffic: traffic.poll,
      dropTrafficSample: traffic.drop,
      resetTraffic: () => {
        traffic.drop();
        setSpeeds(ZERO_SPEEDS);
        setHistory([]);
      },
      onToggle: connect.onToggle,
      refreshRuntime: () => Promise.all([core.loadStatus(true), loadServers(), loadCorp()]),
    };
  });

  useEffect(() => {
    setLinkState(link.state());
    return link.subscribe(setLinkState);
  }, []);
  const linkOk = linkState === "ok";

  // Start of the page: the first reads, the periodic polls, the window's
  // visibility and the background latency cycle; all of them end while the
  // program refuses the page or does not answer, and start again (with fresh
  // reads) when it answers again.
  useEffect(() => {
    if (!linkOk) return undefined;
    page.pollStatus(true);
    page.loadServers();
    api("/api/countries").then((reply) => {
      if (isObject(reply) && Array.isArray(reply.countries)) setCountries(reply.countries);
    });
    page.loadCorp();
    const statusTimer = setInterval(() => page.pollStatus(false), STATUS_INTERVAL);
    page.pollTraffic();
    const trafficTimer = setInterval(() => page.pollTraffic(), TRAFFIC_INTERVAL);

    function onVisibility() {
      const hidden = pageHidden();
      document.body.classList.toggle("app-hidden", hidden);
      if (hidden) {
        page.dropTrafficSample();
        setSpeeds(ZERO_SPEEDS);
      } else {
        page.pollStatus(true);
        page.pollTraffic();
      }
    }
    document.body.classList.toggle("app-hidden", pageHidden());
    document.addEventListener("visibilitychange", onVisibility);

    const stopLatency = startLatencyCycle({
      api,
      isNetworkActionRunning: page.isNetworkActionRunning,
      onProbe: (detail) => window.dispatchEvent(new CustomEvent(PROBE_EVENT, { detail })),
      loadServers: page.loadServers,
    });
    return () => {
      clearInterval(statusTimer);
      clearInterval(trafficTimer);
      document.removeEventListener("visibilitychange", onVisibility);
      stopLatency();
    };
  }, [page, linkOk]);

  const routeOn = routeIsActive(status);
  useEffect(() => {
    if (tab === "conn" && routeOn) page.pollTraffic();
  }, [page, tab, status.service, status.sys_proxy, status.tun, routeOn]);
  useEffect(() => {
    if (!routeOn) page.resetTraffic();
  }, [page, routeOn]);
  useEffect(() => {
    page.resetTraffic();
  }, [page, active]);

  // The introduction is decided once, on the first status that carries the
  // settings.
  useEffect(() => {
    if (introDecided.current || !isObject(status.settings)) return;
    introDecided.current = true;
    decideOnboarding(api, status.settings).then((show) => {
      if (show) setIntroShown(true);
    });
  }, [status]);

  function openTab(id) {
    setTab(id);
    setVisited((v) => (v[id] ? v : { ...v, [id]: true }));
    if (mainRef.current) mainRef.current.scrollTop = 0;
  }

  const common = { t, status, push, beginTransition: page.beginNetworkAction };
  // The connection screen names the profile Connect uses: the active one, or,
  // while none is chosen (a first import leaves the choice to the user), the
  // first, as the program's toggle does.
  const connActive = active >= 0 && active < servers.length ? active : servers.length > 0 ? 0 : -1;
  const screens = {
    conn: () => (
      <ConnScreen {...common} servers={servers} active={connActive} corp={corp} onToggle={page.onToggle} busy={busy}
        traffic={traffic} speeds={speeds} history={history} shown={tab === "conn"} />
    ),
    srv: () => <ServersScreen key={listRevision} {...common} refreshRuntime={page.refreshRuntime} />,
    route: () => <RoutingScreen {...common} lang={lang} countries={countries} />,
    rules: () => <RulesScreen {...common} />,
    share: () => <ShareScreen {...common} shown={tab === "share"} />,
    corp: () => <CorpScreen {...common} corp={corp} setCorp={setCorp} shown={tab === "corp"} />,
    set: () => <SettingsScreen {...common} onReplayIntro={() => setIntroShown(true)} />,
  };

  const langSwitch = (
    <div className="lang" role="group">
      {LANGUAGES.map((l) => (
        <button key={l.code} type="button" className={"lang-btn" + (lang === l.code ? " on" : "")}
          onClick={() => setLang(l.code)} data-lang={l.code}>{l.label}</button>
      ))}
    </div>
  );

  if (!linkOk) {
    return (
      <TextsContext.Provider value={t}>
        <div className="app">
          <aside className="sidebar">
            <Logo lit={false} />
            <div className="nav" />
            {langSwitch}
          </aside>
          <main className="main">
            <div className="column">
              <LinkDown t={t} state={linkState} />
            </div>
          </main>
        </div>
      </TextsContext.Provider>
    );
  }

  return (
    <TextsContext.Provider value={t}>
      <div className="app">
        <aside className="sidebar">
          <Logo lit={serviceIsActive(status)} />
          <nav className="nav">
            {TABS.map((item) => (
              <button key={item.id} type="button" className={"nav-item" + (tab === item.id ? " on" : "")}
                onClick={() => openTab(item.id)} data-tab={item.id}>
                {Ic[item.icon]}
                <span>{t[item.label]}</span>
                {item.id === "srv" && servers.length > 0 ? <span className="badge">{servers.length}</span> : null}
              </button>
            ))}
          </nav>
          {langSwitch}
        </aside>
        <main className="main" ref={mainRef}>
          <div className="column">
            {statusRead ? (
              TABS.filter((item) => visited[item.id]).map((item) => (
                <div key={item.id} className="tab-pane" hidden={tab !== item.id} data-pane={item.id}>
                  {screens[item.id]()}
                </div>
              ))
            ) : (
              <p className="sub" data-testid="state-loading"><Spinner /> {t.state_loading}</p>
            )}
          </div>
        </main>
        {introShown ? (
          <Onboarding t={t} api={api} profiles={servers.length}
            onClose={() => setIntroShown(false)}
            onOpenCorp={() => {
              setIntroShown(false);
              openTab("corp");
            }}
            onConnect={() => {
              setIntroShown(false);
              if (!routeIsActive(live.current.status)) page.onToggle();
            }}
            onImported={() => {
              page.loadServers();
              setListRevision((n) => n + 1);
            }} />
        ) : null}
        {toastArea}
      </div>
    </TextsContext.Provider>
  );
}
