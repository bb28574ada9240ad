import { React } from "./react.js";
import { Spinner, useDialogFocus } from "./common.jsx";
import { fill } from "../lib/i18n.js";
import { importRequest } from "../lib/servers.js";
import { importOutcome } from "../lib/onboarding.js";

const { useState, useRef, useEffect } = React;

export const IMPORT_STEP_DELAY = 700;

// The first-run introduction: three steps (the channels, adding servers, the
// corporate network). `profiles` is the number of profiles the page knows;
// `onImported` is called after an import that may have changed the list, so
// that the page reads it again. It holds the focus while shown (the language
// switch stays in reach), and Escape closes it as "skip" does.
export function Onboarding({ t, api, profiles, onClose, onConnect, onOpenCorp, onImported }) {
  const [step, setStep] = useState(1);
  const [textValue, setTextValue] = useState("");
  const [importing, setImporting] = useState(false);
  const [added, setAdded] = useState(0);
  const [skipped, setSkipped] = useState(0);
  const [refusals, setRefusals] = useState({ count: "", list: [] });
  const [error, setError] = useState("");
  const card = useRef(null);
  useDialogFocus(card, onClose, { also: ".lang", focusKey: step });
  // The button disabled during an import drops the focus: it gets it back.
  useEffect(() => {
    const button = card.current?.querySelector('[data-testid="ob-import-btn"]');
    if (!importing && button && !card.current.contains(document.activeElement)) button.focus();
  }, [importing]);

  async function importNow() {
    if (importing) return;
    const value = textValue.trim();
    if (value === "") {
      setStep(3);
      return;
    }
    // A text the program could not read whole is refused here, as on the
    // servers screen.
    const request = importRequest(value, t);
    if (request.error) {
      setError(request.error);
      return;
    }
    setImporting(true);
    setError("");
    setRefusals({ count: "", list: [] });
    const reply = await api("/api/import", request.body);
    setImporting(false);
    // As the servers screen: what was added, what was there already, and
    // what the program refused, named.
    const outcome = importOutcome(reply, t);
    if (outcome.reload) onImported?.();
    if (outcome.added > 0) {
      setAdded((n) => n + outcome.added);
      setTextValue("");
    }
    setSkipped(outcome.skipped);
    setRefusals({ count: outcome.refusedCount, list: outcome.refusals });
    setError(outcome.error);
    if (outcome.advance) setTimeout(() => setStep(3), IMPORT_STEP_DELAY);
  }

  const channels = [
    ["var(--accent)", t.ch_server, t.ob_srv_d],
    ["var(--green)", t.ch_direct, t.ob_dir_d],
    ["var(--amber)", t.ch_corp, t.ob_corp_d],
  ];
  const canConnect = profiles > 0 || added > 0;

  return (
    <div className="ob-overlay">
      <div className="ob-card" role="dialog" aria-modal="true" aria-label="Velmora" data-testid="onboarding" data-step={step}
        ref={card}>
        <div className="ob-brand">VELMORA</div>
        {step === 1 ? (
          <>
            <h2>{t.ob_t1}</h2>
            <p className="sub">{t.ob_d1}</p>
            <div className="ob-channels">
              {channels.map(([colour, name, description]) => (
                <div key={name} className="ob-channel">
                  <span className="dot" style={{ background: colour }} />
                  <b>{name}</b>
                  <span className="sub">{description}</span>
                </div>
              ))}
            </div>
          </>
        ) : null}
        {step === 2 ? (
          <>
            <h2>{t.imp_add}</h2>
            <p className="sub">{t.ob_d2}</p>
            {profiles > 0 && added === 0 ? <p className="ob-have">{fill(t.ob_have, { n: profiles })}</p> : null}
            <textarea className="input ob-text" placeholder={t.imp_ph} value={textValue}
              onChange={(e) => setTextValue(e.target.value)} data-testid="ob-import" data-autofocus />
            <div className="hint">{t.imp_hint}</div>
            {added > 0 || skipped > 0 ? (
              <div className="ob-added" data-testid="ob-added">
                {fill(t.ob_added, { n: added })}{skipped > 0 ? ` · ${skipped} ${t.t_dup}` : ""}
              </div>
            ) : null}
            {refusals.list.length > 0 ? (
              <div className="ob-error" data-testid="ob-refused">
                <div>{fill(t.ob_refused, { n: refusals.count })}</div>
                <ul style={{ margin: "4px 0 0", paddingLeft: 18, maxHeight: 120, overflowY: "auto", userSelect: "text" }}>
                  {refusals.list.map((message, i) => <li key={i}>{message}</li>)}
                </ul>
              </div>
            ) : null}
            {error ? <div className="ob-error" data-testid="ob-error">{error}</div> : null}
          </>
        ) : null}
        {step === 3 ? (
          <>
            <h2>{t.nav_corp}</h2>
            <p className="sub">{t.ob_d3}</p>
          </>
        ) : null}
        <div className="ob-dots">
          {[1, 2, 3].map((n) => <span key={n} className={"ob-dot" + (n === step ? " on" : "")} />)}
        </div>
        <div className="ob-actions">
          {step === 1 ? <button type="button" className="link" onClick={onClose}>{t.ob_skip}</button> : null}
          {step === 2 ? <button type="button" className="link" onClick={() => setStep(3)}>{t.ob_skip}</button> : null}
          {step === 3 ? <button type="button" className="link" onClick={onOpenCorp}>{t.ob_corp_go}</button> : null}
          {step === 1 ? (
            <button type="button" className="btn btn-accent" onClick={() => setStep(2)} data-autofocus>{t.ob_next}</button>
          ) : null}
          {step === 2 ? (
            <button type="button" className="btn btn-accent" onClick={importNow} disabled={importing} data-testid="ob-import-btn">
              {importing ? <Spinner /> : textValue.trim() !== "" ? t.imp_btn : t.ob_next}
            </button>
          ) : null}
          {step === 3 ? (
            canConnect ? (
              <button type="button" className="btn btn-accent" onClick={onConnect} data-testid="ob-connect" data-autofocus>
                {t.ob_connect}
              </button>
            ) : (
              <button type="button" className="btn btn-accent" onClick={onClose} data-testid="ob-done" data-autofocus>{t.ob_done}</button>
            )
          ) : null}
        </div>
      </div>
    </div>
  );
}
