// The screens of the other tabs. Each is created the first time its tab is
// opened and then kept; their content is added screen by screen.

import { React } from "./react.js";

function Heading({ title, sub }) {
  return (
    <div className="screen-head">
      <h1>{title}</h1>
      <p className="sub">{sub}</p>
    </div>
  );
}

export function ServersScreen({ t }) {
  return <div className="screen"><Heading title={t.srv_title} sub={t.srv_sub} /></div>;
}

export function RoutingScreen({ t }) {
  return <div className="screen"><Heading title={t.route_title} sub={t.route_sub} /></div>;
}

export function RulesScreen({ t }) {
  return <div className="screen"><Heading title={t.rules_title} sub={t.rules_sub} /></div>;
}

export function ShareScreen({ t }) {
  return <div className="screen"><Heading title={t.share_title} sub={t.share_sub} /></div>;
}

export function CorpScreen({ t }) {
  return <div className="screen"><Heading title={t.corp_title} sub={t.corp_sub} /></div>;
}

export function SettingsScreen({ t, onReplayIntro }) {
  return (
    <div className="screen">
      <Heading title={t.set_title} sub={t.set_sub} />
      <p className="hint">
        {t.about_note} · <button type="button" className="link" onClick={onReplayIntro}>{t.ob_replay}</button>
      </p>
    </div>
  );
}
