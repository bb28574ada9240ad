// The run's credential of a page served on 127.0.0.1 (the headless run): the
// program opens the page at an address ending in "#token=<token>". The page
// takes it from there once, removes it from the address bar and keeps it for
// this tab only (sessionStorage, which no other origin can read), so a reload
// still works; every /api/ request sends it in TOKEN_HEADER. The window's own
// scheme has no credential: the page then sends no header.

export const TOKEN_HEADER = "X-Velmora-Token";
export const TOKEN_STORAGE_KEY = "velmora.token";
const FRAGMENT_KEY = "token";

// The credential for this page: from the address (which is then cleaned),
// else the one this tab kept, else "". Storage that cannot be used (a
// browser that refuses it) only costs the reload.
export function takeCredential({ location, history, storage }) {
  const fragment = new URLSearchParams((location.hash || "").replace(/^#/, ""));
  const fromAddress = fragment.get(FRAGMENT_KEY);
  if (fromAddress) {
    try {
      storage?.setItem(TOKEN_STORAGE_KEY, fromAddress);
    } catch {
      // kept in memory only
    }
    history.replaceState(history.state, "", location.pathname + location.search);
    return fromAddress;
  }
  try {
    return storage?.getItem(TOKEN_STORAGE_KEY) || "";
  } catch {
    return "";
  }
}
