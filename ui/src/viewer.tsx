// The clip in view: the player with its transport and timeline (scrubbing, fragments as bands whose edges
// trim them), marks, fragments, speech and the clip's notes; beside it the selected card's settings
// (inspector.tsx); and, while the storyboard plays, the pieces one after another.
import { useEffect, useRef, useState } from 'preact/hooks';
import { boardPlay, boardTime, nextCard, stopBoard } from './boardplay';
import {
  boardDoc,
  addToBoard, cardSelection, doc, edit, filmInView, itemsById, itemsByKey, notify, seekRequest, selectedCard, selectedKey, viewTab,
} from './desk';
import { Field } from './field';
import { t } from './i18n';
import { keySheetOpen } from './keys';
import {
  cardLength, clipRecord, formatDur, fragmentLanes, removeFragment, setClipField, setMark, trimBounds, uid, updateFragment,
} from './model';
import { FILM, marks, screen, seek, togglePlay } from './playback';
import { get } from './api';
import { ISSUE_KINDS, issueKind, summaries, useAnalysisRecord } from './analysis';
import { TextOverlay } from './cardtexts';
import { CardInspector } from './inspector';
import type { Item } from './types';

export function tc(sec: number): string {
  const m = Math.floor(sec / 60);
  const s = sec - m * 60;
  return `${m}:${s.toFixed(2).padStart(5, '0')}`;
}

// Hours, minutes, seconds and frames, as editors count.
export function frames(sec: number, fps: number): string {
  const f = Math.max(0, Math.round(sec * fps));
  const rate = Math.max(1, Math.round(fps));
  const ff = f % rate;
  const total = Math.floor(f / rate);
  const p = (n: number) => String(n).padStart(2, '0');
  return `${p(Math.floor(total / 3600))}:${p(Math.floor(total / 60) % 60)}:${p(total % 60)}:${p(ff)}`;
}

const fpsOf = (item: Item) => (typeof (item as any).fps === 'number' && (item as any).fps > 0 ? (item as any).fps : 25);

const VOLUME_KEY = 'montra.volume';
const savedVolume = () => {
  const v = Number(typeof localStorage !== 'undefined' ? localStorage.getItem(VOLUME_KEY) : NaN);
  return Number.isFinite(v) && v >= 0 && v <= 1 ? v : 1;
};

// A fragment edge being dragged: its bounds as they will be when let go.
interface Trim {
  seg: string;
  edge: 'in' | 'out';
  a: number;
  b: number;
}

// The analysis's problem spans (under the fragments) and best pieces (a line along the top) of a video.
function AnalysisSpans({ itemKey, pct }: { itemKey: string; pct: (s: number) => string }) {
  const w = t();
  const rec = useAnalysisRecord(itemKey);
  const basic = rec?.basic;
  if (!basic) return null;
  return (
    <>
      {(basic.issues ?? []).map((i) => typeof i === 'object' && ISSUE_KINDS[i.kind] && (
        <div class={'issue-span ' + ISSUE_KINDS[i.kind].key} data-testid="issue-span" data-kind={ISSUE_KINDS[i.kind].key}
          style={{ left: pct(i.a), width: pct(i.b - i.a) }} title={`${w.issueNames[ISSUE_KINDS[i.kind].key]} ${tc(i.a)}–${tc(i.b)}`} />
      ))}
      {(basic.best ?? []).map((b) => (
        <div class="best-span" data-testid="best-span" style={{ left: pct(b.a), width: pct(b.b - b.a) }} title={`${w.bestPiece} ${tc(b.a)}–${tc(b.b)} · ${b.score}`} />
      ))}
    </>
  );
}

function Timeline({ item, time, dur }: { item: Item; time: number; dur: number }) {
  const w = t();
  const bar = useRef<HTMLDivElement>(null);
  const [trim, setTrim] = useState<Trim | null>(null);
  const segs = clipRecord(doc.value!, item.id).segs;
  const lanes = fragmentLanes(segs);
  const laneCount = Math.max(1, ...lanes.map((l) => l + 1));
  const m = marks.value.key === item.key ? marks.value : { a: null, b: null };
  const at = (clientX: number) => {
    const r = bar.current!.getBoundingClientRect();
    return Math.max(0, Math.min(dur, ((clientX - r.left) / r.width) * dur));
  };
  const pct = (s: number) => `${dur > 0 ? (s / dur) * 100 : 0}%`;
  return (
    <div
      ref={bar}
      class="timeline"
      data-testid="timeline"
      style={{ height: `${16 + laneCount * 9}px` }}
      // Press and drag scrubs; the pointer stays captured so the drag may leave the bar.
      onPointerDown={(e) => {
        if (e.button !== 0 || dur <= 0) return;
        (e.currentTarget as HTMLElement).setPointerCapture(e.pointerId);
        seek(at(e.clientX));
      }}
      onPointerMove={(e) => {
        if (!(e.currentTarget as HTMLElement).hasPointerCapture(e.pointerId)) return;
        if (trim) {
          const [a, b] = trimBounds(trim.a, trim.b, trim.edge, at(e.clientX), dur);
          setTrim({ ...trim, a, b });
          seek(trim.edge === 'in' ? a : b);
        } else seek(at(e.clientX));
      }}
      onPointerUp={(e) => {
        (e.currentTarget as HTMLElement).releasePointerCapture?.(e.pointerId);
        if (!trim) return;
        const done = trim;
        setTrim(null);
        const seg = segs.find((s) => s.id === done.seg);
        if (seg && (seg.in !== done.a || seg.out !== done.b))
          edit((d) => updateFragment(d, item.id, done.seg, { in: done.a, out: done.b }), `${item.name}: ${w.trim}`);
      }}
    >
      {segs.map((s, i) => {
        const a = trim?.seg === s.id ? trim.a : s.in;
        const b = trim?.seg === s.id ? trim.b : s.out;
        const top = 3 + lanes[i] * 9;
        return (
          <div class={'seg-range' + (trim?.seg === s.id ? ' trimming' : '')} key={s.id} data-testid="seg-band" data-seg={s.id}
            style={{ left: pct(a), width: pct(b - a), top: `${top}px`, height: '8px' }} title={`${i + 1}. ${s.label || ''} ${tc(a)}–${tc(b)}`}>
            <span class="seg-num">{i + 1}</span>
            {(['in', 'out'] as const).map((edge) => (
              <span class={'edge ' + edge} data-edge={edge} title={w.trimEdge}
                onPointerDown={(e) => {
                  if (e.button !== 0) return;
                  e.stopPropagation();
                  bar.current!.setPointerCapture(e.pointerId);
                  setTrim({ seg: s.id, edge, a: s.in, b: s.out });
                }} />
            ))}
          </div>
        );
      })}
      {(m.a !== null || m.b !== null) && dur > 0 && (
        <div class="pending-range" style={{ left: pct(m.a ?? 0), width: pct((m.b ?? dur) - (m.a ?? 0)) }} />
      )}
      <AnalysisSpans itemKey={item.key} pct={pct} />
      <div class="playhead" style={{ left: pct(time) }} />
    </div>
  );
}

function Player({ item }: { item: Item }) {
  const w = t();
  const box = useRef<HTMLDivElement>(null);
  const [time, setTime] = useState(0);
  const [paused, setPaused] = useState(true);
  const [rate, setRate] = useState(1);
  const [volume, setVolume] = useState(savedVolume);
  const fps = fpsOf(item);

  useEffect(() => {
    const s = seekRequest.value;
    const v = screen.key === item.key ? screen.el : null;
    if (s && v && s.key === item.key) {
      const go = () => (v.currentTime = s.at);
      if (v.readyState >= 1) go();
      else v.addEventListener('loadedmetadata', go, { once: true });
    }
  }, [seekRequest.value, item.key]);

  // The selected card's texts over the picture when the card shows this clip.
  const card = doc.value?.board.find((c) => c.uid === selectedCard.value && c.clip === item.id);
  if (item.kind !== 'video')
    return (
      <div class="screen">
        <img src={`/orig/${encodeURIComponent(item.key)}`} alt={item.name} />
        {card && <TextOverlay card={card} cardTime={0} />}
      </div>
    );
  const seg = card?.seg ? doc.value?.clips[item.id]?.segs.find((x) => x.id === card.seg) : undefined;
  const segIn = seg?.in ?? 0;
  const segOut = seg?.out ?? item.dur ?? 0;
  const cardTime = card && time >= segIn - 0.01 && time <= segOut + 0.01 ? (time - segIn) / (typeof card.speed === 'number' && card.speed > 0 ? card.speed : 1) : null;
  const dur = item.dur ?? 0;
  const m = marks.value.key === item.key ? marks.value : { a: null, b: null };
  const sync = (e: Event) => {
    const v = e.currentTarget as HTMLVideoElement;
    setTime(v.currentTime);
    setPaused(v.paused);
    setRate(v.playbackRate);
  };
  return (
    <>
      <div class="screen" ref={box}>
        <video
          ref={(el) => {
            if (el) {
              screen.el = el;
              screen.key = item.key;
              el.volume = volume;
            } else if (screen.key === item.key) {
              screen.el = null;
              screen.key = null;
            }
          }}
          src={`/video/${encodeURIComponent(item.key)}`}
          preload="auto"
          data-testid="player"
          onTimeUpdate={sync}
          onSeeked={sync}
          onPlay={sync}
          onPause={sync}
          onRateChange={sync}
          onClick={togglePlay}
        />
        {card && <TextOverlay card={card} cardTime={cardTime} />}
        {rate !== 1 && !paused && <span class="rate">{rate}×</span>}
      </div>
      <div class="transport">
        <button class="icon play" data-testid="play" title={`${paused ? w.play : w.pause} (${w.keySpace})`} onClick={togglePlay}>{paused ? '▶' : '❚❚'}</button>
        <span class="tc tabular" data-testid="timecode" title={w.timecodeHelp}>{tc(time)}<span class="frames">{frames(time, fps)}</span></span>
        <Timeline item={item} time={time} dur={dur} />
        <span class="tc dim tabular">{tc(dur)}</span>
        <label class="volume" title={w.volume}>
          <svg class="glyph" viewBox="0 0 16 16" aria-hidden="true"><path d="M2 6h3l4-3v10l-4-3H2z" fill="currentColor" />
            {volume > 0 && <path d="M11 5.5a3.5 3.5 0 0 1 0 5" fill="none" stroke="currentColor" stroke-width="1.4" />}
            {volume > 0.5 && <path d="M12.8 3.5a6 6 0 0 1 0 9" fill="none" stroke="currentColor" stroke-width="1.4" />}</svg>
          <input type="range" min="0" max="1" step="0.05" value={String(volume)} data-testid="volume"
            onInput={(e) => {
              const v = Number((e.currentTarget as HTMLInputElement).value);
              setVolume(v);
              if (screen.el) screen.el.volume = v;
              try { localStorage.setItem(VOLUME_KEY, String(v)); } catch { /* only remembered for this page */ }
            }}
            // The keys go back to the desk once the level is set.
            onChange={(e) => (e.currentTarget as HTMLInputElement).blur()} />
        </label>
        <button class="icon" title={w.fullscreen} data-testid="fullscreen"
          onClick={() => (document.fullscreenElement ? document.exitFullscreen() : box.current?.requestFullscreen())?.catch?.(() => undefined)}><svg class="glyph" viewBox="0 0 16 16" aria-hidden="true"><path d="M2 6V2h4M10 2h4v4M14 10v4h-4M6 14H2v-4" fill="none" stroke="currentColor" stroke-width="1.6" /></svg></button>
      </div>
      <div class="inout small tabular">
        <span>{w.inPoint}: <b data-testid="in">{m.a === null ? '—' : tc(m.a)}</b></span>
        <span>{w.outPoint}: <b data-testid="out">{m.b === null ? '—' : tc(m.b)}</b></span>
        {m.a !== null && m.b !== null && <span class="dim">{formatDur(m.b - m.a, w.sec)}</span>}
        <span class="grow" />
        <button class="ghost small" data-testid="keys" onClick={() => (keySheetOpen.value = true)}>{w.keysButton}</button>
      </div>
    </>
  );
}

// The speech of the clip, phrase by phrase; a phrase seeks to where it is said.
function Speech({ item }: { item: Item }) {
  const w = t();
  const [phrases, setPhrases] = useState<{ s: number; e: number; t: string }[] | null>(null);
  useEffect(() => {
    let live = true;
    setPhrases(null);
    if (item.kind === 'video')
      get(`/api/transcript/${encodeURIComponent(item.key)}`).then((a) => live && setPhrases(Array.isArray(a.body) ? a.body : []), () => undefined);
    return () => {
      live = false;
    };
  }, [item.key]);
  if (!phrases || phrases.length === 0) return null;
  return (
    <div class="speech" data-testid="speech">
      <div class="section-title">{w.speech}</div>
      {phrases.map((p) => (
        <button class="phrase ghost" data-testid="phrase" onClick={() => seek(p.s)}>
          <span class="dim tabular">{tc(p.s)}</span> {p.t}
        </button>
      ))}
    </div>
  );
}

// What the analysis found in a clip: its problems, and the description with its tags.
function ClipAnalysis({ id }: { id: string }) {
  const w = t();
  const s = summaries.value[id];
  if (!s) return null;
  const kinds = [...new Set((s.issues ?? []).map(issueKind))].filter((k) => ISSUE_KINDS[k]);
  if (!s.desc && !kinds.length && !s.voice) return null;
  return (
    <div class="clip-analysis small" data-testid="clip-analysis">
      {kinds.map((k) => <span class={'badge issue ' + ISSUE_KINDS[k].key}>{ISSUE_KINDS[k].glyph} {w.issueNames[ISSUE_KINDS[k].key]}</span>)}
      {s.voice && <span class="badge voice">❞ {w.voiceBadge}</span>}
      {s.desc && <div class="desc" data-testid="clip-desc" title={w.description}>{s.desc}{s.tags?.length ? <span class="dim"> · {s.tags.join(', ')}</span> : null}</div>}
    </div>
  );
}

function ClipPanel({ item }: { item: Item }) {
  const w = t();
  const d = doc.value!;
  const rec = clipRecord(d, item.id);
  const status = rec.status === 'must' || rec.status === 'out' ? rec.status : null;
  const setField = (field: 'note' | 'place' | 'tags', label: string) => (v: string, merge: string) =>
    edit((d) => setClipField(d, item.id, field, field === 'tags' ? v.split(',').map((s) => s.trim()).filter(Boolean) : v), `${item.name}: ${label}`, { merge });
  const lanes = fragmentLanes(rec.segs);
  return (
    <div class="clip-panel" data-testid="clip-panel">
      <div class="clip-head">
        <span class="clip-title">
          <span class="clip-name" title={item.id}>{item.name}</span>
          <span class="dim small tabular">{item.w && item.h ? `${item.w}×${item.h}` : ''} {formatDur(item.dur, w.sec)}</span>
        </span>
        <span class="grow" />
        <div class="seg-switch marks" data-testid="marks">
          {([['must', '★', w.must], [null, '○', w.none], ['out', '✕', w.out]] as const).map(([s, icon, label]) => (
            <button class={(status === s ? 'on ' : '') + (s ?? 'none')} title={label} data-mark={s ?? 'none'}
              onClick={() => edit((d) => setMark(d, item.id, s), `${item.name}: ${label}`)}>{icon}</button>
          ))}
        </div>
        <button class="primary" onClick={() => addToBoard(item, null)} title="B">{w.toBoard}</button>
      </div>
      <ClipAnalysis id={item.id} />
      <div class="fields">
        <label>{w.note}<Field value={rec.note} onCommit={setField('note', w.note)} /></label>
        <label>{w.place}<Field value={rec.place} onCommit={setField('place', w.place)} /></label>
        <label>{w.tags}<Field value={rec.tags.join(', ')} onCommit={setField('tags', w.tags)} /></label>
      </div>
      {item.kind === 'video' && (
        <div class="fragments" data-testid="fragments">
          <div class="section-title">{w.fragments}</div>
          {rec.segs.length === 0 && <div class="dim small">{w.noFragments}</div>}
          {rec.segs.map((s, i) => (
            <div class="frag" key={s.id} data-testid="fragment">
              <span class="frag-num" data-lane={lanes[i]}>{i + 1}</span>
              <button class="ghost tabular" onClick={() => (seekRequest.value = { key: item.key, at: s.in, n: (seekRequest.value?.n ?? 0) + 1 })}>
                {tc(s.in)} – {tc(s.out)}
              </button>
              <span class="dim small tabular">{formatDur(s.out - s.in, w.sec)}</span>
              <Field class="grow" placeholder={w.label} value={s.label}
                onCommit={(v, merge) => edit((d) => updateFragment(d, item.id, s.id, { label: v }), `${item.name}: ${w.label}`, { merge })} />
              <label class="check small"><input type="checkbox" checked={s.mode === 'exact'}
                onChange={(e) => {
                  const exact = (e.target as HTMLInputElement).checked;
                  edit((d) => updateFragment(d, item.id, s.id, { mode: exact ? 'exact' : 'loose' }), `${item.name}: ${w.exact}`);
                }} />{w.exact}</label>
              <button onClick={() => addToBoard(item, s.id)}>{w.toBoard}</button>
              <button class="ghost" title={w.remove} data-testid="remove-fragment" onClick={() => {
                let cards = 0;
                edit((d) => {
                  const r = removeFragment(d, item.id, s.id);
                  cards = r.cards;
                  return r.doc;
                }, `${item.name}: ${w.remove} ${tc(s.in)}–${tc(s.out)}`);
                if (cards > 0) notify('warn', w.fragmentCardsRemoved(cards));
              }}>×</button>
            </div>
          ))}
        </div>
      )}
      <Speech item={item} />
    </div>
  );
}

// While the storyboard plays: the piece on screen, from its proxy, at its speed; photos, placeholders
// and ready files for their length.
function BoardMonitor() {
  const w = t();
  const p = boardPlay.value!;
  const d = boardDoc.value!;
  const card = d.board[p.index];
  const item = card?.clip ? itemsById.value.get(card.clip) : undefined;
  const video = useRef<HTMLVideoElement>(null);
  const seg = card?.seg && card.clip ? d.clips[card.clip]?.segs.find((s) => s.id === card.seg) : undefined;
  const speed = typeof card?.speed === 'number' && card.speed > 0 ? card.speed : 1;
  const isVideo = card?.type === 'clip' && item?.kind === 'video';
  useEffect(() => {
    if (!card) return;
    let raf = 0;
    let ended = false;
    const done = () => {
      if (!ended) {
        ended = true;
        nextCard();
      }
    };
    if (isVideo) {
      const v = video.current!;
      const a = seg?.in ?? 0;
      const b = seg?.out ?? item!.dur ?? 0;
      const begin = () => {
        v.currentTime = a;
        v.playbackRate = speed;
        v.volume = savedVolume();
        v.play().catch(() => undefined);
      };
      if (v.readyState >= 1) begin();
      else v.addEventListener('loadedmetadata', begin, { once: true });
      const tick = () => {
        if (v.currentTime >= b - 0.02 || v.ended) return done();
        // A start that the browser refused or interrupted (a busy machine, a load still under way) would
        // leave the piece paused for good: ask again once it can play.
        if (v.paused && !v.seeking && v.readyState >= 2) v.play().catch(() => undefined);
        if (!v.seeking && v.currentTime >= a) boardTime.value = p.t + (v.currentTime - a) / speed;
        raf = requestAnimationFrame(tick);
      };
      raf = requestAnimationFrame(tick);
    } else {
      const len = cardLength(d, card, itemsById.value);
      const start = performance.now();
      const tick = () => {
        const s = (performance.now() - start) / 1000;
        if (s >= len) return done();
        boardTime.value = p.t + s;
        raf = requestAnimationFrame(tick);
      };
      raf = requestAnimationFrame(tick);
    }
    return () => cancelAnimationFrame(raf);
  }, [p.n]);
  if (!card) return null;
  return (
    <div class="board-monitor" data-testid="board-monitor" data-index={p.index} data-clip={card.clip ?? ''} data-type={card.type}>
      <div class="screen">
        {isVideo ? (
          // A piece that cannot be played (its proxy still being made) is passed over, not waited for.
          <video key={p.n} ref={video} src={`/video/${encodeURIComponent(item!.key)}`} preload="auto" onError={nextCard} />
        ) : card.type === 'clip' && item ? (
          <img src={`/orig/${encodeURIComponent(item.key)}`} alt={item.name} />
        ) : (
          <div class="monitor-card">{card.type === 'gap' ? `${w.placeholder}: ${card.note ?? ''}` : String(card.title ?? card.path ?? '')}</div>
        )}
      </div>
      <div class="transport">
        <button class="icon play" data-testid="board-stop" onClick={stopBoard} title={`${w.stopBoard} (Esc)`}>■</button>
        <span class="tc tabular">{tc(boardTime.value)}</span>
        <span class="dim small">{w.card} #{p.index + 1} / {d.board.length}</span>
      </div>
    </div>
  );
}

// A finished film in the viewer, from the renders folder, at the moment asked for, with the same
// transport and keys as a clip.
function FilmViewer() {
  const w = t();
  const f = filmInView.value!;
  const video = useRef<HTMLVideoElement | null>(null);
  const [time, setTime] = useState(0);
  const [dur, setDur] = useState(0);
  const [paused, setPaused] = useState(true);
  useEffect(() => {
    const v = video.current;
    if (!v) return;
    const go = () => (v.currentTime = f.at);
    if (v.readyState >= 1) go();
    else v.addEventListener('loadedmetadata', go, { once: true });
  }, [f.n]);
  const sync = (e: Event) => {
    const v = e.currentTarget as HTMLVideoElement;
    setTime(v.currentTime);
    setPaused(v.paused);
    if (Number.isFinite(v.duration)) setDur(v.duration);
  };
  return (
    <div class="film-viewer" data-testid="film-viewer" data-file={f.file}>
      <div class="screen">
        <video
          ref={(el) => {
            video.current = el;
            if (el) {
              screen.el = el;
              screen.key = FILM;
              el.volume = savedVolume();
            } else if (screen.key === FILM) {
              screen.el = null;
              screen.key = null;
            }
          }}
          src={`/render/${f.file.split('/').map(encodeURIComponent).join('/')}`} preload="auto" data-testid="film"
          onTimeUpdate={sync} onSeeked={sync} onPlay={sync} onPause={sync} onLoadedMetadata={sync} onClick={togglePlay} />
        <NotesOnScreen file={f.file} time={time} />
      </div>
      <div class="transport">
        <button class="icon play" title={`${paused ? w.play : w.pause} (${w.keySpace})`} onClick={togglePlay}>{paused ? '▶' : '❚❚'}</button>
        <span class="tc tabular">{tc(time)}<span class="frames">{frames(time, 30)}</span></span>
        <input class="film-seek" type="range" min="0" max={String(dur || 0)} step="0.01" value={String(time)} data-testid="film-seek"
          onInput={(e) => seek(Number((e.currentTarget as HTMLInputElement).value))}
          onChange={(e) => (e.currentTarget as HTMLInputElement).blur()} />
        <span class="tc dim tabular">{tc(dur)}</span>
      </div>
      <div class="inout small">
        <span class="section-title">{w.film}</span>
        <span class="dim" title={f.file}>{f.file}</span>
        <span class="grow" />
        <button class="ghost" data-testid="film-close" onClick={() => (filmInView.value = null)}>{w.backToClip}</button>
      </div>
      <RenderNotes file={f.file} time={time} now={() => video.current?.currentTime ?? time} />
    </div>
  );
}

interface RenderNote {
  id: string;
  text: string;
  at: string;
  kind: 'render';
  path: string;
  t: number;
  dur?: number;
  by?: string;
}

// Review notes on a film: each tied to a moment of this render, written while watching, listed in time
// order; a note seeks to its moment, and the notes at the moment on screen show over the picture.
// `now` reads the film's position itself: the shown time follows the player's events and may still be
// at the old place just after a seek.
function RenderNotes({ file, time, now }: { file: string; time: number; now: () => number }) {
  const w = t();
  const d = doc.value!;
  const notes = (d.notes as RenderNote[]).filter((n) => n && n.kind === 'render' && n.path === file).sort((a, b) => a.t - b.t);
  const add = (text: string) => {
    const note: RenderNote = { id: uid(), text, at: new Date().toISOString().replace(/\.\d{3}Z$/, 'Z'), kind: 'render', path: file, t: Math.round(now() * 100) / 100 };
    edit((d) => ({ ...d, notes: [...d.notes, note] }), `${w.renderNotes}: ${text}`);
  };
  return (
    <div class="render-notes" data-testid="render-notes">
      <div class="row">
        <span class="section-title">{w.renderNotes}</span>
        <input type="text" class="grow" placeholder={`${tc(time)} · ${w.addNote}`} data-testid="render-note-input" onKeyDown={(e) => {
          if (e.key !== 'Enter') return;
          const el = e.currentTarget as HTMLInputElement;
          const v = el.value.trim();
          if (v) add(v);
          el.value = '';
          el.blur();
        }} />
      </div>
      {notes.length === 0 ? <div class="dim small">{w.noNotes}</div> : notes.map((n) => {
        const here = time >= n.t - 0.05 && time <= n.t + Math.max(2, n.dur ?? 0);
        return (
          <div class={'render-note' + (here ? ' here' : '')} data-testid="render-note" key={n.id}>
            <button class="ghost small tabular" onClick={() => seek(n.t)}>{tc(n.t)}</button>
            <span class="grow">{n.by === 'assistant' ? '🤖 ' : ''}{n.text}</span>
            <button class="ghost x" title={w.remove} onClick={() => edit((d) => ({ ...d, notes: (d.notes as RenderNote[]).filter((x) => x.id !== n.id) }), w.remove)}>×</button>
          </div>
        );
      })}
    </div>
  );
}

// The notes of a film at a moment, shown over the picture while it plays or is scrubbed.
function NotesOnScreen({ file, time }: { file: string; time: number }) {
  const d = doc.value;
  const here = ((d?.notes ?? []) as RenderNote[]).filter((n) => n && n.kind === 'render' && n.path === file && time >= n.t - 0.05 && time <= n.t + Math.max(2, n.dur ?? 0));
  if (!here.length) return null;
  return <div class="notes-on-screen" data-testid="notes-on-screen">{here.map((n) => <div>{n.text}</div>)}</div>;
}

export function Viewer() {
  const w = t();
  const item = selectedKey.value ? itemsByKey.value.get(selectedKey.value) : undefined;
  const hasCard = !!selectedCard.value && !!doc.value?.board.some((c) => c.uid === selectedCard.value);
  const tab = hasCard ? viewTab.value : 'clip';
  const multi = cardSelection.value.length;
  return (
    <section class="viewer">
      {filmInView.value ? <FilmViewer /> : boardPlay.value ? <BoardMonitor /> : item ? <Player item={item} key={item.key} /> : (
        <div class="empty-viewer">
          <div class="empty-screen"><span>▶</span></div>
          <div class="dim">{w.pickClip}</div>
        </div>
      )}
      {/* Where there is room the card's settings and the clip's panel stand side by side; on smaller
          screens they are tabs under the picture, so neither pushes the picture away. */}
      <div class={'inspector' + (hasCard && item ? ' both' : '')}>
        {hasCard && item && (
          <div class="tabs" role="tablist">
            <button role="tab" class={tab === 'clip' ? 'on' : ''} data-testid="tab-clip" onClick={() => (viewTab.value = 'clip')}>{w.clip}</button>
            <button role="tab" class={tab === 'card' ? 'on' : ''} data-testid="tab-card" onClick={() => (viewTab.value = 'card')}>
              {w.card} #{(doc.value?.board.findIndex((c) => c.uid === selectedCard.value) ?? 0) + 1}{multi > 1 ? ` (+${multi - 1})` : ''}
            </button>
          </div>
        )}
        <div class="panes">
          {hasCard && <div class={'pane' + (tab === 'card' ? ' on' : '')}><CardInspector /></div>}
          {item && <div class={'pane' + (tab === 'clip' || !hasCard ? ' on' : '')}><ClipPanel item={item} /></div>}
        </div>
      </div>
    </section>
  );
}
