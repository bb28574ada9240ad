import { React } from "./react.js";
import {
  CHART, TRAFFIC_CHANNELS, chartPoints, fmtTrafficNumber, makeTrafficScale, monotonePath,
} from "../lib/traffic.js";

const CHANNEL_LOOK = {
  server: { colour: "var(--accent)", name: "ch_server" },
  direct: { colour: "var(--green)", name: "ch_direct" },
  corp: { colour: "var(--amber)", name: "ch_corp" },
};

export function TrafficLegend({ t, speeds, scale }) {
  return (
    <div className="legend">
      {TRAFFIC_CHANNELS.map((channel) => {
        const look = CHANNEL_LOOK[channel];
        const rate = fmtTrafficNumber((speeds[channel] || 0) / scale.divisor);
        const name = t[look.name];
        return (
          <div key={channel} className="legend-item" title={`${name}: ${rate} ${scale.unit}`} data-channel={channel}>
            <span className="dot" style={{ background: look.colour }} />
            <span className="legend-name">{name}</span>
            <span className="legend-rate mono">{rate} {scale.unit}</span>
          </div>
        );
      })}
    </div>
  );
}

export function TrafficChart({ history, scale }) {
  const plotW = CHART.width - CHART.left - CHART.right;
  const plotH = CHART.height - CHART.top - CHART.bottom;
  const mid = CHART.top + plotH / 2;
  const bottom = CHART.top + plotH;
  const grid = [CHART.top, mid, bottom];
  return (
    <div className="chart">
      <svg viewBox={`0 0 ${CHART.width} ${CHART.height}`} preserveAspectRatio="none" className="chart-svg">
        <defs>
          <clipPath id="plot-clip">
            <rect x={CHART.left} y={CHART.top} width={plotW} height={plotH} />
          </clipPath>
        </defs>
        {grid.map((y) => (
          <line key={y} x1={CHART.left} x2={CHART.left + plotW} y1={y} y2={y} className="chart-grid"
            vectorEffect="non-scaling-stroke" />
        ))}
        <g clipPath="url(#plot-clip)">
          {TRAFFIC_CHANNELS.map((channel) => {
            const d = monotonePath(chartPoints(history, channel, scale.topBps));
            const colour = CHANNEL_LOOK[channel].colour;
            return (
              <g key={channel} data-channel={channel}>
                <path d={d} stroke={colour} strokeWidth="3.2" strokeOpacity="0.12" fill="none"
                  vectorEffect="non-scaling-stroke" />
                <path d={d} stroke={colour} strokeWidth="1.25" fill="none" vectorEffect="non-scaling-stroke" />
              </g>
            );
          })}
        </g>
        {TRAFFIC_CHANNELS.map((channel) => {
          const points = chartPoints(history, channel, scale.topBps);
          const last = points[points.length - 1];
          // A zero-length stroke with round caps: a round dot of radius 2
          // however the drawing is stretched.
          return (
            <path key={channel} d={`M${last.x} ${last.y}h0`} stroke={CHANNEL_LOOK[channel].colour} strokeWidth="4"
              strokeLinecap="round" vectorEffect="non-scaling-stroke" />
          );
        })}
      </svg>
      <div className="chart-labels mono" style={{ width: `${(CHART.left / CHART.width) * 100}%` }}>
        <span style={{ top: `${(CHART.top / CHART.height) * 100}%` }}>{fmtTrafficNumber(scale.top)} {scale.unit}</span>
        <span style={{ top: `${(mid / CHART.height) * 100}%` }}>{fmtTrafficNumber(scale.top / 2)}</span>
        <span style={{ top: `${(bottom / CHART.height) * 100}%` }}>0</span>
      </div>
    </div>
  );
}

export { makeTrafficScale };
