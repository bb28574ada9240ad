// The page's one transport, shared by the root and every screen, with the
// run's credential when the page has one (memory only: see credential.js).
import { forgetStoredCredential, takeCredentialOrTrade } from "../lib/credential.js";
import { createTransport } from "../lib/transport.js";

forgetStoredCredential(safeSessionStorage());

const token = takeCredentialOrTrade({
  location: window.location,
  history: window.history,
  fetch: (...a) => globalThis.fetch(...a),
});

// window.sessionStorage throws where the browser refuses storage.
function safeSessionStorage() {
  try {
    return window.sessionStorage;
  } catch {
    return null;
  }
}

// `link` tells whether the program answers the page ("ok", "refused",
// "lost"); `recheck` asks it once more.
export const { api, link, recheck } = createTransport({ token });
