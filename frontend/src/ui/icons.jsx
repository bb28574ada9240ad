import { React } from "./react.js";

function icon(...children) {
  return (
    <svg className="ic" viewBox="0 0 24 24" width="24" height="24" fill="none" stroke="currentColor"
      strokeWidth="1.8" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      {children.map((d, i) => (typeof d === "string" ? <path key={i} d={d} /> : React.cloneElement(d, { key: i })))}
    </svg>
  );
}

// The page's inline icons, 24 by 24, stroked in the current text colour.
export const Ic = {
  globe: icon(<circle cx="12" cy="12" r="9" />, "M3 12h18", "M12 3c2.5 2.6 3.8 5.6 3.8 9s-1.3 6.4-3.8 9c-2.5-2.6-3.8-5.6-3.8-9S9.5 5.6 12 3z"),
  home: icon("M4 11l8-7 8 7", "M6 9.5V20h12V9.5", "M10 20v-5h4v5"),
  chart: icon("M4 20V4", "M4 20h16", "M8 16l4-5 3 3 5-6"),
  conn: icon(<circle cx="12" cy="12" r="3" />, "M12 3v4", "M12 17v4", "M3 12h4", "M17 12h4"),
  srv: icon(<rect x="4" y="4" width="16" height="7" rx="2" />, <rect x="4" y="13" width="16" height="7" rx="2" />, "M8 7.5h.01", "M8 16.5h.01"),
  share: icon(<circle cx="6" cy="12" r="2.5" />, <circle cx="18" cy="6" r="2.5" />, <circle cx="18" cy="18" r="2.5" />, "M8.3 10.8l7.4-3.6", "M8.3 13.2l7.4 3.6"),
  route: icon(<circle cx="6" cy="18" r="2" />, <circle cx="18" cy="6" r="2" />, "M8 18h5a4 4 0 0 0 0-8h-2a4 4 0 0 1 0-8h5"),
  corp: icon(<rect x="4" y="7" width="16" height="13" rx="2" />, "M9 7V5a1 1 0 0 1 1-1h4a1 1 0 0 1 1 1v2", "M4 13h16"),
  set: icon(<circle cx="12" cy="12" r="3" />, "M12 2v3", "M12 19v3", "M4.9 4.9l2.1 2.1", "M17 17l2.1 2.1", "M2 12h3", "M19 12h3", "M4.9 19.1L7 17", "M17 7l2.1-2.1"),
  rules: icon("M8 6h12", "M8 12h12", "M8 18h12", "M4 6h.01", "M4 12h.01", "M4 18h.01"),
  power: icon("M12 3v9", "M6.3 6.3a8 8 0 1 0 11.4 0"),
  arrow: icon("M5 12h14", "M13 6l6 6-6 6"),
  check: icon("M5 12.5l4.5 4.5L19 7.5"),
  bolt: icon("M13 2L4 14h7l-1 8 9-12h-7l1-8z"),
  phone: icon(<rect x="7" y="2.5" width="10" height="19" rx="2" />, "M11 18.5h2"),
  folder: icon("M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"),
  chevd: icon("M6 9l6 6 6-6"),
  eye: icon("M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12z", <circle cx="12" cy="12" r="3" />),
  eyeoff: icon("M3 3l18 18", "M10.6 6.1A10 10 0 0 1 12 6c6.4 0 10 6 10 6a17 17 0 0 1-3.2 3.8", "M6.6 6.6C3.9 8.3 2 12 2 12s3.6 7 10 7a9.6 9.6 0 0 0 5.4-1.6", "M9.9 9.9a3 3 0 0 0 4.2 4.2"),
  close: icon("M6 6l12 12", "M18 6L6 18"),
  trash: icon("M4 7h16", "M9 7V4h6v3", "M6 7l1 13h10l1-13", "M10 11v6", "M14 11v6"),
};
