// A list the page shows and saves as a whole (direct countries, domain rules,
// per-application rules), with a revision counter: every read and every save
// raises it, and an answer is applied only while its revision is still the
// newest, so a late answer of an older read or save never replaces a newer
// list. One save of the list runs at a time (its own lock), and each save goes
// through the page's one-network-action lock.

import { isObject, isOk, isTransportError, replyMessage } from "./transport.js";

// deps:
//   api, beginNetworkAction, push(msg, kind), getT()
//   path                 the endpoint (GET reads, POST saves)
//   read(reply)          the list a read's reply holds, or null
//   saved(reply, sent)   the list a successful save's reply holds
//   body(list)           the request body of a save
//   onFailure            "reread": read the list again after a failed save;
//                        "restore": show the list from before the save
//   onTransport          "reread" (default) or "none"
//   successText(t)       the notice of a successful save, or "" for none
//   get(), set(list)     the shown list
//   setBusy(bool)        marks the save as running
export function createListSaver(deps) {
  const {
    api, beginNetworkAction, push, getT, path, read, saved, body, get, set, setBusy = () => {},
    onFailure = "reread", onTransport = "reread", successText = () => "",
  } = deps;
  let revision = 0;
  let saving = false;

  async function reread(myRevision, fallback) {
    const reply = await api(path);
    if (myRevision !== revision) return;
    const list = read(reply);
    if (list !== null) set(list);
    else if (fallback !== undefined) set(fallback);
  }

  // Reads the list; applied unless a newer read or save began meanwhile.
  async function load() {
    const myRevision = ++revision;
    await reread(myRevision);
  }

  // Shows `list` at once and saves it. Returns false when it was not sent.
  async function save(list) {
    if (saving) return false;
    const finish = beginNetworkAction();
    if (!finish) {
      push(getT().state_busy, "info");
      return false;
    }
    saving = true;
    setBusy(true);
    const myRevision = ++revision;
    const previous = get();
    set(list);
    let reply;
    try {
      reply = await api(path, body(list));
    } finally {
      await finish();
      saving = false;
      setBusy(false);
    }
    if (myRevision !== revision) return true;
    const t = getT();
    if (isOk(reply)) {
      set(saved(reply, list));
      const text = successText(t);
      if (text) push(text, "ok");
      if (isObject(reply) && typeof reply.warning === "string" && reply.warning !== "") push(reply.warning, "info");
    } else if (isTransportError(reply)) {
      push(t.state_verifying, "info");
      if (onTransport === "reread") await reread(myRevision, previous);
    } else {
      push(replyMessage(reply, t), "err");
      if (onFailure === "reread") await reread(myRevision);
      else set(previous);
    }
    return true;
  }

  return { load, save, isSaving: () => saving, revision: () => revision };
}
