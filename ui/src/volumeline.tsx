// A volume line drawn over a card or a track: points [seconds, level 0…1.5] joined by straight lines,
// flat before the first and after the last. Ctrl+click (⌘ on a Mac) adds a point, a point drags, and a
// double click removes it; a plain click or drag goes to the card or track underneath, so that picking
// and moving them is not turned into points by accident. The line is stored as the document keeps it: sorted, two decimals, an empty
// line meaning flat.
import { useState } from 'preact/hooks';

export type VolumePoint = [number, number];
export const MAX_LEVEL = 1.5;

const r2 = (x: number) => Math.round(x * 100) / 100;

// A line as the document stores it: sorted by time, within range, rounded.
export function normaliseLine(points: VolumePoint[], dur: number): VolumePoint[] {
  return points
    .map(([s, v]) => [r2(Math.max(0, Math.min(dur, s))), r2(Math.max(0, Math.min(MAX_LEVEL, v)))] as VolumePoint)
    .sort((a, b) => a[0] - b[0] || a[1] - b[1]);
}

export function VolumeLine({ points, dur, width, height, onCommit, testid }: {
  points: VolumePoint[];
  dur: number;
  width: number;
  height: number;
  onCommit: (points: VolumePoint[]) => void;
  testid?: string;
}) {
  const [live, setLive] = useState<{ line: VolumePoint[]; index: number } | null>(null);
  const line = live?.line ?? points;
  if (!(dur > 0) || width < 8) return null;
  const x = (s: number) => (s / dur) * width;
  const y = (v: number) => height - (v / MAX_LEVEL) * (height - 4) - 2;
  const at = (e: PointerEvent): VolumePoint => {
    const r = (e.currentTarget as SVGElement).closest('svg')!.getBoundingClientRect();
    return [((e.clientX - r.left) / r.width) * dur, ((r.bottom - 2 - e.clientY) / (r.height - 4)) * MAX_LEVEL];
  };
  const path = line.length
    ? [`M0,${y(line[0][1])}`, ...line.map(([s, v]) => `L${x(s)},${y(v)}`), `L${width},${y(line[line.length - 1][1])}`].join(' ')
    : `M0,${y(1)} L${width},${y(1)}`;
  const stop = (e: Event) => {
    e.stopPropagation();
    e.preventDefault();
  };
  return (
    <svg class="volume-line" data-testid={testid ?? 'volume-line'} width={width} height={height} viewBox={`0 0 ${width} ${height}`}
      onMouseDown={(e) => (e.ctrlKey || e.metaKey || (e.target as Element).tagName === 'circle') && stop(e)}
      onClick={(e) => (e.ctrlKey || e.metaKey) && e.stopPropagation()}
      onPointerDown={(e) => {
        if (e.button !== 0 || (e.target as Element).tagName === 'circle' || !(e.ctrlKey || e.metaKey)) return;
        stop(e);
        const p = at(e);
        const next = normaliseLine([...line, p], dur);
        (e.currentTarget as SVGElement).setPointerCapture(e.pointerId);
        setLive({ line: next, index: next.findIndex((q) => q[0] === r2(Math.max(0, Math.min(dur, p[0])))) });
      }}
      onPointerMove={(e) => {
        if (!live) return;
        const p = at(e);
        const next = live.line.slice();
        next[live.index] = [r2(Math.max(0, Math.min(dur, p[0]))), r2(Math.max(0, Math.min(MAX_LEVEL, p[1])))];
        setLive({ ...live, line: next });
      }}
      onPointerUp={() => {
        if (!live) return;
        const done = normaliseLine(live.line, dur);
        setLive(null);
        if (JSON.stringify(done) !== JSON.stringify(points)) onCommit(done);
      }}
    >
      <line class="unity" x1="0" x2={width} y1={y(1)} y2={y(1)} />
      <path d={path} />
      {line.map(([s, v], i) => (
        <circle cx={x(s)} cy={y(v)} r="4" data-testid="volume-point"
          onPointerDown={(e) => {
            if (e.button !== 0) return;
            stop(e);
            (e.currentTarget as SVGElement).closest('svg')!.setPointerCapture(e.pointerId);
            setLive({ line: line.slice(), index: i });
          }}
          onDblClick={(e) => {
            stop(e);
            onCommit(line.filter((_, k) => k !== i));
          }}>
          <title>{`${s.toFixed(2)} s · ${Math.round(v * 100)}%`}</title>
        </circle>
      ))}
    </svg>
  );
}
