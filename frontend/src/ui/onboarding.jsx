import { React } from "./react.js";
import { Spinner } from "./common.jsx";
import { fill } from "../lib/i18n.js";
import { importRequest } from "../lib/servers.js";
import { isObject } from "../lib/transport.js";

const { useState } = React;

export const IMPORT_STEP_DELAY = 700;

// The first-run introduction: three steps (the channels, adding servers, the
// corporate network). `profiles` is the number of profiles the page knows.
export function Onboarding({ t, api, profiles, onClose, onConnect, onOpenCorp }) {
  const [step, setStep] = useState(1);
  const [textValue, setTextValue] = useState("");
  const [importing, setImporting] = useState(false);
  const [added, setAdded] = useState(0);
  const [error, setError] = useState("");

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
    const reply = await api("/api/import", request.body);
    setImporting(false);
    const count = isObject(reply) && Number.isInteger(reply.added) ? reply.added : 0;
    if (count > 0) {
      setAdded((n) => n + count);
      setTimeout(() => setStep(3), IMPORT_STEP_DELAY);
    } else {
      setError(t.ob_imp_err);
    }
  }

  const channels = [
    ["var(--accent)", t.ch_server, t.ob_srv_d],
    ["var(--green)", t.ch_direct, t.ob_dir_d],
    ["var(--amber)", t.ch_corp, t.ob_corp_d],
  ];
  const canConnect = profiles > 0 || added > 0;

  return (
    <div className="ob-overlay">
      <div className="ob-card" role="dialog" aria-modal="true" data-testid="onboarding" data-step={step}>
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
            {profiles > 0 ? <p className="ob-have">{fill(t.ob_have, { n: profiles })}</p> : null}
            <textarea className="input ob-text" placeholder={t.imp_ph} value={textValue}
              onChange={(e) => setTextValue(e.target.value)} data-testid="ob-import" />
            <div className="hint">{t.imp_hint}</div>
            {added > 0 ? <div className="ob-added">{fill(t.ob_added, { n: added })}</div> : null}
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
          {step === 1 ? <button type="button" className="btn btn-accent" onClick={() => setStep(2)}>{t.ob_next}</button> : null}
          {step === 2 ? (
            <button type="button" className="btn btn-accent" onClick={importNow} disabled={importing} data-testid="ob-import-btn">
              {importing ? <Spinner /> : textValue.trim() !== "" ? t.imp_btn : t.ob_next}
            </button>
          ) : null}
          {step === 3 ? (
            canConnect ? (
              <button type="button" className="btn btn-accent" onClick={onConnect} data-testid="ob-connect">{t.ob_connect}</button>
            ) : (
              <button type="button" className="btn btn-accent" onClick={onClose}>{t.ob_done}</button>
            )
          ) : null}
        </div>
      </div>
    </div>
  );
}
