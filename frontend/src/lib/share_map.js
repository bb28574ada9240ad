// The device-sharing node of the connection screen's routing map.

const LOOKS = {
  active: { look: "on", label: "share_map_active", tip: "share_active" },
  waiting_lan: { look: "paused", label: "share_map_waiting_lan", tip: "share_waiting_lan" },
  paused: { look: "paused", label: "share_map_paused", tip: "share_paused" },
  starting: { look: "paused", label: "share_map_starting", tip: "share_starting" },
  error: { look: "error", label: "share_map_error", tip: "share_failed" },
};
const OFF = { look: "off", label: "share_map_off", tip: "share_inactive" };

// { state, look, label, tooltip, active } for the status, texts from `t`.
export function shareMapNode(status, t) {
  const state =
    typeof status.share_state === "string" ? status.share_state : status.share === true ? "starting" : "inactive";
  const row = Object.prototype.hasOwnProperty.call(LOOKS, state) ? LOOKS[state] : OFF;
  let tooltip = t[row.tip];
  if (state === "error" && typeof status.share_error === "string" && status.share_error !== "") {
    tooltip = status.share_error;
  }
  return { state, look: row.look, label: t[row.label], tooltip, active: status.share_active === true || state === "active" };
}
