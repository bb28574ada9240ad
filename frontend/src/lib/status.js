// The status the page shares between its screens, and the one-network-action
// lock that keeps periodic status answers from overwriting an action under way.
//
// Every status request takes a sequence number; an answer is applied only
// when no newer request started meanwhile and no state transition runs (or the
// request was allowed during one). Starting a transition raises the sequence
// number, so every status request already under way is ignored when it
// answers; the transition's end reads the status once and applies it.

import { isObject } from "./transport.js";

export const INITIAL_STATUS = Object.freeze({
  service: "inactive",
  sys_proxy: false,
  tun: false,
  share: false,
  share_active: false,
  share_state: "inactive",
  corp_connected: false,
  process_routes_count: 0,
});

export function serviceIsActive(status) {
  return isObject(status) && status.service === "active";
}

// The core runs and something routes through it: the system proxy or TUN.
export function routeIsActive(status) {
  return serviceIsActive(status) && (status.sys_proxy === true || status.tun === true);
}

// `api` is the transport; `isHidden` tells whether the page is hidden;
// `onStatus` receives every applied status answer and `onActive` the active
// index it carries.
export function createStatusCore({ api, isHidden = () => false, onStatus, onActive }) {
  let statusRequestSeq = 0;
  let stateTransitionCount = 0;
  let networkActionLock = false;
  let statusPollInFlight = false;

  async function loadStatus(allowDuringTransition = false) {
    const seq = ++statusRequestSeq;
    const reply = await api("/api/status");
    if (!isObject(reply) || reply.transport_error === true) return reply;
    if (seq !== statusRequestSeq) return reply;
    if (stateTransitionCount > 0 && !allowDuringTransition) return reply;
    if (typeof reply.service === "string") {
      onStatus(reply);
      if (Number.isInteger(reply.active) && reply.active >= 0) onActive(reply.active);
    }
    return reply;
  }

  async function pollStatus(force = false) {
    if ((!force && isHidden()) || statusPollInFlight) return undefined;
    statusPollInFlight = true;
    try {
      return await loadStatus(false);
    } finally {
      statusPollInFlight = false;
    }
  }

  // Returns a finish function that works once; the last transition to finish
  // reads the status (its promise is what finish returns).
  function beginStateTransition() {
    stateTransitionCount += 1;
    statusRequestSeq += 1;
    let done = false;
    return async () => {
      if (done) return undefined;
      done = true;
      stateTransitionCount = Math.max(0, stateTransitionCount - 1);
      if (stateTransitionCount === 0) return loadStatus(true);
      return undefined;
    };
  }

  // A finish function, or null when another network action runs. Finishing
  // ends the transition (which reloads the status) and then frees the lock,
  // also when that reload fails.
  function beginNetworkAction() {
    if (networkActionLock) return null;
    networkActionLock = true;
    const endTransition = beginStateTransition();
    let done = false;
    return async () => {
      if (done) return;
      done = true;
      try {
        await endTransition();
      } finally {
        networkActionLock = false;
      }
    };
  }

  return {
    loadStatus,
    pollStatus,
    beginStateTransition,
    beginNetworkAction,
    isNetworkActionRunning: () => networkActionLock,
  };
}
