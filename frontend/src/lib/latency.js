// The background real-latency cycle: every profile is probed through a
// temporary core instance, the active one first. The first run starts 20 s
// after the page starts, each later run 60 minutes after the previous one
// ended; probes wait while a network action runs, so none starts in the
// middle of a connect or a server switch.

import { systemClock } from "./clock.js";
import { isObject } from "./transport.js";

export const LATENCY_FIRST_DELAY = 20_000;
export const LATENCY_INTERVAL = 60 * 60_000;
export const LATENCY_LOCK_RECHECK = 500;
export const LATENCY_PROBE_GAP = 350;
export const PING_REAL_TIMEOUT = 45_000;
// The page event each successful probe sends, with `index`, `ping`, `exit_ip`.
export const PROBE_EVENT = "velmora:probe-updated";

// The probe order: the active index first when it names a profile, then every
// other index in list order.
export function probeOrder(count, active) {
  const order = [];
  if (Number.isInteger(active) && active >= 0 && active < count) order.push(active);
  for (let i = 0; i < count; i++) if (i !== active) order.push(i);
  return order;
}

// deps: api, clock, isNetworkActionRunning(), onProbe({index, ping, exit_ip}),
// loadServers(). Returns a stop function.
export function startLatencyCycle({ api, clock = systemClock, isNetworkActionRunning, onProbe, loadServers }) {
  let stopped = false;
  let timer = null;

  async function run() {
    const reply = await api("/api/servers");
    const list = isObject(reply) && Array.isArray(reply.servers) ? reply.servers : [];
    for (const index of probeOrder(list.length, isObject(reply) ? reply.active : -1)) {
      while (!stopped && isNetworkActionRunning()) await clock.sleep(LATENCY_LOCK_RECHECK);
      if (stopped) return;
      const probe = await api("/api/ping_real", { index }, { timeoutMs: PING_REAL_TIMEOUT });
      if (stopped) return;
      if (isObject(probe) && probe.ok === true && Number.isInteger(probe.ping) && probe.ping >= 0) {
        onProbe({ index, ping: probe.ping, exit_ip: typeof probe.exit_ip === "string" ? probe.exit_ip : "" });
      }
      await clock.sleep(LATENCY_PROBE_GAP);
    }
    if (!stopped) await loadServers();
  }

  function arm(delay) {
    timer = clock.setTimeout(async () => {
      timer = null;
      try {
        await run();
      } finally {
        if (!stopped) arm(LATENCY_INTERVAL);
      }
    }, delay);
  }

  arm(LATENCY_FIRST_DELAY);
  return () => {
    stopped = true;
    if (timer !== null) clock.clearTimeout(timer);
  };
}
