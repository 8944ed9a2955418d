// The footage grid: shooting days as sections, tiles in rows, and only the rows on screen in the DOM so
// that folders of thousands of clips scroll smoothly.
import { computed, signal } from '@preact/signals';
import { useEffect, useRef, useState } from 'preact/hooks';
import { dayTitle, groupByDay, shootingDays } from './days';
import { doc, library, progress, selectClip, selectedKey } from './desk';
import { t } from './i18n';
import { formatDur } from './model';
import type { Item } from './types';

export const filterDay = signal<string>('');
export const filterKind = signal<string>('');
export const filterMark = signal<string>('');
export const filterText = signal<string>('');

const TILE_W = 168;
const TILE_H = 126;
const HEAD_H = 34;
const GAP = 8;

const dayInfo = computed(() => shootingDays(library.value?.items ?? [], doc.value?.settings));

function markOf(id: string): 'must' | 'out' | 'none' {
  const s = doc.value?.clips[id]?.status;
  return s === 'must' || s === 'out' ? s : 'none';
}

const visibleGroups = computed(() => {
  const items = library.value?.items ?? [];
  const text = filterText.value.trim().toLowerCase();
  const kept = items.filter(
    (i) =>
      (!filterKind.value || i.kind === filterKind.value) &&
      (!filterMark.value || markOf(i.id) === filterMark.value) &&
      (!filterDay.value || dayInfo.value.dateByKey.get(i.key) === filterDay.value) &&
      (!text || i.name.toLowerCase().includes(text) || i.id.toLowerCase().includes(text) ||
        (doc.value?.clips[i.id]?.note ?? '').toLowerCase().includes(text)),
  );
  return groupByDay(kept, dayInfo.value);
});

type Row = { kind: 'head'; date: string; day: number; count: number; dur: number } | { kind: 'tiles'; items: Item[] };

function Thumb({ item }: { item: Item }) {
  const [attempt, setAttempt] = useState(0);
  const [ok, setOk] = useState(false);
  const src = `/thumb/${encodeURIComponent(item.key)}.jpg${attempt ? `?r=${attempt}` : ''}`;
  return (
    <img
      class={'thumb' + (ok ? ' ok' : '')}
      src={src}
      alt=""
      draggable={false}
      decoding="async"
      onLoad={() => setOk(true)}
      // A thumbnail still being made answers "pending": ask again shortly, backing off.
      onError={() => attempt < 150 && setTimeout(() => setAttempt(attempt + 1), Math.min(4000, 600 + attempt * 300))}
    />
  );
}

function Tile({ item }: { item: Item }) {
  const [frame, setFrame] = useState<number | null>(null);
  const rec = doc.value?.clips[item.id];
  const mark = markOf(item.id);
  const segs = rec?.segs.length ?? 0;
  const video = item.kind === 'video';
  return (
    <div
      class={'tile' + (selectedKey.value === item.key ? ' sel' : '') + (mark === 'out' ? ' excluded' : '')}
      data-key={item.key}
      data-testid="tile"
      title={item.id}
      onClick={() => selectClip(item.key)}
      onMouseMove={(e) => {
        if (!video) return;
        const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
        setFrame(Math.max(0, Math.min(9, Math.floor(((e.clientX - r.left) / r.width) * 10))));
      }}
      onMouseLeave={() => setFrame(null)}
    >
      <div class="frame">
        <Thumb item={item} />
        {video && frame !== null && (
          <div
            class="sprite"
            data-frame={frame}
            style={{ backgroundImage: `url(/sprite/${encodeURIComponent(item.key)}.jpg)`, backgroundPosition: `${(frame * 100) / 9}% 0` }}
          />
        )}
        {video && frame !== null && <div class="scrub" style={{ left: `${(frame + 0.5) * 10}%` }} />}
        <div class="badges">
          {mark === 'must' && <span class="badge must" data-testid="mark">★</span>}
          {mark === 'out' && <span class="badge out" data-testid="mark">✕</span>}
          {segs > 0 && <span class="badge segs" title={t().fragments}>✂ {segs}</span>}
        </div>
        <span class="badge kind">{video ? formatDur(item.dur) : t().photo}</span>
      </div>
      <div class="name">{item.name}</div>
    </div>
  );
}

export function LibraryPanel() {
  const w = t();
  const scroller = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(800);
  const [height, setHeight] = useState(600);
  const [top, setTop] = useState(0);
  useEffect(() => {
    const el = scroller.current!;
    const ro = new ResizeObserver(() => {
      setWidth(el.clientWidth);
      setHeight(el.clientHeight);
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  const cols = Math.max(1, Math.floor((width - 16 + GAP) / (TILE_W + GAP)));
  const rows: Row[] = [];
  for (const g of visibleGroups.value) {
    rows.push({ kind: 'head', date: g.date, day: g.day, count: g.items.length, dur: g.items.reduce((s, i) => s + (i.dur ?? 0), 0) });
    for (let i = 0; i < g.items.length; i += cols) rows.push({ kind: 'tiles', items: g.items.slice(i, i + cols) });
  }
  const offsets: number[] = [];
  let y = 0;
  for (const r of rows) {
    offsets.push(y);
    y += r.kind === 'head' ? HEAD_H : TILE_H + GAP;
  }
  const total = y;
  // Rows overlapping the viewport, plus a screen's worth either side for fast flicks.
  let first = 0;
  while (first < rows.length - 1 && offsets[first + 1] < top - height) first++;
  let last = first;
  while (last < rows.length && offsets[last] < top + 2 * height) last++;

  const count = library.value?.items.length ?? 0;
  const pr = progress.value;
  const info = dayInfo.value;
  return (
    <section class="library">
      <div class="filters">
        <span class="panel-title">{w.library}</span>
        <span class="dim small tabular" data-testid="item-count">{w.items(count)}</span>
        <select value={filterDay.value} onChange={(e) => (filterDay.value = (e.target as HTMLSelectElement).value)} data-testid="filter-day">
          <option value="">{w.allDays}</option>
          {info.dates.map((d) => <option value={d}>{dayTitle(info.numberOf.get(d) ?? 0, d, w.day, w.outside)}</option>)}
        </select>
        <select value={filterKind.value} data-testid="filter-kind" onChange={(e) => (filterKind.value = (e.target as HTMLSelectElement).value)}>
          <option value="">{w.allKinds}</option>
          <option value="video">{w.video}</option>
          <option value="photo">{w.photo}</option>
        </select>
        <select value={filterMark.value} onChange={(e) => (filterMark.value = (e.target as HTMLSelectElement).value)}>
          <option value="">{w.allMarks}</option>
          <option value="must">{w.must}</option>
          <option value="none">{w.none}</option>
          <option value="out">{w.out}</option>
        </select>
        <input type="search" data-testid="filter-text" placeholder={w.search} value={filterText.value} onInput={(e) => (filterText.value = (e.target as HTMLInputElement).value)} />
        <span class="grow" />
        {pr?.thumbs && pr.thumbs[0] < pr.thumbs[1] && <span class="dim small tabular">{w.previews(pr.thumbs[0], pr.thumbs[1])}</span>}
        {pr?.proxies && pr.proxies[0] < pr.proxies[1] && <span class="dim small tabular">{w.proxies(pr.proxies[0], pr.proxies[1])}</span>}
      </div>
      <div class="grid-scroll" ref={scroller} onScroll={(e) => setTop((e.currentTarget as HTMLElement).scrollTop)} data-testid="grid">
        {rows.length === 0 && <div class="empty">{w.empty}</div>}
        <div style={{ height: `${total}px`, position: 'relative' }}>
          {rows.slice(first, last).map((r, i) => {
            const at = offsets[first + i];
            if (r.kind === 'head')
              return (
                <div class="day-head" key={'h' + r.date} style={{ top: `${at}px` }} data-testid="day" data-day={r.day} data-date={r.date}>
                  <span class="day-title">{dayTitle(r.day, r.date, w.day, w.outside)}</span>
                  <span class="dim">{r.date.slice(8, 10)}.{r.date.slice(5, 7)}.{r.date.slice(0, 4)}</span>
                  <span class="dim tabular">{w.items(r.count)} · {formatDur(r.dur)}</span>
                </div>
              );
            return (
              <div class="tile-row" key={'r' + r.items[0].key} style={{ top: `${at}px`, gridTemplateColumns: `repeat(${cols}, ${TILE_W}px)` }}>
                {r.items.map((it) => <Tile item={it} key={it.key} />)}
              </div>
            );
          })}
        </div>
      </div>
    </section>
  );
}
