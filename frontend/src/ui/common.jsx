// The small pieces every screen uses: notices, the dialog and the flag.

import { React } from "./react.js";
import { Ic } from "./icons.jsx";
import { flagCode } from "../lib/labels.js";
import { I18N } from "../lib/i18n.js";

const { useState, useRef, useCallback, useEffect, useContext, createContext } = React;

// The dictionary of the page's current language, for the pieces that the
// screens draw without handing it down (the dialog's own button). The root
// provides it.
export const TextsContext = createContext(I18N.ru);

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

const FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), ' +
  'textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function focusablesIn(root) {
  if (!root) return [];
  return [...root.querySelectorAll(FOCUSABLE)].filter((el) => el.getClientRects().length > 0);
}

// The dialogs open now, the newest last: only the newest holds the focus.
const openDialogs = [];

// Makes the element `ref` holds a dialog for the keyboard: when it opens it
// takes the focus (to its element marked data-autofocus, else to its first
// control, unless a control of its own has it already); it keeps it (Tab and
// Shift+Tab go round its own controls, and focus that lands elsewhere comes
// back); Escape calls onClose; when it closes the focus goes back where it
// was. `also` is a selector of controls outside it that stay in reach, after
// its own (the language switch over the introduction); `focusKey`, when it
// changes, makes it take the focus again (a new step of the introduction).
export function useDialogFocus(ref, onClose, { also, focusKey } = {}) {
  const latest = useRef(onClose);
  latest.current = onClose;
  // Where the focus was before the dialog opened: read while it is first
  // drawn, before a control of its own (autoFocus) takes the focus.
  const opener = useRef(undefined);
  if (opener.current === undefined) opener.current = typeof document === "undefined" ? null : document.activeElement;

  useEffect(() => {
    const entry = { ref };
    openDialogs.push(entry);
    const before = opener.current;
    const top = () => openDialogs[openDialogs.length - 1] === entry;
    const inside = (el) =>
      el instanceof Node && (ref.current?.contains(el) || (also ? [...document.querySelectorAll(also)].some((x) => x.contains(el)) : false));
    const controls = () => {
      const own = focusablesIn(ref.current);
      const extra = also ? [...document.querySelectorAll(also)].flatMap((x) => focusablesIn(x)) : [];
      return own.concat(extra);
    };
    function onKey(e) {
      if (!top()) return;
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        latest.current?.();
        return;
      }
      if (e.key !== "Tab") return;
      const list = controls();
      e.preventDefault();
      if (list.length === 0) return;
      const at = list.indexOf(document.activeElement);
      const next = e.shiftKey ? (at <= 0 ? list.length - 1 : at - 1) : (at < 0 || at === list.length - 1 ? 0 : at + 1);
      list[next].focus();
    }
    function onFocusIn(e) {
      if (!top() || inside(e.target)) return;
      takeFocus(ref.current);
    }
    document.addEventListener("keydown", onKey, true);
    document.addEventListener("focusin", onFocusIn, true);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      document.removeEventListener("focusin", onFocusIn, true);
      const at = openDialogs.indexOf(entry);
      if (at >= 0) openDialogs.splice(at, 1);
      const active = document.activeElement;
      const lost = !active || active === document.body || !active.isConnected || ref.current?.contains(active);
      if (lost && before instanceof HTMLElement && before.isConnected && before !== document.body) before.focus();
    };
  }, [ref, also]);

  // On opening, and again whenever focusKey changes.
  useEffect(() => {
    const root = ref.current;
    if (!root) return;
    const active = document.activeElement;
    if (focusKey === undefined && root.contains(active) && active !== root) return;
    takeFocus(root);
  }, [ref, focusKey]);
}

function takeFocus(root) {
  if (!root) return;
  const preferred = root.querySelector("[data-autofocus]");
  const target = preferred && preferred.getClientRects().length > 0 ? preferred : focusablesIn(root)[0];
  if (target) target.focus();
  else {
    if (!root.hasAttribute("tabindex")) root.setAttribute("tabindex", "-1");
    root.focus();
  }
}

export function Modal({ title, sub, content, onClose, onOk, okLabel, danger, wide }) {
  const t = useContext(TextsContext) || I18N.ru;
  const box = useRef(null);
  useDialogFocus(box, onClose);
  return (
    <div className="modal-overlay" onClick={onClose}>
      <div className={"modal" + (wide ? " modal-wide" : "")} role="dialog" aria-modal="true" aria-label={title}
        ref={box} onClick={(e) => e.stopPropagation()}>
        <div className="modal-title">{title}</div>
        {sub ? <div className="modal-sub">{sub}</div> : null}
        <div className="modal-body">{content}</div>
        <div className="modal-buttons">
          <button type="button" className="btn btn-ghost" onClick={onClose}>{t.cancel}</button>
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
