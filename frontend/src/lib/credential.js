// The run's credential of a page served on 127.0.0.1 (the headless run): the
// program opens the page at an address ending in "#token=<token>". The page
// takes it from there once, removes it from the address bar and keeps it for
// this tab only (sessionStorage, which no other origin can read), so a reload
// still works; every /api/ request sends it in TOKEN_HEADER. The window's own
// scheme has no credential: the page then sends no header.
//
// The Windows program hands its address to the browser, whose command line
// other processes can read: it ends in "#code=<code>" instead, a one-time code
// that the page trades once for the token (POST CODE_EXCHANGE_PATH, the code
// in CODE_HEADER) and keeps as above.

export const TOKEN_HEADER = "X-Velmora-Token";
export const TOKEN_STORAGE_KEY = "velmora.token";
export const CODE_HEADER = "X-Velmora-Code";
export const CODE_EXCHANGE_PATH = "/token";
const FRAGMENT_KEY = "token";
const CODE_KEY = "code";

function fragmentValue(location, key) {
  return new URLSearchParams((location.hash || "").replace(/^#/, "")).get(key);
}

function keep(storage, token) {
  try {
    storage?.setItem(TOKEN_STORAGE_KEY, token);
  } catch {
    // kept in memory only
  }
}

function kept(storage) {
  try {
    return storage?.getItem(TOKEN_STORAGE_KEY) || "";
  } catch {
    return "";
  }
}

// The credential for this page: from the address (which is then cleaned),
// else the one this tab kept, else "". Storage that cannot be used (a
// browser that refuses it) only costs the reload.
export function takeCredential({ location, history, storage }) {
  const fromAddress = fragmentValue(location, FRAGMENT_KEY);
  if (fromAddress) {
    keep(storage, fromAddress);
    history.replaceState(history.state, "", location.pathname + location.search);
    return fromAddress;
  }
  return kept(storage);
}

// As takeCredential, but an address with a one-time code answers the promise
// of the token it trades for (the address is cleaned at once); a code the
// program refuses, or no answer, leaves the token this tab kept, else "".
export function takeCredentialOrTrade({ location, history, storage, fetch }) {
  const code = fragmentValue(location, CODE_KEY);
  if (!code) return takeCredential({ location, history, storage });
  history.replaceState(history.state, "", location.pathname + location.search);
  return tradeCode(code, { storage, fetch });
}

async function tradeCode(code, { storage, fetch }) {
  try {
    const response = await fetch(CODE_EXCHANGE_PATH, {
      method: "POST",
      headers: { [CODE_HEADER]: code },
      cache: "no-store",
    });
    if (response.status === 200) {
      const { token } = await response.json();
      if (typeof token === "string" && token !== "") {
        keep(storage, token);
        return token;
      }
    }
  } catch {
    // no answer: as a refusal
  }
  return kept(storage);
}
