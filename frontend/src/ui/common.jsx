// The small pieces every screen uses: notices, the dialog and the flag.

import { React } from "./react.js";
import { Ic } from "./icons.jsx";
import { flagCode } from "../lib/labels.js";

const { useState, useRef, useCallback, useEffect } = React;

export const TOAST_LIFETIME = 3200;
const TOAST_ICONS = { ok: "✓", err: "✕", info: "→" };

// [push(message, kind), area]: push shows a notice ("ok", "err" or "info")
// for 3.2 s; area is the element that stacks them.
export function useToasts() {
  const [toasts, setToasts] = useState([]);
  const next = useRef(0);
  const push = useCallback((message, kind = "info") => {
    const id = ++next.current;
    const k = kind === "ok" || kind === "err" ? kind : "info";
    setToasts((list) => list.concat([{ id, message: String(message), kind: k }]));
    setTimeout(() => setToasts((list) => list.filter((x) => x.id !== id)), TOAST_LIFETIME);
  }, []);
  const area = (
    <div className="toasts" role="status" aria-live="polite">
      {toasts.map((x) => (
        <div key={x.id} className={"toast toast-" + x.kind}>
          <span className="toast-ic">{TOAST_ICONS[x.kind]}</span>
          <span className="toast-msg">{x.message}</span>
        </div>
      ))}
    </div>
  );
  return [push, area];
}

export function Modal({ title, sub, content, onClose, onOk, okLabel, danger, wide }) {
  return (
    <div className="modal-overlay" onClick={onClose}>
      <div className={"modal" + (wide ? " modal-wide" : "")} role="dialog" aria-modal="true"
        onClick={(e) => e.stopPropagation()}>
        <div className="modal-title">{title}</div>
        {sub ? <div className="modal-sub">{sub}</div> : null}
        <div className="modal-body">{content}</div>
        <div className="modal-buttons">
          <button type="button" className="btn btn-ghost" onClick={onClose}>Отмена</button>
          {onOk ? (
            <button type="button" className={"btn " + (danger ? "btn-danger" : "btn-accent")} onClick={onOk}>
              {okLabel || "OK"}
            </button>
          ) : null}
        </div>
      </div>
    </div>
  );
}

// The flag of a country code, or the globe when there is no usable code or
// its image does not load.
export function Flag({ cc }) {
  const code = flagCode(cc);
  const [failed, setFailed] = useState("");
  useEffect(() => setFailed(""), [code]);
  if (code === "" || failed === code) {
    return <span className="flag flag-globe" data-flag="globe">{Ic.globe}</span>;
  }
  return (
    <img className="flag" src={"flags/" + code + ".png"} alt={code.toUpperCase()} draggable={false}
      data-flag={code} onError={() => setFailed(code)} />
  );
}

export function Spinner() {
  return <span className="spinner" aria-hidden="true" />;
}

export function Heading({ title, sub }) {
  return (
    <div className="screen-head">
      <h1>{title}</h1>
      <p className="sub">{sub}</p>
    </div>
  );
}

// A row with a title, its explanation and a switch; `busy` shows a spinner in
// place of the knob and makes the row inert, as does `disabled`.
export function SwitchRow({ title, sub, on, busy, disabled, onClick, testid }) {
  const inert = busy || disabled;
  return (
    <div className={"switch-row" + (inert ? " inert" : "")}>
      <div className="switch-text">
        <div className="switch-title">{title}</div>
        {sub ? <div className="switch-sub">{sub}</div> : null}
      </div>
      {busy ? <Spinner /> : null}
      <button type="button" role="switch" aria-checked={on === true} aria-busy={busy ? "true" : undefined}
        className={"switch" + (on === true ? " on" : "")} disabled={inert} onClick={onClick} data-testid={testid}
        aria-label={title}>
        <span className="knob" />
      </button>
    </div>
  );
}

// A card whose content opens and closes under its heading.
// `always` stands under the heading whether the fold is open or not.
export function Fold({ title, sub, badge, open, onToggle, children, testid, locked, always }) {
  return (
    <section className={"card fold" + (open ? " open" : "")} data-testid={testid}>
      <button type="button" className="fold-head" onClick={locked ? undefined : onToggle} aria-expanded={open}>
        <span className="fold-title">
          {title}
          {badge ? <span className="badge">{badge}</span> : null}
        </span>
        {sub ? <span className="fold-sub">{sub}</span> : null}
        <span className="fold-chev">{Ic.chevd}</span>
      </button>
      {always ? <div className="fold-always">{always}</div> : null}
      {open ? <div className="fold-body">{children}</div> : null}
    </section>
  );
}
