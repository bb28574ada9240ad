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

// The program keeps at most this many messages of one import: a list that
// long may leave refused lines unnamed.
export const IMPORT_MESSAGE_LIMIT = 20;

// What the introduction shows after an import reply, as the servers screen
// does: the number added, the number already there, and every refusal the
// program named, with their number. `advance`: nothing is left to read, so the
// next step may open by itself; `reload`: the program may have changed the
// list, so the page reads it again.
export function importOutcome(reply, t) {
  if (!isObject(reply) || reply.transport_error === true) {
    return { added: 0, skipped: 0, refusals: [], refusedCount: "", error: t.state_verifying, advance: false, reload: true };
  }
  const added = Number.isInteger(reply.added) && reply.added > 0 ? reply.added : 0;
  const skipped = Number.isInteger(reply.skipped) && reply.skipped > 0 ? reply.skipped : 0;
  const refusals = Array.isArray(reply.errors) ? reply.errors.filter((m) => typeof m === "string" && m !== "") : [];
  const refusedCount = refusals.length >= IMPORT_MESSAGE_LIMIT ? `${IMPORT_MESSAGE_LIMIT}+` : String(refusals.length);
  let error = "";
  if (added === 0 && refusals.length === 0) error = skipped > 0 ? t.ob_all_known : t.ob_imp_err;
  return { added, skipped, refusals, refusedCount, error, advance: added > 0 && refusals.length === 0, reload: added > 0 };
}
