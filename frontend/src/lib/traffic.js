// Traffic speeds from the cumulative byte counters of /api/traffic, the
// chart's scale and number format, and the chart's curves.

export const TRAFFIC_CHANNELS = ["server", "direct", "corp"];
export const TRAFFIC_HISTORY_POINTS = 40;
const DIRECTIONS = ["uplink", "downlink"];
const MIN_SECONDS = 0.25;

function isChannel(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function counter(reply, channel, direction) {
  const value = isChannel(reply?.[channel]) ? reply[channel][direction] : undefined;
  return typeof value === "number" && Number.isFinite(value) && value >= 0 ? value : 0;
}

export const ZERO_SPEEDS = Object.freeze({ server: 0, direct: 0, corp: 0 });

// The speeds in bytes per second between the last sample { time, reply } and
// a ready `reply` taken at `now` (monotonic milliseconds), or null when they
// cannot be told: no last sample, no time passed, or a last sample that held
// no channel. The time between samples counts as at least 0.25 s. A channel
// absent from the last sample (the corporate one appears when the VPN
// connects) has no earlier count, so it counts as no increase rather than as
// its whole byte count at once.
export function trafficSpeeds(last, reply, now) {
  if (!last || !(now > last.time)) return null;
  if (!TRAFFIC_CHANNELS.some((channel) => isChannel(last.reply?.[channel]))) return null;
  const seconds = Math.max(MIN_SECONDS, (now - last.time) / 1000);
  const speeds = {};
  for (const channel of TRAFFIC_CHANNELS) {
    let bytes = 0;
    if (isChannel(last.reply[channel])) {
      for (const direction of DIRECTIONS) {
        bytes += Math.max(0, counter(reply, channel, direction) - counter(last.reply, channel, direction));
      }
    }
    speeds[channel] = bytes / seconds;
  }
  return speeds;
}

// `history` with `point` appended, keeping the last 40 points.
export function appendHistory(history, point) {
  const next = history.concat([point]);
  return next.length > TRAFFIC_HISTORY_POINTS ? next.slice(next.length - TRAFFIC_HISTORY_POINTS) : next;
}

export const TRAFFIC_UNITS = [
  { unit: "GB/s", limit: 1024 ** 3, divisor: 1024 ** 3 },
  { unit: "MB/s", limit: 1024 ** 2, divisor: 1024 ** 2 },
  { unit: "KB/s", limit: 1024, divisor: 1024 },
  { unit: "B/s", limit: 0, divisor: 1 },
];

function speedValue(v) {
  return typeof v === "number" && Number.isFinite(v) && v > 0 ? v : 0;
}

// The smallest of 1, 2, 2.5, 5 and 10 times a power of ten that is at least v.
export function niceTrafficCeiling(v) {
  const s = Math.max(v, 0.001);
  const p = 10 ** Math.floor(Math.log10(s));
  const n = s / p;
  const step = n <= 1 ? 1 : n <= 2 ? 2 : n <= 2.5 ? 2.5 : n <= 5 ? 5 : 10;
  return step * p;
}

// The unit and top of the chart for the current speeds and the history.
export function makeTrafficScale(speeds, history) {
  let peak = 1;
  const values = [speeds ?? ZERO_SPEEDS, ...(history ?? [])];
  for (const point of values) {
    for (const channel of TRAFFIC_CHANNELS) peak = Math.max(peak, speedValue(point?.[channel]));
  }
  const row = TRAFFIC_UNITS.find((u) => peak >= u.limit);
  const top = niceTrafficCeiling(peak / row.divisor);
  return { unit: row.unit, divisor: row.divisor, top, topBps: top * row.divisor };
}

// A number for the chart: 0 decimals from 100 up, 1 from 1, 2 from 0.01,
// 3 below; trailing zeros dropped.
export function fmtTrafficNumber(v) {
  const value = speedValue(v);
  if (value === 0) return "0";
  const decimals = value >= 100 ? 0 : value >= 1 ? 1 : value >= 0.01 ? 2 : 3;
  let out = value.toFixed(decimals);
  if (out.includes(".")) out = out.replace(/0+$/, "").replace(/\.$/, "");
  return out;
}

// The chart's drawing: a 400 by 40 box with the plot area inset.
export const CHART = Object.freeze({ width: 400, height: 40, left: 42, right: 4, top: 2, bottom: 3 });

// The plot positions of the last 40 history values of `channel`, evenly
// spaced (one point sits at the right edge), each height its share of topBps.
export function chartPoints(history, channel, topBps) {
  const points = history.length ? history.slice(-TRAFFIC_HISTORY_POINTS) : [ZERO_SPEEDS];
  const x0 = CHART.left;
  const plotW = CHART.width - CHART.left - CHART.right;
  const plotH = CHART.height - CHART.top - CHART.bottom;
  const n = points.length;
  return points.map((point, i) => {
    const share = Math.min(1, Math.max(0, speedValue(point?.[channel]) / (topBps > 0 ? topBps : 1)));
    const x = n === 1 ? x0 + plotW : x0 + (i * plotW) / (n - 1);
    return { x, y: CHART.top + plotH * (1 - share) };
  });
}

// The cubic Bézier segments of a monotone curve through `points` (x rising):
// between two points the curve never leaves the range of their heights.
export function monotoneSegments(points) {
  const n = points.length;
  if (n < 2) return [];
  const slopes = [];
  for (let k = 0; k < n - 1; k++) {
    slopes.push((points[k + 1].y - points[k].y) / (points[k + 1].x - points[k].x));
  }
  const tangents = new Array(n);
  tangents[0] = slopes[0];
  tangents[n - 1] = slopes[n - 2];
  for (let k = 1; k < n - 1; k++) {
    const a = slopes[k - 1];
    const b = slopes[k];
    tangents[k] = a * b <= 0 ? 0 : (a + b) / 2;
  }
  for (let k = 0; k < n - 1; k++) {
    const d = slopes[k];
    if (Math.abs(d) < 1e-9) {
      tangents[k] = 0;
      tangents[k + 1] = 0;
      continue;
    }
    const a = tangents[k] / d;
    const b = tangents[k + 1] / d;
    if (a < 0 || b < 0) {
      tangents[k] = 0;
      tangents[k + 1] = 0;
      continue;
    }
    const h = a * a + b * b;
    if (h > 9) {
      const tau = 3 / Math.sqrt(h);
      tangents[k] = tau * a * d;
      tangents[k + 1] = tau * b * d;
    }
  }
  const segments = [];
  for (let k = 0; k < n - 1; k++) {
    const p = points[k];
    const q = points[k + 1];
    const third = (q.x - p.x) / 3;
    segments.push({
      from: p,
      c1: { x: p.x + third, y: p.y + tangents[k] * third },
      c2: { x: q.x - third, y: q.y - tangents[k + 1] * third },
      to: q,
    });
  }
  return segments;
}

function num(v) {
  return Number(v.toFixed(2)).toString();
}

// The SVG path of the monotone curve through `points`.
export function monotonePath(points) {
  if (points.length === 0) return "";
  let d = `M${num(points[0].x)} ${num(points[0].y)}`;
  for (const s of monotoneSegments(points)) {
    d += `C${num(s.c1.x)} ${num(s.c1.y)} ${num(s.c2.x)} ${num(s.c2.y)} ${num(s.to.x)} ${num(s.to.y)}`;
  }
  return d;
}
