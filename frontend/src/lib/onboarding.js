// Whether the first-run introduction is shown: once per page life, after the
// first status that carries the settings. A user who has profiles never sees
// it; a failed profile read decides nothing (and records nothing), so a user
// whose list could not be read is not greeted as a new one.

import { isObject } from "./transport.js";

export async function decideOnboarding(api, settings) {
  if (isObject(settings) && settings.onboarding_done === true) return false;
  const reply = await api("/api/servers");
  if (!isObject(reply) || !Array.isArray(reply.servers)) return false;
  // Recorded whatever follows, so that a skipped introduction stays skipped.
  await api("/api/onboarding_done", {});
  return reply.servers.length === 0;
}
