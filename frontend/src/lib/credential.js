// The run's credential of a page served on 127.0.0.1 (the headless run and
// the Windows program's browser window): the program opens the page at an
// address ending in "#token=<token>". The page takes it from there once,
// removes it from the address bar and keeps it in memory only: nothing of it
// is written to storage, which a browser may keep on disk (session storage
// among it). A reload, a copy of the address or a new tab therefore has no
// credential, the program refuses its requests, and the page says so (the
// transport's link, link.js). Every /api/ request sends the token in
// TOKEN_HEADER. The window's own scheme has no credential: the page then
// sends no header.
//
// The Windows program hands its address to the browser, whose command line
// other processes can read: it ends in "#code=<code>" instead, a one-time code
// that the page trades once for the token (POST CODE_EXCHANGE_PATH, the code
// in CODE_HEADER) and keeps as above.

export const TOKEN_HEADER = "X-Velmora-Token";
// Where an earlier page kept the token in session storage; what is left there
// is removed (forgetStoredCredential).
export const TOKEN_STORAGE_KEY = "velmora.token";
export const CODE_HEADER = "X-Velmora-Code";
export const CODE_EXCHANGE_PATH = "/token";
const FRAGMENT_KEY = "token";
const CODE_KEY = "code";

function fragmentValue(location, key) {
  return new URLSearchParams((location.hash || "").replace(/^#/, "")).get(key);
}

function cleanAddress(location, history) {
  history.replaceState(history.state, "", location.pathname + location.search);
}

// Removes the token an earlier page kept in `storage` (a browser's session
// storage may be written to disk with its profile). Storage that cannot be
// used holds nothing to remove.
export function forgetStoredCredential(storage) {
  try {
    storage?.removeItem(TOKEN_STORAGE_KEY);
  } catch {
    // nothing there to reach
  }
}

// The credential for this page: from the address (which is then cleaned),
// else "".
export function takeCredential({ location, history }) {
  const fromAddress = fragmentValue(location, FRAGMENT_KEY);
  if (!fromAddress) return "";
  cleanAddress(location, history);
  return fromAddress;
}

// As takeCredential, but an address with a one-time code answers the promise
// of the token it trades for (the address is cleaned at once); a code the
// program refuses, or no answer, gives "" (and the program then refuses the
// page's requests, or does not answer them).
export function takeCredentialOrTrade({ location, history, fetch }) {
  const code = fragmentValue(location, CODE_KEY);
  if (!code) return takeCredential({ location, history });
  cleanAddress(location, history);
  return tradeCode(code, fetch);
}

async function tradeCode(code, fetch) {
  try {
    const response = await fetch(CODE_EXCHANGE_PATH, {
      method: "POST",
      headers: { [CODE_HEADER]: code },
      cache: "no-store",
    });
    if (response.status === 200) {
      const { token } = await response.json();
      if (typeof token === "string" && token !== "") return token;
    }
  } catch {
    // no answer: as a refusal
  }
  return "";
}
