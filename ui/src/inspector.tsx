// The selected card's settings: its note, length, speed, motion and transition, its colour, its sound and
// its on-screen texts.
import { clearCards, doc, edit, itemsById, selectedCard } from './desk';
import { Field } from './field';
import { t } from './i18n';
import { cardLength, checkRange, clipRecord, updateCard, type RangeName } from './model';
import { CardTexts } from './cardtexts';
import { GRADE_PRESETS, type Grade } from './grade';
import { SOUND_TREATMENTS } from './renderspec';
import { measured } from './tracks';
import type { Card, Item } from './types';

// A length typed for a card, checked against the document's range.
const lengthCheck = (name: RangeName) => (text: string) => {
  const r = checkRange(name, Number(text.replace(',', '.')));
  return r.ok ? null : t().outOfRange(r.lo, r.hi);
};

export function CardInspector() {
  const w = t();
  const d = doc.value!;
  const card = d.board.find((c) => c.uid === selectedCard.value);
  if (!card) return null;
  const index = d.board.indexOf(card);
  const set = (change: Partial<Card>, merge?: string) =>
    edit((d) => updateCard(d, card.uid, change), `${w.storyboard} #${index + 1}`, { merge });
  const num = (text: string) => Number(text.replace(',', '.'));
  const tr = (card.tr as { type?: string } | undefined)?.type ?? '';
  const item = card.clip ? itemsById.value.get(card.clip) : undefined;
  const photo = card.type === 'clip' && item?.kind === 'photo';
  const seg = card.seg && card.clip ? d.clips[card.clip]?.segs.find((s) => s.id === card.seg) : undefined;
  const kind = card.type === 'gap' ? w.placeholder : card.type === 'chapter' ? w.chapter : card.type === 'asset' ? w.asset
    : photo ? w.photo : seg ? w.piece : w.video;
  const name = card.type === 'clip' ? [item?.name ?? card.clip, seg?.label].filter(Boolean).join(' · ')
    : card.type === 'asset' ? String(card.title || card.path || '') : '';
  const photoLen = cardLength(d, card, itemsById.value);
  return (
    <div class="card-panel" data-testid="card-inspector">
      <div class="card-panel-head">
        <span class="section-title">{w.card} #{index + 1} · {kind}</span>
        <span class="card-panel-name" title={name}>{name}</span>
        <span class="grow" />
        <button class="ghost x" title={`${w.close} (Esc)`} onClick={clearCards}>×</button>
      </div>
      <div class="fields">
        {card.type === 'chapter' && (
          <label>{w.chapter}<Field value={card.title ?? ''} onCommit={(v, m) => set({ title: v }, m)} /></label>
        )}
        <label>{w.note}<Field value={card.note ?? ''} onCommit={(v, m) => set({ note: v }, m)} /></label>
        {card.type === 'gap' && (
          <label>{w.length}<Field type="number" min="0.5" max="600" step="0.5" data-testid="card-length" value={String(card.dur ?? 5)}
            check={lengthCheck('gap')} onCommit={(v) => set({ dur: Math.round(num(v) * 100) / 100 })} /></label>
        )}
        {photo && (
          <label>{w.length}<Field type="number" min="0.5" max="600" step="0.5" data-testid="card-length" value={String(photoLen)}
            check={lengthCheck('photo')} onCommit={(v) => set({ dur: Math.round(num(v) * 100) / 100 })} /></label>
        )}
        {card.type === 'clip' && !photo && (
          <label>{w.speed}<select value={String(card.speed ?? 1)} data-testid="card-speed" onChange={(e) => {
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
      {photo && typeof card.speed === 'number' && <div class="dim small">{w.photoNoSpeed}</div>}
      {card.type === 'clip' && item && <CardLook card={card} item={item} index={index} />}
      {(card.type === 'clip' && item?.kind === 'video') || (card.type === 'asset' && card.kind !== 'image') ? <CardSound card={card} index={index} /> : null}
      {card.type !== 'chapter' && card.type !== 'gap' && <CardTexts card={card} length={photoLen} />}
    </div>
  );
}

// A piece's sound: its volume (automatic unless set), noise removal, the clip's sound treatment, and the
// level the Level button found.
function CardSound({ card, index }: { card: Card; index: number }) {
  const w = t();
  const d = doc.value!;
  const vol = typeof card.vol === 'number' ? card.vol : null;
  const gain = typeof card.gain === 'number' ? card.gain : null;
  const lufs = measured.value.get(card.uid);
  const treatment = card.clip ? d.clips[card.clip]?.audio ?? '' : '';
  const set = (change: Partial<Card>, merge?: string) => edit((d) => updateCard(d, card.uid, change), `${w.storyboard} #${index + 1}: ${w.cardSound}`, { merge });
  return (
    <div class="card-sound" data-testid="card-sound">
      <div class="fields">
        <label>{w.volume}: {vol === null ? w.volAuto : `${Math.round(vol * 100)}%`}
          <span class="row">
            <input type="range" min="0" max="1.5" step="0.05" value={String(vol ?? 1)} data-testid="card-vol"
              onInput={(e) => set({ vol: Number((e.currentTarget as HTMLInputElement).value) }, `vol.${card.uid}`)} />
            {vol !== null && <button class="ghost small" onClick={() => set({ vol: undefined })}>{w.volAuto}</button>}
          </span>
        </label>
        {card.clip && (
          <label>{w.treatment}<select value={treatment} data-testid="card-treatment" onChange={(e) => {
            const v = (e.target as HTMLSelectElement).value;
            edit((d) => {
              const rec = clipRecord(d, card.clip!);
              return { ...d, clips: { ...d.clips, [card.clip!]: { ...rec, audio: v } } };
            }, `${w.treatment}: ${w.treatments[v]}`);
          }}>
            {SOUND_TREATMENTS.map((m) => <option value={m}>{w.treatments[m]}</option>)}
          </select></label>
        )}
        <label class="check"><input type="checkbox" checked={card.denoise === true} data-testid="card-denoise"
          onChange={(e) => set({ denoise: (e.currentTarget as HTMLInputElement).checked || undefined })} /> {w.denoise}</label>
        {(gain !== null || typeof lufs === 'number') && (
          <span class="dim small tabular" data-testid="card-level">{typeof lufs === 'number' ? `${lufs.toFixed(1)} LUFS · ` : ''}{w.gain(gain ?? 1)}</span>
        )}
      </div>
    </div>
  );
}

// A clip piece's colour (the film's, or its own preset and strength) and, with a motion, its amount.
function CardLook({ card, item, index }: { card: Card; item: Item; index: number }) {
  const w = t();
  const d = doc.value!;
  const g = (d.clips[card.clip!]?.grade ?? null) as Grade | null;
  const own = g?.own === true;
  const setGrade = (next: Grade | null, merge?: string) => edit((d) => {
    const rec = clipRecord(d, card.clip!);
    const { grade: _old, ...rest } = rec;
    return { ...d, clips: { ...d.clips, [card.clip!]: next ? { ...rest, grade: next } : rest } };
  }, `${w.storyboard} #${index + 1}: ${w.grade}`, { merge });
  return (
    <div class="fields">
      <label>{w.grade}<select value={own ? g?.preset ?? 'natural' : ''} data-testid="card-grade" onChange={(e) => {
        const v = (e.target as HTMLSelectElement).value;
        setGrade(v ? { own: true, preset: v, strength: g?.strength ?? 1 } : null);
      }}>
        <option value="">{w.filmGrade}</option>
        {GRADE_PRESETS.map((p) => <option value={p}>{w.grades[p]}</option>)}
      </select></label>
      {own && g?.preset !== 'none' && (
        <label>{w.strength} {Math.round((g?.strength ?? 1) * 100)}%
          <input type="range" min="0" max="1" step="0.05" value={String(g?.strength ?? 1)}
            onInput={(e) => setGrade({ ...g!, strength: Number((e.currentTarget as HTMLInputElement).value) }, `grade.${card.clip}`)} /></label>
      )}
      {item.kind === 'video' && typeof card.motion === 'string' && card.motion && (
        <label>{w.motionAmt} {Math.round((typeof card.motionAmt === 'number' ? card.motionAmt : 0.12) * 100)}%
          <input type="range" min="0.03" max="0.4" step="0.01" value={String(typeof card.motionAmt === 'number' ? card.motionAmt : 0.12)}
            onInput={(e) => edit((d) => updateCard(d, card.uid, { motionAmt: Number((e.currentTarget as HTMLInputElement).value) }), w.motionAmt, { merge: `motion.${card.uid}` })} /></label>
      )}
    </div>
  );
}
