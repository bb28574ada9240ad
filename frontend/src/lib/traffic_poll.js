// The traffic poll of the connection screen: reads /api/traffic while the
// screen is shown and the route is active, and turns each ready reply and the
// one before it into channel speeds.

import { systemClock } from "./clock.js";
import { isObject } from "./transport.js";
import { trafficSpeeds } from "./traffic.js";

// deps: api, clock (now), isActive() (page shown, connection tab, route
// active), onReply(reply) for every reply kept, onSpeeds(speeds) for every
// new speed point.
export function createTrafficPoller({ api, clock = systemClock, isActive, onReply, onSpeeds }) {
  let last = null;
  let inFlight = false;

  async function poll() {
    if (!isActive()) {
      last = null;
      return;
    }
    if (inFlight) return;
    inFlight = true;
    try {
      const reply = await api("/api/traffic");
      if (!isObject(reply) || reply.transport_error === true) return;
      if (reply.ready !== true) {
        // The counters restarted or are not known yet: the shown speeds stay,
        // and the next ready reply starts the calculation anew.
        last = null;
        onReply(reply);
        return;
      }
      const now = clock.now();
      const speeds = trafficSpeeds(last, reply, now);
      if (speeds) onSpeeds(speeds);
      last = { time: now, reply };
      onReply(reply);
    } finally {
      inFlight = false;
    }
  }

  return {
    poll,
    // Forgets the last sample, so that no speed spans a pause.
    drop: () => {
      last = null;
    },
  };
}
