// The page's only channel to the program: HTTP requests under /api/.
//
// `api` never throws. A change (a request with a body, sent as POST) is tried
// once: without an answer it yields apiTransportError(), because repeating it
// could apply it twice. A read (GET) that gets no answer is tried once more
// after a short pause and then yields { transport_error: true }. A reply that
// is not JSON, or has a status outside 200-299, counts as no answer.
//
// A 403 is not a hiccup: the program refuses this page (its credential), and
// would refuse every request after it. The transport's link watch (link.js)
// then turns "refused", as it turns "lost" when the program stops answering at
// all; from then on `api` sends nothing and answers as for no answer, so no
// screen polls a program that refuses it or is gone.

import { systemClock } from "./clock.js";
import { TOKEN_HEADER } from "./credential.js";
import { createLinkWatch } from "./link.js";

export const API_READ_TIMEOUT = 9000;
export const API_MUTATION_TIMEOUT = 45000;
export const API_READ_RETRY_DELAY = 350;

export const TRANSPORT_ERROR_MSG = "Нет ответа от приложения. Проверяю фактическое состояние…";

export function apiTransportError() {
  return { ok: false, transport_error: true, msg: TRANSPORT_ERROR_MSG };
}

function hasBody(body) {
  return body !== undefined && body !== null;
}

// The status of a reply by which the program refuses the page.
export const REFUSED_STATUS = 403;

class Refused extends Error {}

// Builds `api` and `_fetchOnce` over `fetch` (the window's when not given);
// every request carries `token` in TOKEN_HEADER when there is one. `token`
// may be a promise of it (a one-time code still being traded): requests wait
// for it. `link` is the watch of whether the program answers (link.js).
// `recheck()` asks the program once for its status, also when the link is
// down, and resolves with the link's state after it.
export function createTransport({ fetch = (...a) => globalThis.fetch(...a), clock = systemClock, token = "", link = createLinkWatch({ clock }) } = {}) {
  const credential = Promise.resolve(token);
  // One attempt: resolves with the parsed reply, rejects on a time-out, a
  // network failure, a status outside 200-299 or a body that is not JSON
  // (with Refused for a 403). Tells the link what became of it.
  async function _fetchOnce(path, body, timeoutMs) {
    const headers = { "Content-Type": "application/json" };
    const known = await credential;
    if (known) headers[TOKEN_HEADER] = known;
    const attempt = link.begin();
    const controller = new AbortController();
    const timer = timeoutMs > 0 ? clock.setTimeout(() => controller.abort(), timeoutMs) : null;
    let response;
    try {
      const init = {
        method: hasBody(body) ? "POST" : "GET",
        headers,
        cache: "no-store",
        signal: controller.signal,
      };
      if (hasBody(body)) init.body = JSON.stringify(body);
      try {
        response = await fetch(path, init);
      } catch (error) {
        link.silent(attempt);
        throw error;
      }
      if (response.status === REFUSED_STATUS) {
        response.body?.cancel().catch(() => {});
        link.refused();
        throw new Refused("HTTP " + response.status);
      }
      link.answered();
      if (response.status < 200 || response.status > 299) {
        // Nobody reads the body of a failed reply: let the browser drop it.
        response.body?.cancel().catch(() => {});
        throw new Error("HTTP " + response.status);
      }
      return await response.json();
    } finally {
      if (timer !== null) clock.clearTimeout(timer);
    }
  }

  const linkDown = () => link.state() !== "ok";

  async function api(path, body, options = {}) {
    const given = typeof options.timeoutMs === "number" ? options.timeoutMs : null;
    if (hasBody(body)) {
      if (linkDown()) return apiTransportError();
      try {
        return await _fetchOnce(path, body, given ?? API_MUTATION_TIMEOUT);
      } catch {
        return apiTransportError();
      }
    }
    const timeout = given ?? API_READ_TIMEOUT;
    if (linkDown()) return { transport_error: true };
    try {
      return await _fetchOnce(path, undefined, timeout);
    } catch (error) {
      if (error instanceof Refused) return { transport_error: true };
      await clock.sleep(API_READ_RETRY_DELAY);
    }
    if (linkDown()) return { transport_error: true };
    try {
      return await _fetchOnce(path, undefined, timeout);
    } catch {
      return { transport_error: true };
    }
  }

  async function recheck() {
    if (link.state() === "refused") return "refused";
    try {
      await _fetchOnce("/api/status", undefined, API_READ_TIMEOUT);
    } catch {
      // the link says what it was
    }
    return link.state();
  }

  return { api, _fetchOnce, link, recheck };
}

// The reply conventions every screen applies. An action succeeded only when
// `ok` is exactly true.
export function isOk(reply) {
  return isObject(reply) && reply.ok === true;
}

export function isTransportError(reply) {
  return isObject(reply) && reply.transport_error === true;
}

export function isObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

// Shows the outcome of a changing request: nothing for a success (apart from
// its warning), state_verifying for no answer, else the program's own text.
// Returns true for a success.
export function reportReply(reply, push, t) {
  if (isOk(reply)) {
    if (typeof reply.warning === "string" && reply.warning !== "") push(reply.warning, "info");
    return true;
  }
  if (isTransportError(reply)) {
    push(t.state_verifying, "info");
  } else {
    push(replyMessage(reply, t), "err");
  }
  return false;
}

// The failure text of a reply: its `msg`, else t_err.
export function replyMessage(reply, t) {
  return isObject(reply) && typeof reply.msg === "string" && reply.msg !== "" ? reply.msg : t.t_err;
}
