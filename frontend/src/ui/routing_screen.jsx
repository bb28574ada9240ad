import { React } from "./react.js";
import { Flag, Heading, Modal, Spinner, SwitchRow } from "./common.jsx";
import { api } from "./transport_instance.js";
import { createListSaver } from "../lib/list_saver.js";
import { saveSwitch } from "../lib/settings.js";
import { countryName, pickerCountries } from "../lib/labels.js";
import { isObject } from "../lib/transport.js";

const { useState, useEffect, useRef } = React;

const FIXED_COUNTRY = "ru";
const DEFAULT_SETTINGS = { use_managed_list: true, block_ads: false };

// The options a reply holds (its `opts`, or the reply itself), or null.
function optsOf(reply) {
  const source = isObject(reply) && isObject(reply.opts) ? reply.opts : reply;
  if (!isObject(source) || !Array.isArray(source.countries)) return null;
  const countries = source.countries.filter((c) => typeof c === "string");
  return { countries: countries.length ? countries : [FIXED_COUNTRY], private_direct: source.private_direct !== false };
}

export function RoutingScreen({ t, lang, status, push, beginTransition, countries }) {
  const [opts, setOpts] = useState({ countries: [FIXED_COUNTRY], private_direct: true });
  const [changing, setChanging] = useState(false);
  const [settings, setSettings] = useState(isObject(status.settings) ? status.settings : DEFAULT_SETTINGS);
  const [savingSettings, setSavingSettings] = useState(false);
  const [picker, setPicker] = useState(false);
  const [search, setSearch] = useState("");
  const live = useRef({});
  live.current = { t, opts, settings };
  const settingsLock = useRef(false);

  const [saver] = useState(() => createListSaver({
    api,
    beginNetworkAction: () => live.current.begin(),
    push,
    getT: () => live.current.t,
    path: "/api/routing_simple",
    read: optsOf,
    saved: (reply, sent) => optsOf(reply) || sent,
    body: (next) => ({ opts: next }),
    get: () => live.current.opts,
    set: setOpts,
    setBusy: setChanging,
  }));
  live.current.begin = beginTransition;

  useEffect(() => {
    saver.load();
  }, [saver]);

  // The switches follow the status whenever no save of them runs.
  useEffect(() => {
    if (!settingsLock.current && isObject(status.settings)) setSettings(status.settings);
  }, [status.settings]);

  async function flip(key) {
    if (settingsLock.current) return;
    settingsLock.current = true;
    try {
      await saveSwitch(key, {
        api, beginNetworkAction: beginTransition, push, t, shown: live.current.settings, show: setSettings,
        setBusy: setSavingSettings,
        onTransport: async (previous) => {
          const reply = await api("/api/status");
          setSettings(isObject(reply) && isObject(reply.settings) ? reply.settings : previous);
        },
      });
    } finally {
      settingsLock.current = false;
    }
  }

  function applyCountries(list) {
    if (saver.isSaving()) return;
    saver.save({ countries: list, private_direct: live.current.opts.private_direct });
  }

  function toggleCountry(cc) {
    if (cc === FIXED_COUNTRY) return;
    const current = live.current.opts.countries;
    applyCountries(current.includes(cc) ? current.filter((c) => c !== cc) : current.concat([cc]));
  }

  const list = Array.isArray(countries) ? countries : [];
  const found = pickerCountries(list, search, lang);
  const closePicker = () => {
    setPicker(false);
    setSearch("");
  };

  return (
    <div className="screen">
      <Heading title={t.route_title} sub={t.route_sub} />

      <section className="card">
        <div className="card-title">{t.lists_title}</div>
        <div className="card-sub">{t.lists_sub}</div>
        <SwitchRow title={t.lists_blocked} sub={t.lists_blocked_d} on={settings.use_managed_list === true}
          busy={savingSettings} onClick={() => flip("use_managed_list")} testid="switch-managed" />
        <SwitchRow title={t.lists_ads} sub={t.lists_ads_d} on={settings.block_ads === true}
          busy={savingSettings} onClick={() => flip("block_ads")} testid="switch-ads" />
      </section>

      <section className="card">
        <div className="card-title">{t.r_direct_c}</div>
        <div className="card-sub">{t.r_direct_d}</div>
        <div className="pills" data-testid="countries">
          {opts.countries.map((cc) => (
            <span key={cc} className="pill" data-cc={cc}>
              <Flag cc={cc} />
              <span>{countryName(list, cc, lang)}</span>
              {cc !== FIXED_COUNTRY ? (
                <button type="button" className="pill-x" disabled={changing} onClick={() => toggleCountry(cc)}
                  aria-label={"✕ " + cc} data-testid="country-remove">✕</button>
              ) : null}
            </span>
          ))}
          <button type="button" className="pill pill-add" disabled={changing} onClick={() => setPicker(true)}
            data-testid="country-add">+ {t.add_country}</button>
          {changing ? <Spinner /> : null}
        </div>
        <div className="hint">{t.r_rest}</div>
      </section>

      {picker ? (
        <Modal wide title={t.pick_country} onClose={closePicker} onOk={closePicker} okLabel="OK" content={
          <div className="picker">
            <input className="input" autoFocus value={search} onChange={(e) => setSearch(e.target.value)}
              data-testid="country-search" />
            <div className="picker-list">
              {found.map((c) => {
                const chosen = opts.countries.includes(c.cc);
                return (
                  <button key={c.cc} type="button" className={"picker-item" + (chosen ? " on" : "")} disabled={changing}
                    onClick={() => toggleCountry(c.cc)} data-cc={c.cc} data-testid="country-item">
                    <Flag cc={c.cc} />
                    <span>{countryName(list, c.cc, lang)}</span>
                    {chosen ? <span className="check">✓</span> : null}
                  </button>
                );
              })}
            </div>
          </div>
        } />
      ) : null}
    </div>
  );
}
