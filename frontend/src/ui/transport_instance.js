// The page's one transport, shared by the root and every screen, with the
// run's credential when the page has one.
import { takeCredentialOrTrade } from "../lib/credential.js";
import { createTransport } from "../lib/transport.js";

const token = takeCredentialOrTrade({
  location: window.location,
  history: window.history,
  storage: safeSessionStorage(),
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

export const { api } = createTransport({ token });
