// The Connect flow behind the power button.
//
// One connect or disconnect runs at a time (its own lock) and only while no
// other network action runs on any screen (the page's lock). After a switch-on
// that the program accepted, the button stays busy until the status shows the
// route as active, for at most four reads 750 ms apart, so the button does not
// flip back to "off" while the system proxy is still being set.

import { systemClock } from "./clock.js";
import { isObject, isOk, isTransportError, replyMessage } from "./transport.js";
import { routeIsActive, serviceIsActive } from "./status.js";

export const CONNECT_POLL_INTERVAL = 750;
export const CONNECT_POLL_READS = 4;
export const CONNECT_RETRY_READ_DELAY = 1200;
export const DISCONNECT_READ_DELAY = 600;

// deps:
//   api                 the transport
//   clock               sleep
//   getStatus()         the status as the page holds it now
//   patchStatus(keys)   merges keys into the page's status
//   beginNetworkAction  the page's lock (a finish function, or null)
//   loadStatus()        reads the status (returns the answer)
//   loadServers()       reads the profile list
//   push(msg, kind)     shows a notice
//   getT()              the dictionary of the current language
//   setBusy(bool)       shows the button as connecting
export function createConnectFlow(deps) {
  const { api, clock = systemClock, getStatus, patchStatus, beginNetworkAction, loadStatus, loadServers, push, getT, setBusy } = deps;
  let connectionOpLock = false;
  let connectionOpID = 0;
  let busy = false;

  function markBusy(value) {
    busy = value;
    setBusy(value);
  }

  async function onToggle() {
    if (connectionOpLock || busy) return;
    connectionOpLock = true;
    const routeOn = routeIsActive(getStatus());
    const repair = serviceIsActive(getStatus()) && !routeOn;
    const wanted = !routeOn;

    const finish = beginNetworkAction();
    if (!finish) {
      connectionOpLock = false;
      push(getT().state_busy, "info");
      return;
    }
    const myID = ++connectionOpID;
    markBusy(true);
    const settle = () => {
      if (connectionOpID !== myID) return;
      connectionOpLock = false;
      markBusy(false);
    };

    try {
      const reply = repair ? await api("/api/sys_proxy", { on: true }) : await api("/api/toggle", { on: wanted });
      const keys = {};
      if (isOk(reply)) {
        if (typeof reply.service === "string") keys.service = reply.service;
        if (typeof reply.sys_proxy === "boolean") keys.sys_proxy = reply.sys_proxy;
        patchStatus(keys);
        if (typeof reply.warning === "string" && reply.warning !== "") push(reply.warning, "info");
      }
      await finish();
      await loadServers();

      if (!isOk(reply)) {
        if (isTransportError(reply)) {
          push(getT().state_verifying, "info");
          await clock.sleep(CONNECT_RETRY_READ_DELAY);
          await loadStatus();
        } else {
          push(replyMessage(reply, getT()), "err");
        }
        settle();
        return;
      }
      if (!wanted) {
        await clock.sleep(DISCONNECT_READ_DELAY);
        await loadStatus();
        settle();
        return;
      }
      if (routeIsActive({ ...getStatus(), ...keys })) {
        settle();
        return;
      }
      for (let read = 1; read <= CONNECT_POLL_READS; read++) {
        await clock.sleep(CONNECT_POLL_INTERVAL);
        if (connectionOpID !== myID) return;
        const status = await loadStatus();
        if ((isObject(status) && routeIsActive(status)) || read === CONNECT_POLL_READS) break;
      }
      settle();
    } catch (error) {
      // A fault of the page itself: never leave the button locked.
      await finish();
      settle();
      throw error;
    }
  }

  return { onToggle, isBusy: () => busy };
}
