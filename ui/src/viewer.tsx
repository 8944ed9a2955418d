// The clip in view: playback with editor keys, marks, fragments and the clip's notes; or, with a card
// selected, that card's settings.
import { useEffect, useRef, useState } from 'preact/hooks';
import { commit, doc, itemsById, itemsByKey, seekRequest, selectedCard, selectedKey } from './desk';
import { Field } from './field';
import { t } from './i18n';
import {
  addFragment, clipRecord, formatDur, insertCard, removeFragment, setClipField, setMark, uid, updateCard, updateFragment,
} from './model';
import type { Card, Item } from './types';

const typing = (el: EventTarget | null) => {
  const e = el as HTMLElement | null;
  return !!e && (e.tagName === 'INPUT' || e.tagName === 'TEXTAREA' || e.tagName === 'SELECT' || e.isContentEditable);
};

function tc(sec: number): string {
  const m = Math.floor(sec / 60);
  const s = sec - m * 60;
  return `${m}:${s.toFixed(2).padStart(5, '0')}`;
}

function addToBoard(item: Item, segId: string | null) {
  const d = doc.value!;
  const sel = selectedCard.value ? d.board.findIndex((c) => c.uid === selectedCard.value) : -1;
  const card: Card = { uid: uid(), type: 'clip', clip: item.id, seg: segId, note: '' };
  commit(insertCard(d, card, sel >= 0 ? sel + 1 : d.board.length), t().toBoard);
  selectedCard.value = card.uid;
}

function Player({ item }: { item: Item }) {
  const w = t();
  const video = useRef<HTMLVideoElement>(null);
  const [time, setTime] = useState(0);
  const [mark, setMarkState] = useState<{ a: number | null; b: number | null }>({ a: null, b: null });
  // The key handler reads the bounds from a ref: I, O and Enter typed quickly arrive before a re-render.
  const markRef = useRef(mark);
  const setMarkIn = (next: { a: number | null; b: number | null }) => {
    markRef.current = next;
    setMarkState(next);
  };
  const reverse = useRef<number | null>(null);
  const fps = (item as any).fps || 25;

  useEffect(() => setMarkIn({ a: null, b: null }), [item.key]);
  useEffect(() => {
    const s = seekRequest.value;
    const v = video.current;
    if (s && v && s.key === item.key) {
      const go = () => (v.currentTime = s.at);
      if (v.readyState >= 1) go();
      else v.addEventListener('loadedmetadata', go, { once: true });
    }
  }, [seekRequest.value, item.key]);

  useEffect(() => {
    const stopReverse = () => {
      if (reverse.current !== null) clearInterval(reverse.current);
      reverse.current = null;
    };
    const onKey = (e: KeyboardEvent) => {
      if (typing(e.target) || e.ctrlKey || e.metaKey || e.altKey) return;
      const v = video.current;
      const key = e.key.toLowerCase();
      const d = doc.value!;
      if (key === '1' || key === '2' || key === '3') {
        const status = key === '1' ? 'must' : key === '3' ? 'out' : null;
        commit(setMark(d, item.id, status), `${item.name}: ${status === 'must' ? w.must : status === 'out' ? w.out : w.none}`);
        e.preventDefault();
        return;
      }
      if (key === 'b') {
        addToBoard(item, null);
        return;
      }
      if (!v) return;
      if (key === ' ' || key === 'k') {
        stopReverse();
        if (key === ' ' && v.paused) v.play().catch(() => undefined);
        else v.pause();
      } else if (key === 'l') {
        stopReverse();
        if (v.paused) {
          v.playbackRate = 1;
          v.play().catch(() => undefined);
        } else v.playbackRate = Math.min(8, v.playbackRate * 2);
      } else if (key === 'j') {
        // Browsers cannot play backwards: step back in small jumps instead, faster on each press.
        v.pause();
        const speed = reverse.current === null ? 1 : 2;
        stopReverse();
        reverse.current = window.setInterval(() => {
          v.currentTime = Math.max(0, v.currentTime - 0.1 * speed);
          if (v.currentTime <= 0) stopReverse();
        }, 100);
      } else if (key === 'arrowleft' || key === 'arrowright') {
        stopReverse();
        v.pause();
        const step = e.shiftKey ? 1 : 1 / fps;
        v.currentTime = Math.max(0, v.currentTime + (key === 'arrowleft' ? -step : step));
      } else if (key === 'i') setMarkIn({ ...markRef.current, a: v.currentTime });
      else if (key === 'o') setMarkIn({ ...markRef.current, b: v.currentTime });
      else if (key === 'enter') {
        const a = markRef.current.a ?? 0;
        const b = markRef.current.b ?? v.duration;
        if (Number.isFinite(a) && Number.isFinite(b) && Math.abs(b - a) >= 0.05) {
          commit(addFragment(d, item.id, a, b).doc, `${item.name}: ${w.addFragment}`);
          setMarkIn({ a: null, b: null });
        }
      } else return;
      e.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('keydown', onKey);
      stopReverse();
    };
  }, [item.key, w]);

  if (item.kind !== 'video')
    return (
      <div class="screen">
        <img src={`/orig/${encodeURIComponent(item.key)}`} alt={item.name} />
      </div>
    );
  const dur = item.dur ?? 0;
  return (
    <>
      <div class="screen">
        <video
          ref={video}
          src={`/video/${encodeURIComponent(item.key)}`}
          preload="auto"
          data-testid="player"
          onTimeUpdate={(e) => setTime((e.currentTarget as HTMLVideoElement).currentTime)}
          onSeeked={(e) => setTime((e.currentTarget as HTMLVideoElement).currentTime)}
          onClick={(e) => {
            const v = e.currentTarget as HTMLVideoElement;
            if (v.paused) v.play().catch(() => undefined);
            else v.pause();
          }}
        />
      </div>
      <div class="transport">
        <span class="tc tabular" data-testid="timecode">{tc(time)}</span>
        <div
          class="timeline"
          onClick={(e) => {
            const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
            if (video.current && dur > 0) video.current.currentTime = ((e.clientX - r.left) / r.width) * dur;
          }}
        >
          {clipRecord(doc.value!, item.id).segs.map((s) => (
            <div class="seg-range" style={{ left: `${(s.in / dur) * 100}%`, width: `${((s.out - s.in) / dur) * 100}%` }} />
          ))}
          {mark.a !== null && dur > 0 && (
            <div class="pending-range" style={{ left: `${(Math.min(mark.a, mark.b ?? dur) / dur) * 100}%`, width: `${(Math.abs((mark.b ?? dur) - mark.a) / dur) * 100}%` }} />
          )}
          <div class="playhead" style={{ left: `${dur > 0 ? (time / dur) * 100 : 0}%` }} />
        </div>
        <span class="tc dim tabular">{tc(dur)}</span>
      </div>
      <div class="inout small tabular">
        <span>{w.inPoint}: <b data-testid="in">{mark.a === null ? '—' : tc(mark.a)}</b></span>
        <span>{w.outPoint}: <b data-testid="out">{mark.b === null ? '—' : tc(mark.b)}</b></span>
        {/* The whole legend stays readable at any width: it wraps instead of being cut off. */}
        <span class="keys" data-testid="keys">
          {w.keysHelp.split(' · ').map((k) => <span class="key">{k}</span>)}
        </span>
      </div>
    </>
  );
}

function ClipPanel({ item }: { item: Item }) {
  const w = t();
  const d = doc.value!;
  const rec = clipRecord(d, item.id);
  const status = rec.status === 'must' || rec.status === 'out' ? rec.status : null;
  return (
    <div class="clip-panel">
      <div class="clip-head">
        <span class="clip-name" title={item.id}>{item.name}</span>
        <span class="dim small tabular">{item.w && item.h ? `${item.w}×${item.h}` : ''} {formatDur(item.dur, w.sec)}</span>
        <span class="grow" />
        <div class="seg-switch marks" data-testid="marks">
          {([['must', '★', w.must], [null, '○', w.none], ['out', '✕', w.out]] as const).map(([s, icon, label]) => (
            <button class={(status === s ? 'on ' : '') + (s ?? 'none')} title={label} data-mark={s ?? 'none'}
              onClick={() => commit(setMark(d, item.id, s), `${item.name}: ${label}`)}>{icon}</button>
          ))}
        </div>
        <button class="primary" onClick={() => addToBoard(item, null)} title="B">{w.toBoard}</button>
      </div>
      <div class="fields">
        <label>{w.note}<Field value={rec.note} onCommit={(v) => commit(setClipField(d, item.id, 'note', v), `${item.name}: ${w.note}`)} /></label>
        <label>{w.place}<Field value={rec.place} onCommit={(v) => commit(setClipField(d, item.id, 'place', v), `${item.name}: ${w.place}`)} /></label>
        <label>{w.tags}<Field value={rec.tags.join(', ')}
          onCommit={(v) => commit(setClipField(d, item.id, 'tags', v.split(',').map((s) => s.trim()).filter(Boolean)), `${item.name}: ${w.tags}`)} /></label>
      </div>
      {item.kind === 'video' && (
        <div class="fragments" data-testid="fragments">
          <div class="section-title">{w.fragments}</div>
          {rec.segs.length === 0 && <div class="dim small">{w.noFragments}</div>}
          {rec.segs.map((s) => (
            <div class="frag" key={s.id} data-testid="fragment">
              <button class="ghost tabular" onClick={() => (seekRequest.value = { key: item.key, at: s.in, n: (seekRequest.value?.n ?? 0) + 1 })}>
                {tc(s.in)} – {tc(s.out)}
              </button>
              <span class="dim small tabular">{formatDur(s.out - s.in, w.sec)}</span>
              <Field class="grow" placeholder={w.label} value={s.label}
                onCommit={(v) => commit(updateFragment(d, item.id, s.id, { label: v }), `${item.name}: ${w.label}`)} />
              <label class="check small"><input type="checkbox" checked={s.mode === 'exact'}
                onChange={(e) => commit(updateFragment(d, item.id, s.id, { mode: (e.target as HTMLInputElement).checked ? 'exact' : 'loose' }), `${item.name}: ${w.exact}`)} />{w.exact}</label>
              <button onClick={() => addToBoard(item, s.id)}>{w.toBoard}</button>
              <button class="ghost" title={w.remove} onClick={() => commit(removeFragment(d, item.id, s.id), `${item.name}: ${w.remove} ${tc(s.in)}–${tc(s.out)}`)}>×</button>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

export function Viewer() {
  const w = t();
  const item = selectedKey.value ? itemsByKey.value.get(selectedKey.value) : undefined;
  return (
    <section class="viewer">
      {/* A selected card's settings come right under the picture, where they stay in sight; the clip's
          own panel follows. */}
      {item ? (
        <>
          <Player item={item} key={item.key} />
          <CardInspector />
          <ClipPanel item={item} />
        </>
      ) : (
        <>
          <div class="empty-viewer">
            <div class="empty-screen"><span>▶</span></div>
            <div class="dim">{w.pickClip}</div>
          </div>
          <CardInspector />
        </>
      )}
    </section>
  );
}

function CardInspector() {
  const w = t();
  const d = doc.value!;
  const card = d.board.find((c) => c.uid === selectedCard.value);
  if (!card) return null;
  const set = (change: Partial<Card>) => commit(updateCard(d, card.uid, change), `${w.storyboard} #${d.board.indexOf(card) + 1}`);
  const tr = (card.tr as { type?: string } | undefined)?.type ?? '';
  const item = card.clip ? itemsById.value.get(card.clip) : undefined;
  const seg = card.seg && card.clip ? d.clips[card.clip]?.segs.find((s) => s.id === card.seg) : undefined;
  const kind = card.type === 'gap' ? w.placeholder : card.type === 'chapter' ? w.chapter : card.type === 'asset' ? w.asset
    : item?.kind === 'photo' ? w.photo : seg ? w.piece : w.video;
  const name = card.type === 'clip' ? [item?.name ?? card.clip, seg?.label].filter(Boolean).join(' · ')
    : card.type === 'asset' ? String(card.title || card.path || '') : '';
  return (
    <div class="card-panel" data-testid="card-inspector">
      <div class="card-panel-head">
        <span class="section-title">{w.card} #{d.board.indexOf(card) + 1} · {kind}</span>
        <span class="card-panel-name" title={name}>{name}</span>
        <span class="grow" />
        <button class="ghost x" title={w.close} onClick={() => (selectedCard.value = null)}>×</button>
      </div>
      <div class="fields">
        {card.type === 'chapter' && (
          <label>{w.chapter}<Field value={card.title ?? ''} onCommit={(v) => set({ title: v })} /></label>
        )}
        <label>{w.note}<Field value={card.note ?? ''} onCommit={(v) => set({ note: v })} /></label>
        {card.type === 'gap' && (
          <label>{w.length}<Field type="number" min="0.5" step="0.5" value={String(card.dur ?? 5)} onCommit={(v) => set({ dur: Number(v) || 5 })} /></label>
        )}
        {card.type === 'clip' && (
          <label>{w.speed}<select value={String(card.speed ?? 1)} onChange={(e) => {
            const v = Number((e.target as HTMLSelectElement).value);
            set({ speed: v === 1 ? undefined : v });
          }}>
            {[0.25, 0.5, 0.75, 1, 1.5, 2, 4, 8].map((s) => <option value={String(s)}>{s}×</option>)}
          </select></label>
        )}
        {card.type === 'clip' && (
          <label>{w.motion}<select value={(card.motion as string) ?? ''} onChange={(e) => set({ motion: (e.target as HTMLSelectElement).value || undefined })}>
            {['', 'zoomin', 'zoomout', 'panleft', 'panright'].map((m) => <option value={m}>{w.motions[m] ?? m}</option>)}
          </select></label>
        )}
        <label>{w.transition}<select value={tr} onChange={(e) => {
          const type = (e.target as HTMLSelectElement).value;
          set({ tr: type ? { type, dur: type === 'cut' ? 0 : 0.5, ease: 'linear' } : undefined });
        }}>
          {['', 'cut', 'dissolve', 'black', 'white', 'wipe', 'slide', 'zoom'].map((m) => <option value={m}>{m ? w.transitions[m] ?? m : w.auto}</option>)}
        </select></label>
      </div>
    </div>
  );
}
