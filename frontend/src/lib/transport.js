// The page's only channel to the program: HTTP requests under /api/.
//
// `api` never throws. A change (a request with a body, sent as POST) is tried
// once: without an answer it yields apiTransportError(), because repeating it
// could apply it twice. A read (GET) that gets no answer is tried once more
// after a short pause and then yields { transport_error: true }. A reply that
// is not JSON, or has a status outside 200-299, counts as no answer.

import { systemClock } from "./clock.js";
import { TOKEN_HEADER } from "./credential.js";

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

// Builds `api` and `_fetchOnce` over `fetch` (the window's when not given);
// every request carries `token` in TOKEN_HEADER when there is one. `token`
// may be a promise of it (a one-time code still being traded): requests wait
// for it.
export function createTransport({ fetch = (...a) => globalThis.fetch(...a), clock = systemClock, token = "" } = {}) {
  const credential = Promise.resolve(token);
  // One attempt: resolves with the parsed reply, rejects on a time-out, a
  // network failure, a status outside 200-299 or a body that is not JSON.
  async function _fetchOnce(path, body, timeoutMs) {
    const headers = { "Content-Type": "application/json" };
    const known = await credential;
    if (known) headers[TOKEN_HEADER] = known;
    const controller = new AbortController();
    const timer = timeoutMs > 0 ? clock.setTimeout(() => controller.abort(), timeoutMs) : null;
    try {
      const init = {
        method: hasBody(body) ? "POST" : "GET",
        headers,
        cache: "no-store",
        signal: controller.signal,
      };
      if (hasBody(body)) init.body = JSON.stringify(body);
      const response = await fetch(path, init);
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

  async function api(path, body, options = {}) {
    const given = typeof options.timeoutMs === "number" ? options.timeoutMs : null;
    if (hasBody(body)) {
      try {
        return await _fetchOnce(path, body, given ?? API_MUTATION_TIMEOUT);
      } catch {
        return apiTransportError();
      }
    }
    const timeout = given ?? API_READ_TIMEOUT;
    try {
      return await _fetchOnce(path, undefined, timeout);
    } catch {
      await clock.sleep(API_READ_RETRY_DELAY);
    }
    try {
      return await _fetchOnce(path, undefined, timeout);
    } catch {
      return { transport_error: true };
    }
  }

  return { api, _fetchOnce };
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
