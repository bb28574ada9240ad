// A fetch that answers from a script of handlers, one call at a time, and
// records every call (path, method, body, whether it was aborted).

export function jsonResponse(value, status = 200) {
  return { status, json: async () => value };
}

export function textResponse(text, status = 200) {
  return {
    status,
    json: async () => JSON.parse(text),
  };
}

// handler(call) returns a response, a promise of one, or "hang" (never
// answers, but rejects like the browser when the request is aborted).
export function fakeFetch(handler) {
  const calls = [];
  const fetch = (path, init = {}) => {
    const call = { path, method: init.method, body: init.body === undefined ? undefined : JSON.parse(init.body), init, aborted: false };
    calls.push(call);
    const answer = handler(call, calls.length);
    if (answer === "hang") {
      return new Promise((_, reject) => {
        init.signal?.addEventListener("abort", () => {
          call.aborted = true;
          reject(new DOMException("aborted", "AbortError"));
        });
      });
    }
    return Promise.resolve(answer);
  };
  return { fetch, calls };
}
