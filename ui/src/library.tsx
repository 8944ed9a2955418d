// The footage grid: shooting days as sections, tiles in rows, and only the rows on screen in the DOM so
// that folders of thousands of clips scroll smoothly.
import { computed, signal } from '@preact/signals';
import { Component } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { request } from './api';
import { engine } from './chat';
import { dayTitle, groupByDay, shootingDays, shotSeconds } from './days';
import { doc, library, progress, selectClip, selectedKey } from './desk';
import { ITEM_MIME } from './storyboard';
import { t } from './i18n';
import { GAP, layout, rowAt, TILE_NAME_H } from './grid';
import { formatDur } from './model';
import { ISSUE_KINDS, issueKind, summaries } from './analysis';
import { clipText, matchesGroups, MeaningSearch, readExpandAnswer, tagVocabulary } from './meaning';
import type { Item, Settings } from './types';

export const filterDay = signal<string>('');
export const filterKind = signal<string>('');
export const filterMark = signal<string>('');
export const filterText = signal<string>('');

// Tiles are at least this wide and grow to fill the row, so a wide screen shows bigger pictures rather
// than a gap at the right.
const TILE_MIN = 168;
const TILE_MAX = 300;

// Only the settings that number the days: every other edit of the project leaves the grouping of
// thousands of items alone.
const daySettings = computed(() => {
  const s = doc.value?.settings;
  return JSON.stringify([s?.tz ?? null, s?.trip ?? null, s?.dayStart ?? null]);
});
const dayInfo = computed(() => {
  const [tz, trip, dayStart] = (JSON.parse(daySettings.value) as unknown[]).map((v) => v ?? undefined);
  return shootingDays(library.value?.items ?? [], { tz, trip, dayStart } as Settings);
});

function markOf(id: string): 'must' | 'out' | 'none' {
  const s = doc.value?.clips[id]?.status;
  return s === 'must' || s === 'out' ? s : 'none';
}

// What the analysis says of a clip, in lower case for the search: its description, tags and speech.
function analysisText(id: string): string {
  const s = summaries.value[id];
  return s ? [s.desc ?? '', ...(s.tags ?? []), s.speech ?? ''].join(' ').toLowerCase() : '';
}

// The analysis's problems of a clip (one badge per kind) and whether it has speech.
function AnalysisBadges({ id }: { id: string }) {
  const s = summaries.value[id];
  if (!s) return null;
  const w = t();
  const kinds = [...new Set((s.issues ?? []).map(issueKind))].filter((k) => ISSUE_KINDS[k]);
  return (
    <>
      {kinds.map((k) => (
        <span class={'badge issue ' + ISSUE_KINDS[k].key} data-testid="issue-badge" data-kind={ISSUE_KINDS[k].key} title={w.issueNames[ISSUE_KINDS[k].key]}>{ISSUE_KINDS[k].glyph}</span>
      ))}
      {s.voice && <span class="badge voice" data-testid="voice-badge" title={w.voiceBadge}>❞</span>}
    </>
  );
}

// Search by meaning, asked of the desk for the query the user lets rest.
const meaning = new MeaningSearch(async (q, eng, vocab) => {
  const a = await request('POST', '/api/search_expand', {
    body: JSON.stringify({ q, engine: eng, vocab }),
    headers: { 'Content-Type': 'application/json' },
  });
  return readExpandAnswer(a.status, a.body);
});
const vocabulary = computed(() => tagVocabulary(summaries.value));
const meaningNow = computed(() => meaning.state(filterText.value, engine.value));

// Each clip's text for search by meaning, made only once a search by meaning has answered.
const meaningTexts = computed(() => {
  const tz = Number(doc.value?.settings?.tz) || 0;
  const info = dayInfo.value;
  const out = new Map<string, string>();
  for (const i of library.value?.items ?? []) {
    const s = summaries.value[i.id];
    const rec = doc.value?.clips[i.id];
    out.set(i.id, clipText({
      desc: s?.desc, tags: s?.tags, speech: s?.speech, note: rec?.note, place: rec?.place, userTags: rec?.tags,
      date: info.dateByKey.get(i.key), seconds: shotSeconds(i, tz),
    }));
  }
  return out;
});

const visibleGroups = computed(() => {
  const items = library.value?.items ?? [];
  const text = filterText.value.trim().toLowerCase();
  const now = meaningNow.value;
  const groups = text && now.status === 'done' ? now.groups : [];
  const texts = groups.length ? meaningTexts.value : null;
  let byMeaning = 0;
  const kept = items.filter((i) => {
    if (
      (filterKind.value && i.kind !== filterKind.value) ||
      (filterMark.value && markOf(i.id) !== filterMark.value) ||
      (filterDay.value && dayInfo.value.dateByKey.get(i.key) !== filterDay.value)
    )
      return false;
    if (!text || i.name.toLowerCase().includes(text) || i.id.toLowerCase().includes(text) ||
      (doc.value?.clips[i.id]?.note ?? '').toLowerCase().includes(text) || analysisText(i.id).includes(text))
      return true;
    if (!texts || !matchesGroups(texts.get(i.id) ?? ' ', groups)) return false;
    byMeaning++;
    return true;
  });
  return { groups: groupByDay(kept, dayInfo.value), byMeaning };
});

// What search by meaning did, quietly beside the search box: asking, how many clips it added (the word
// groups and who made them in the tooltip), or that it failed (why in the tooltip).
function MeaningNote({ found }: { found: number }) {
  const w = t();
  const now = meaningNow.value;
  let text = '';
  let title = '';
  if (now.status === 'pending') {
    text = w.meaningAsking;
    title = w.meaningAskingHelp;
  } else if (now.status === 'done') {
    text = w.meaningFound(found);
    const by = now.by === 'local' || now.by === 'claude' || now.by === 'codex' ? w.engineNames[now.by] : now.by ?? '';
    title = w.meaningGroups(by, now.groups.map((g) => g.join(', ')));
  } else if (now.status === 'error') {
    text = w.meaningFailed;
    title = w.meaningFailedHelp(now.error);
  }
  return (
    <span class="meaning-note dim small" data-testid="meaning-note" data-state={now.status} title={title}>
      {text}
    </span>
  );
}

// True while the grid is being flung faster than anyone can look at it. Tiles that arrive during a fling
// keep their placeholder and fetch the thumbnail once the grid slows down, so the frames go to
// scrolling instead of decoding pictures that are off screen a moment later.
const flinging = signal(false);

function Thumb({ item }: { item: Item }) {
  const [attempt, setAttempt] = useState(0);
  const [ok, setOk] = useState(false);
  const wanted = useRef(false);
  if (!flinging.value) wanted.current = true;
  if (!wanted.current) return null;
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

// A proxy that came from the camera's low-resolution copy: the copy's type on the tile, the story in its
// tooltip.
function CameraProxyBadge({ item }: { item: Item }) {
  const name = item.lowres;
  if (!name || (item.proxy_src !== 'camera' && item.proxy_src !== 'camera_encoded')) return null;
  const w = t();
  const title = item.proxy_src === 'camera' ? w.proxyFromCamera(name) : w.proxyEncodedFromCamera(name);
  return (
    <span class="badge lowres" data-testid="proxy-src" data-src={item.proxy_src} title={title}>
      {name.slice(name.lastIndexOf('.') + 1).toUpperCase()}
    </span>
  );
}

// A tile renders again only for another item; marks and selection reach it through the signals it reads.
class Tile extends Component<{ item: Item }> {
  shouldComponentUpdate(next: { item: Item }) {
    return next.item !== this.props.item;
  }
  render() {
    return <TileView item={this.props.item} />;
  }
}

function TileView({ item }: { item: Item }) {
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
      draggable
      onDragStart={(e) => {
        e.dataTransfer?.setData(ITEM_MIME, item.key);
        e.dataTransfer?.setData('text/plain', item.id);
        if (e.dataTransfer) e.dataTransfer.effectAllowed = 'copy';
      }}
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
          <AnalysisBadges id={item.id} />
          <CameraProxyBadge item={item} />
        </div>
        <span class="badge kind">{video ? formatDur(item.dur, t().sec) : t().photo}</span>
      </div>
      <div class="name">{item.name}</div>
    </div>
  );
}

// Rows are mounted in blocks, so scrolling re-renders the grid only when a block boundary is crossed
// rather than on every scroll event.
const BLOCK = 4;

export function LibraryPanel() {
  const w = t();
  const scroller = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(800);
  const [height, setHeight] = useState(600);
  // First and last block of rows mounted; only changes of these re-render the grid.
  const [span, setSpan] = useState<[number, number]>([0, 2]);
  const lastScroll = useRef({ top: 0, at: 0, timer: 0 });
  // A changed query or assistant asks for its meaning once the typing rests.
  const query = filterText.value;
  const eng = engine.value;
  useEffect(() => meaning.typed(query, eng, () => vocabulary.peek()), [query, eng]);
  useEffect(() => {
    const el = scroller.current!;
    const ro = new ResizeObserver(() => {
      setWidth(el.clientWidth);
      setHeight(el.clientHeight);
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  const room = width - 18;
  const cols = Math.max(1, Math.floor((room + GAP) / (TILE_MIN + GAP)));
  const tileW = Math.max(TILE_MIN, Math.min(TILE_MAX, Math.floor((room - GAP * (cols - 1)) / cols)));
  const frameH = Math.round((tileW * 95) / 168);
  const { groups, byMeaning } = visibleGroups.value;
  const { rows, offsets, total } = useMemo(() => layout(groups, cols, frameH + TILE_NAME_H), [groups, cols, frameH]);

  // Mount the rows overlapping the viewport plus half a screen either side.
  const place = (top: number) => {
    const a = Math.floor(rowAt(offsets, rows.length, top - height / 2) / BLOCK);
    const b = Math.floor(rowAt(offsets, rows.length, top + height * 1.5) / BLOCK);
    setSpan((s) => (s[0] === a && s[1] === b ? s : [a, b]));
  };
  useEffect(() => place(scroller.current?.scrollTop ?? 0), [rows, height]);
  const onScroll = (e: Event) => {
    const el = e.currentTarget as HTMLElement;
    const now = performance.now();
    const ls = lastScroll.current;
    // Faster than about three screens a second counts as a fling; a short pause ends it.
    const fast = Math.abs(el.scrollTop - ls.top) > (height * 3 * Math.max(16, now - ls.at)) / 1000;
    ls.top = el.scrollTop;
    ls.at = now;
    if (fast) flinging.value = true;
    clearTimeout(ls.timer);
    ls.timer = window.setTimeout(() => (flinging.value = false), fast ? 150 : 0);
    place(el.scrollTop);
  };
  const first = Math.min(rows.length, span[0] * BLOCK);
  const last = Math.min(rows.length, (span[1] + 1) * BLOCK);

  const count = library.value?.items.length ?? 0;
  const shown = groups.reduce((n, g) => n + g.items.length, 0);
  const pr = progress.value;
  const info = dayInfo.value;
  return (
    <section class="library">
      <div class="filters">
        <span class="panel-title">{w.library}</span>
        <span class="dim small tabular item-count" data-testid="item-count">{shown === count ? w.items(count) : w.itemsOf(shown, count)}</span>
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
        <input type="search" data-testid="filter-text" placeholder={w.search} title={w.searchHelp} value={filterText.value} onInput={(e) => (filterText.value = (e.target as HTMLInputElement).value)} />
        <MeaningNote found={byMeaning} />
        {pr?.thumbs && pr.thumbs[0] < pr.thumbs[1] && <span class="dim small tabular">{w.previews(pr.thumbs[0], pr.thumbs[1])}</span>}
        {pr?.proxies && pr.proxies[0] < pr.proxies[1] && <span class="dim small tabular">{w.proxies(pr.proxies[0], pr.proxies[1])}</span>}
      </div>
      <div class="grid-scroll" ref={scroller} onScroll={onScroll} data-testid="grid">
        {rows.length === 0 && <div class="empty">{w.empty}</div>}
        <div style={{ height: `${total}px`, position: 'relative' }}>
          {rows.slice(first, last).map((r, i) => {
            const at = offsets[first + i];
            if (r.kind === 'head')
              return (
                <div class="day-head" key={'h' + r.date} style={{ top: `${at}px` }} data-testid="day" data-day={r.day} data-date={r.date}>
                  <span class="day-title">{dayTitle(r.day, r.date, w.day, w.outside)}</span>
                  <span class="dim">{r.date.slice(8, 10)}.{r.date.slice(5, 7)}.{r.date.slice(0, 4)}</span>
                  <span class="dim tabular">{w.items(r.count)} · {formatDur(r.dur, w.sec)}</span>
                </div>
              );
            return (
              <div class="tile-row" key={'r' + r.items[0].key} style={{ top: `${at}px`, gridTemplateColumns: `repeat(${cols}, ${tileW}px)`, '--tile-w': `${tileW}px`, '--tile-h': `${frameH}px` } as any}>
                {r.items.map((it) => <Tile item={it} key={it.key} />)}
              </div>
            );
          })}
        </div>
      </div>
    </section>
  );
}
