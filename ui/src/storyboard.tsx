// The film's pieces in order on a time strip: each card as long as it plays, a zoom with fit-to-window,
// a playhead, playback of the whole storyboard, edges that trim, drag to reorder or to bring clips in from
// the library, and lanes for the sound tracks and on-screen texts under the pieces. Only the cards near
// the visible part of the strip are in the DOM, so a storyboard of hundreds of cards zooms and scrolls
// smoothly.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { boardPlay, boardTime, playBoard, stopBoard } from './boardplay';
import {
  addToBoard, boardDoc, cardSelection, clearCards, edit, itemsById, itemsByKey, lookingAtOffer, pickCard, selectedCard,
} from './desk';
import { rowAt } from './grid';
import { t } from './i18n';
import { cardLength, formatDur, insertCard, moveCard, removeCard, trimCard, uid, updateCard } from './model';
import { AddSound, isSoundFile, levelSound, levelling, TrackLanes, TrackPanel, tracksOf, uploadSound } from './tracks';
import type { Card } from './types';
import { VolumeLine } from './volumeline';

// A chapter takes no film time; on the strip it is a flag this wide, ahead of the next piece.
const CHAPTER_W = 26;
const MIN_PPS = 1;
const MAX_PPS = 400;
export const ITEM_MIME = 'application/x-montra-item';
export const CARD_MIME = 'application/x-montra-card';

// Where each card sits on the strip at a zoom: x and width in pixels. Film time maps to x linearly, with
// each chapter's flag adding its fixed width.
export function stripLayout(lengths: number[], chapters: boolean[], pps: number) {
  const xs: number[] = [];
  const ws: number[] = [];
  let x = 0;
  lengths.forEach((len, i) => {
    xs.push(x);
    const w = chapters[i] ? CHAPTER_W : Math.max(4, len * pps);
    ws.push(w);
    x += w;
  });
  return { xs, ws, width: x };
}

// A ruler step that keeps labels about 80 px apart at this zoom.
function rulerStep(pps: number): number {
  for (const s of [0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 1800, 3600]) if (s * pps >= 80) return s;
  return 7200;
}

function CardFace({ card, width }: { card: Card; width: number }) {
  const w = t();
  const item = card.clip ? itemsById.value.get(card.clip) : undefined;
  if (card.type === 'chapter') return <div class="face chapter" title={card.title || w.chapter}><span>{card.title || w.chapter}</span></div>;
  if (card.type === 'gap') return <div class="face gap">{width > 60 ? w.placeholder : ''}</div>;
  if (card.type === 'asset') return <div class="face asset">{width > 40 ? (card.title as string) || String(card.path ?? '') : ''}</div>;
  if (!item) return <div class="face missing">?</div>;
  // The thumbnail repeats along a long piece, as film strips do.
  return <div class="face thumbs" style={{ backgroundImage: `url(/thumb/${encodeURIComponent(item.key)}.jpg)` }} />;
}

// Pieces whose own sound the film plays: videos from the footage and video assets.
function hasSound(card: Card): boolean {
  if (card.type === 'asset') return card.kind !== 'image';
  if (card.type !== 'clip' || !card.clip) return false;
  const item = itemsById.value.get(card.clip);
  return item?.kind === 'video' && (item as { audio?: boolean | null }).audio !== false;
}

// Its own component so that the playhead moving during playback redraws only itself.
function Playhead({ xOf }: { xOf: (sec: number) => number }) {
  return <div class="board-playhead" data-testid="board-playhead" style={{ left: `${xOf(boardTime.value) + 12}px` }} />;
}

export function Storyboard() {
  const w = t();
  const d = boardDoc.value!;
  // An offered layout on show: it can be watched and played, not changed.
  const looking = lookingAtOffer.value;
  const items = itemsById.value;
  const scroller = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ left: 0, width: 1000 });
  const [pps, setPps] = useState<number | null>(null);
  const [drag, setDrag] = useState<number | null>(null);
  const [over, setOver] = useState<{ index: number; after: boolean } | null>(null);
  const [trim, setTrim] = useState<{ uid: string; edge: 'in' | 'out'; x0: number; delta: number } | null>(null);

  const lengths = useMemo(() => d.board.map((c) => cardLength(d, c, items)), [d, items]);
  const chapters = useMemo(() => d.board.map((c) => c.type === 'chapter'), [d.board]);
  const total = lengths.reduce((s, l) => s + l, 0);
  const nChapters = chapters.filter(Boolean).length;
  const fitPps = () => {
    const room = (scroller.current?.clientWidth ?? 1000) - 28 - nChapters * CHAPTER_W;
    return Math.max(MIN_PPS, Math.min(MAX_PPS, total > 0 ? room / total : 20));
  };
  // Until the user zooms, the strip fits the window.
  const zoom = pps ?? fitPps();
  const { xs, ws, width } = useMemo(() => stripLayout(lengths, chapters, zoom), [lengths, chapters, zoom]);

  useEffect(() => {
    const el = scroller.current!;
    const ro = new ResizeObserver(() => setView({ left: el.scrollLeft, width: el.clientWidth }));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  // Zooming keeps the time under the pointer (or the left edge) where it was.
  const pendingScroll = useRef<number | null>(null);
  useLayoutEffect(() => {
    if (pendingScroll.current !== null && scroller.current) {
      scroller.current.scrollLeft = pendingScroll.current;
      pendingScroll.current = null;
    }
  }, [zoom]);
  const zoomTo = (next: number, anchorX?: number) => {
    const el = scroller.current;
    const n = Math.max(MIN_PPS, Math.min(MAX_PPS, next));
    if (el) {
      const ax = anchorX ?? el.clientWidth / 2;
      const tAt = (el.scrollLeft + ax - 12) / zoom;
      pendingScroll.current = Math.max(0, tAt * n + 12 - ax);
    }
    setPps(n);
  };

  // Film time → x, for the playhead, the ruler and the lanes. Both searches are binary: the ruler asks
  // for dozens of positions on every scroll step of a storyboard of hundreds of cards.
  const starts = useMemo(() => {
    const at = [0];
    for (const l of lengths) at.push(at[at.length - 1] + l);
    return at;
  }, [lengths]);
  const xOf = (sec: number) => {
    const n = d.board.length;
    if (n === 0) return 0;
    if (sec >= starts[n]) return width;
    // The last card starting at or before `sec`: after a chapter's flag, the piece that follows it.
    const i = rowAt(starts, n, sec);
    return chapters[i] ? xs[i] + ws[i] : xs[i] + (sec - starts[i]) * zoom;
  };
  const cardAtX = (x: number) => rowAt(xs, xs.length, x);

  const add = (card: Card, what: string) => {
    edit((d) => {
      const sel = d.board.findIndex((c) => c.uid === selectedCard.value);
      return insertCard(d, card, sel >= 0 ? sel + 1 : d.board.length);
    }, `${w.storyboard}: + ${what}`);
    pickCard(card.uid);
  };

  // The drop position under the pointer: before or after the card there.
  const dropAt = (e: DragEvent) => {
    const el = scroller.current!;
    const x = e.clientX - el.getBoundingClientRect().left + el.scrollLeft - 12;
    if (d.board.length === 0) return { index: 0, after: false };
    const i = cardAtX(Math.max(0, x));
    return { index: i, after: x > xs[i] + ws[i] / 2 };
  };
  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    if (looking) return;
    const files = Array.from(e.dataTransfer?.files ?? []).filter(isSoundFile);
    if (files.length) {
      const el = scroller.current!;
      const x = e.clientX - el.getBoundingClientRect().left + el.scrollLeft - 12;
      const i = d.board.length ? cardAtX(Math.max(0, x)) : 0;
      const at = d.board.length ? starts[i] + (chapters[i] ? 0 : Math.max(0, (x - xs[i]) / zoom)) : 0;
      setOver(null);
      for (const f of files) void uploadSound(f, Math.round(at * 1000) / 1000);
      return;
    }
    const pos = over ?? dropAt(e);
    const at = pos.index + (pos.after ? 1 : 0);
    const key = e.dataTransfer?.getData(ITEM_MIME);
    if (key) {
      const item = itemsByKey.value.get(key);
      if (item) addToBoard(item, null, at);
    } else if (drag !== null) {
      const to = at > drag ? at - 1 : at;
      if (to !== drag) edit((d) => moveCard(d, drag, to), w.storyboard);
    }
    setDrag(null);
    setOver(null);
  };

  // The cards on screen and half a screen either side.
  const first = Math.max(0, cardAtX(view.left - view.width / 2) - 1);
  const last = Math.min(d.board.length, cardAtX(view.left + view.width * 1.5) + 2);
  const step = rulerStep(zoom);
  const ticks: number[] = [];
  const t0 = Math.max(0, Math.floor((view.left - 100) / zoom / step) * step);
  for (let s = t0; s <= total && ticks.length < 200; s += step) {
    if (xOf(s) > view.left + view.width * 1.5) break;
    ticks.push(s);
  }
  const playing = boardPlay.value;
  const sel = new Set(cardSelection.value);
  const texts: { x: number; w: number; text: string; key: string }[] = [];
  const startOf = new Map(d.board.map((c, i) => [c.uid, starts[i]] as [string, number]));
  for (let i = first; i < last; i++) {
    const c = d.board[i];
    if (!Array.isArray(c.texts)) continue;
    for (const tx of c.texts as any[]) {
      const s = Math.max(0, Number(tx.start) || 0);
      const len = Math.max(0.3, Number(tx.dur) || 0);
      texts.push({ x: xs[i] + s * zoom, w: Math.max(6, Math.min(len, lengths[i] - s) * zoom), text: String(tx.text ?? ''), key: `${c.uid}.${tx.id}` });
    }
  }

  return (
    // Each track past the first adds a lane; the strip scrolls once there are many.
    <section class={'board' + (looking ? ' looking' : '')} data-testid="board-panel" style={{ '--board-extra': `${Math.min(4, tracksOf(d).length) * 37}px` }}>
      <div class="board-bar">
        <span class="panel-title">{w.storyboard}</span>
        <span class="dim small tabular" data-testid="board-total">{d.board.length} · {w.total} {formatDur(total, w.sec) || `0.0${w.sec}`}</span>
        <button class={'icon play' + (playing ? ' on' : '')} data-testid="play-board" title={`${playing ? w.stopBoard : w.playBoard} (P)`} disabled={total <= 0}
          onClick={() => (playing ? stopBoard() : playBoard(Math.max(0, d.board.findIndex((c) => c.uid === selectedCard.value))))}>
          {playing ? '■' : '▶'} {playing ? w.stopBoard : w.playBoard}
        </button>
        <span class="grow" />
        <span class="zoom" title={w.zoom}>
          <button class="icon" data-testid="zoom-out" onClick={() => zoomTo(zoom / 1.5)}>−</button>
          <input type="range" min="0" max="1" step="0.001" data-testid="zoom"
            value={String(Math.log(zoom / MIN_PPS) / Math.log(MAX_PPS / MIN_PPS))}
            onInput={(e) => zoomTo(MIN_PPS * Math.pow(MAX_PPS / MIN_PPS, Number((e.currentTarget as HTMLInputElement).value)))}
            onChange={(e) => (e.currentTarget as HTMLInputElement).blur()} />
          <button class="icon" data-testid="zoom-in" onClick={() => zoomTo(zoom * 1.5)}>+</button>
          <button data-testid="zoom-fit" class={pps === null ? 'on' : ''} onClick={() => setPps(null)}>{w.fit}</button>
        </span>
        <button disabled={looking} onClick={() => add({ uid: uid(), type: 'chapter', title: w.newChapter, note: '' }, w.chapter)}>+ {w.chapter}</button>
        <button disabled={looking} onClick={() => add({ uid: uid(), type: 'gap', note: '', dur: 5 }, w.placeholder)}>+ {w.placeholder}</button>
        {!looking && <AddSound />}
        <button data-testid="level" title={w.levelHelp} disabled={levelling.value || looking} onClick={() => void levelSound()}>{levelling.value ? w.levelling : w.level}</button>
      </div>
      <div
        class="strip"
        ref={scroller}
        data-testid="board"
        onScroll={(e) => {
          const el = e.currentTarget as HTMLElement;
          setView((v) => (Math.abs(v.left - el.scrollLeft) < 40 ? v : { left: el.scrollLeft, width: el.clientWidth }));
        }}
        onWheel={(e) => {
          if (!(e.ctrlKey || e.metaKey)) return;
          e.preventDefault();
          const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
          zoomTo(zoom * (e.deltaY < 0 ? 1.25 : 0.8), e.clientX - r.left);
        }}
        onDragOver={(e) => {
          e.preventDefault();
          const pos = dropAt(e);
          if (!over || over.index !== pos.index || over.after !== pos.after) setOver(pos);
        }}
        onDragLeave={(e) => {
          if (e.currentTarget === e.target) setOver(null);
        }}
        onDrop={onDrop}
        onClick={(e) => {
          if (e.target === e.currentTarget) clearCards();
        }}
      >
        {d.board.length === 0 && <div class="empty dim">{w.boardEmpty}</div>}
        <div class="track" style={{ width: `${width + 24}px` }}>
          <div class="ruler" onClick={(e) => {
            const el = scroller.current!;
            const x = e.clientX - el.getBoundingClientRect().left + el.scrollLeft - 12;
            const i = cardAtX(Math.max(0, x));
            const card = d.board[i];
            if (!card) return;
            boardTime.value = starts[i] + (chapters[i] ? 0 : Math.max(0, (x - xs[i]) / zoom));
            if (!looking) pickCard(card.uid);
          }}>
            {ticks.map((s) => <span class="tick" style={{ left: `${xOf(s)}px` }}>{formatDur(s, w.sec)}</span>)}
          </div>
          <div class="lane cards">
            {d.board.slice(first, last).map((card, k) => {
              const i = first + k;
              const item = card.clip ? items.get(card.clip) : undefined;
              const seg = card.seg && card.clip ? d.clips[card.clip]?.segs.find((s) => s.id === card.seg) : undefined;
              const label = card.type === 'clip' ? seg?.label || item?.name || card.clip : card.type === 'chapter' ? '' : card.note || '';
              const trimming = trim?.uid === card.uid;
              const cw = trimming ? Math.max(4, ws[i] + (trim!.edge === 'out' ? trim!.delta : -trim!.delta) * zoom) : ws[i];
              const shownLen = trimming ? Math.max(0, lengths[i] + (trim!.edge === 'out' ? trim!.delta : -trim!.delta)) : lengths[i];
              const excluded = card.type === 'clip' && d.clips[card.clip ?? '']?.status === 'out';
              // Zoomed far out a card is a sliver: one block with the middle of its picture and its number
              // written upwards, without grips to lay out, so that hundreds of them redraw within a frame.
              if (cw < 14 && !trimming)
                return (
                  <div key={card.uid} class={'card thin ' + card.type + (sel.has(card.uid) ? ' sel' : '') + (playing?.index === i ? ' playing' : '')}
                    style={{ left: `${xs[i]}px`, width: `${cw}px`, ...(card.type === 'clip' && item ? { backgroundImage: `url(/thumb/${encodeURIComponent(item.key)}.jpg)` } : {}) }}
                    data-testid="card" data-uid={card.uid} data-index={i}
                    title={`#${i + 1} ${label ?? ''} · ${formatDur(lengths[i], w.sec)}`}
                    onClick={(e) => !looking && pickCard(card.uid, e.shiftKey ? 'range' : e.ctrlKey || e.metaKey ? 'toggle' : 'only')}>
                    {cw >= 7 && <span class="num">{i + 1}</span>}
                  </div>
                );
              return (
                <div
                  key={card.uid}
                  class={'card ' + card.type + (sel.has(card.uid) ? ' sel' : '') + (selectedCard.value === card.uid ? ' primary' : '')
                    + (over && drag !== i && over.index === i ? (over.after ? ' over-after' : ' over') : '') + (drag === i ? ' dragging' : '')
                    + (playing?.index === i ? ' playing' : '') + (excluded ? ' excluded' : '')}
                  style={{ left: `${xs[i]}px`, width: `${cw}px` }}
                  data-testid="card"
                  data-uid={card.uid}
                  data-index={i}
                  title={`#${i + 1} ${label ?? ''} · ${formatDur(lengths[i], w.sec)}`}
                  draggable={!trim && !looking}
                  onDragStart={(e) => {
                    setDrag(i);
                    e.dataTransfer?.setData(CARD_MIME, card.uid);
                    e.dataTransfer?.setData('text/plain', card.uid);
                  }}
                  onDragEnd={() => {
                    setDrag(null);
                    setOver(null);
                  }}
                  onClick={(e) => !looking && pickCard(card.uid, e.shiftKey ? 'range' : e.ctrlKey || e.metaKey ? 'toggle' : 'only')}
                >
                  <div class="card-face">
                    <CardFace card={card} width={cw} />
                    <span class="num">{i + 1}</span>
                    {card.type !== 'chapter' && cw > 44 && <span class="len tabular">{formatDur(shownLen, w.sec)}</span>}
                    {typeof card.speed === 'number' && card.speed !== 1 && item?.kind !== 'photo' && cw > 70 && <span class="speed">{card.speed}×</span>}
                    {cw > 40 && !looking && (
                      <button class="rm" title={`${w.remove} (Delete)`} onClick={(e) => {
                        e.stopPropagation();
                        edit((d) => removeCard(d, card.uid), w.remove);
                      }}>×</button>
                    )}
                    {card.type !== 'chapter' && !looking && (['in', 'out'] as const).map((edge) => (
                      <span class={'trim ' + edge} data-testid={`trim-${edge}`} title={w.trimEdge}
                        onPointerDown={(e) => {
                          if (e.button !== 0) return;
                          e.stopPropagation();
                          e.preventDefault();
                          (e.currentTarget as HTMLElement).setPointerCapture(e.pointerId);
                          setTrim({ uid: card.uid, edge, x0: e.clientX, delta: 0 });
                        }}
                        onPointerMove={(e) => {
                          if (!trim || trim.uid !== card.uid) return;
                          setTrim({ ...trim, delta: (e.clientX - trim.x0) / zoom });
                        }}
                        onPointerUp={() => {
                          if (!trim || trim.uid !== card.uid) return;
                          const done = trim;
                          setTrim(null);
                          if (Math.abs(done.delta) * zoom >= 2)
                            edit((d) => trimCard(d, done.uid, done.edge, done.delta, itemsById.value), `${w.storyboard} #${i + 1}: ${w.trim}`);
                        }}
                        onClick={(e) => e.stopPropagation()} />
                    ))}
                  </div>
                  {selectedCard.value === card.uid && hasSound(card) && cw > 60 && (
                    <span class="card-line">
                      <VolumeLine testid="card-volume-line" points={(Array.isArray(card.env) ? card.env : []) as [number, number][]} dur={lengths[i]} width={cw} height={40}
                        onCommit={(pts) => edit((d) => updateCard(d, card.uid, { env: pts.length ? pts : undefined }), `${w.storyboard} #${i + 1}: ${w.volume}`)} />
                    </span>
                  )}
                  {card.type !== 'chapter' && cw > 50 && <div class="card-label" title={label}>{label}</div>}
                </div>
              );
            })}
          </div>
          <div class="lane texts" data-testid="lane-texts">
            <span class="lane-name">{w.laneTexts}</span>
            {texts.map((x) => <span class="clip-block text" key={x.key} style={{ left: `${x.x}px`, width: `${x.w}px` }} title={x.text}>{x.text}</span>)}
          </div>
          <TrackLanes xOf={xOf} zoom={zoom} cardStart={(u) => startOf.get(u)} viewLeft={view.left} viewWidth={view.width} />
          {total > 0 && <Playhead xOf={xOf} />}
        </div>
      </div>
      <TrackPanel />
    </section>
  );
}
