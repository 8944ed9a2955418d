// On-screen texts of a card: the list in the card's settings, and their approximate look over the picture
// in the viewer, where a text is placed by dragging it and sized with the wheel. The film's renderer
// draws the real thing; this preview uses the same sizes, places and margins so that what the user
// arranges here lands where they put it.
import { signal } from '@preact/signals';
import { useEffect, useRef, useState } from 'preact/hooks';
import { request } from './api';
import { doc, edit, notify } from './desk';
import { Field } from './field';
import { t } from './i18n';
import { uid, updateCard } from './model';
import type { Card } from './types';
import { answerError } from './said';

export interface CardText {
  id: string;
  text: string;
  style?: 'caption' | 'title' | 'subtitle';
  start?: number;
  dur?: number;
  pos?: '' | 'bottom' | 'center' | 'top';
  x?: number;
  y?: number;
  size?: number;
  font?: string;
  color?: string;
  bg?: string;
  bgA?: number;
  bold?: boolean;
  box?: boolean;
  stylize?: boolean;
  styleDesc?: string;
}

// The text being edited: shown over the picture whatever the time, and draggable.
export const activeText = signal<{ card: string; id: string } | null>(null);

// Font size as a share of the frame height, and the default place, per style (the renderer's own).
export const TEXT_SIZE: Record<string, number> = { caption: 0.05, title: 0.085, subtitle: 0.045 };
const MARGIN_X = 0.05;
const MARGIN_Y = 0.07;

const textsOf = (card: Card): CardText[] => (Array.isArray(card.texts) ? (card.texts as CardText[]) : []);

function setTexts(cardUid: string, change: (texts: CardText[]) => CardText[], what: string, merge?: string) {
  edit((d) => {
    const card = d.board.find((c) => c.uid === cardUid);
    if (!card) return null;
    const next = change(textsOf(card));
    return updateCard(d, cardUid, { texts: next.length ? next : undefined });
  }, what, { merge });
}

export function updateText(cardUid: string, id: string, change: Partial<CardText>, merge?: string) {
  setTexts(cardUid, (ts) => ts.map((x) => (x.id === id ? dropEmpty({ ...x, ...change }) : x)), t().texts, merge);
}

// Keys set back to nothing are removed, so the stored text carries only what the user chose.
function dropEmpty(x: CardText): CardText {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(x)) if (v !== undefined && v !== '' && v !== null) out[k] = v;
  return out as unknown as CardText;
}

// ---- Fonts ----

interface Fonts {
  system: string[];
  extra: { family: string; installed: boolean; files: string[] }[];
}
export const fonts = signal<Fonts | null>(null);
let fontsAsked = false;
function loadFonts() {
  if (fontsAsked) return;
  fontsAsked = true;
  void request('GET', '/api/fonts').then((a) => {
    if (a.status === 200 && a.body) {
      fonts.value = a.body as Fonts;
      declareFonts(a.body as Fonts);
    }
  });
}
// Downloaded families are served by the desk, so the preview can draw with them too.
function declareFonts(f: Fonts) {
  const css = f.extra.filter((e) => e.installed).flatMap((e) => e.files.map((file) => {
    const bold = /bold/i.test(file);
    return `@font-face{font-family:"${e.family}";src:url(/font/${encodeURIComponent(file)});font-weight:${bold ? 700 : 400};}`;
  })).join('\n');
  let el = document.getElementById('montra-fonts') as HTMLStyleElement | null;
  if (!el) {
    el = document.createElement('style');
    el.id = 'montra-fonts';
    document.head.appendChild(el);
  }
  el.textContent = css;
}

function FontPicker({ value, onPick }: { value: string; onPick: (family: string) => void }) {
  const w = t();
  const [busy, setBusy] = useState(false);
  useEffect(loadFonts, []);
  const f = fonts.value;
  const extra = f?.extra.find((e) => e.family === value);
  const install = async () => {
    setBusy(true);
    const a = await request('POST', '/api/fonts/install', { body: JSON.stringify({ family: value }), headers: { 'Content-Type': 'application/json' } });
    setBusy(false);
    if (a.status === 200 && a.body?.ok) {
      notify('info', w.fontInstalled(value));
      fontsAsked = false;
      loadFonts();
    } else notify('error', `${w.fontFailed} ${answerError(a)}`, undefined, 0);
  };
  return (
    <span class="font-pick">
      <select data-testid="text-font" value={value} onChange={(e) => onPick((e.target as HTMLSelectElement).value)}>
        <option value="">{w.fontDefault}</option>
        {f && <optgroup label="Montra">{f.extra.map((e) => <option value={e.family}>{e.family}{e.installed ? '' : ' ↓'}</option>)}</optgroup>}
        {f && <optgroup label="System">{f.system.map((s) => <option value={s}>{s}</option>)}</optgroup>}
      </select>
      {extra && !extra.installed && (
        <button class="small" data-testid="font-install" disabled={busy} onClick={() => void install()}>{busy ? '…' : w.installFont}</button>
      )}
    </span>
  );
}

// ---- The list in the card's settings ----

const hex = (v: string | undefined, fallback: string) => `#${(v ?? fallback).replace(/^#/, '')}`;

export function CardTexts({ card, length }: { card: Card; length: number }) {
  const w = t();
  const texts = textsOf(card);
  const active = activeText.value?.card === card.uid ? activeText.value.id : null;
  const add = () => {
    const id = uid();
    const style = texts.length === 0 ? 'title' : 'caption';
    setTexts(card.uid, (ts) => [...ts, { id, text: style === 'title' ? w.textStyles.title : w.textStyles.caption, style, start: 0, dur: Math.max(0.3, Math.min(3, Math.round(length * 10) / 10 || 3)) }], w.addText);
    activeText.value = { card: card.uid, id };
  };
  return (
    <div class="card-texts" data-testid="card-texts">
      <div class="row">
        <span class="section-title">{w.texts}</span>
        <span class="grow" />
        <button class="small" data-testid="add-text" onClick={add}>{w.addText}</button>
      </div>
      {texts.map((x) => {
        const open = active === x.id;
        const set = (change: Partial<CardText>, merge?: string) => updateText(card.uid, x.id, change, merge);
        return (
          <div class={'text-row' + (open ? ' open' : '')} key={x.id} data-testid="text-row" onClick={() => !open && (activeText.value = { card: card.uid, id: x.id })}>
            <div class="row">
              <select value={x.style ?? 'caption'} data-testid="text-style" onChange={(e) => set({ style: (e.target as HTMLSelectElement).value as CardText['style'] })}>
                {['caption', 'title', 'subtitle'].map((s) => <option value={s}>{w.textStyles[s]}</option>)}
              </select>
              <Field class="grow" value={x.text} data-testid="text-text" onCommit={(v, m) => set({ text: v }, m)} />
              <button class="ghost x" title={w.removeText} onClick={(e) => {
                e.stopPropagation();
                setTexts(card.uid, (ts) => ts.filter((y) => y.id !== x.id), w.removeText);
              }}>×</button>
            </div>
            {open && (
              <div class="fields">
                <label>{w.textStart}<Field type="number" min="0" step="0.1" value={String(x.start ?? 0)} data-testid="text-start"
                  onCommit={(v) => set({ start: Math.max(0, Math.round(Number(v.replace(',', '.')) * 100) / 100 || 0) })} /></label>
                <label>{w.textDur}<Field type="number" min="0.3" step="0.1" value={String(x.dur ?? 3)} data-testid="text-dur"
                  onCommit={(v) => set({ dur: Math.max(0.3, Math.round(Number(v.replace(',', '.')) * 100) / 100 || 3) })} /></label>
                <label>{w.textPos}<select value={x.x !== undefined ? 'xy' : x.pos ?? ''} onChange={(e) => {
                  const v = (e.target as HTMLSelectElement).value;
                  set({ pos: v as CardText['pos'], x: undefined, y: undefined, size: undefined });
                }}>
                  {x.x !== undefined && <option value="xy">{w.placed}</option>}
                  {['', 'bottom', 'center', 'top'].map((p) => <option value={p}>{w.positions[p]}</option>)}
                </select></label>
                <label>{w.font}<FontPicker value={x.font ?? ''} onPick={(f) => set({ font: f })} /></label>
                <label>{w.colour}<input type="color" value={hex(x.color, 'ffffff')} data-testid="text-color"
                  onChange={(e) => set({ color: (e.currentTarget as HTMLInputElement).value.slice(1).toUpperCase() })} /></label>
                <label>{w.background}<input type="color" value={hex(x.bg, '000000')}
                  onChange={(e) => set({ bg: (e.currentTarget as HTMLInputElement).value.slice(1).toUpperCase() })} /></label>
                <label>{w.opacity} {Math.round((x.bgA ?? 0.8) * 100)}%<input type="range" min="0" max="1" step="0.05" value={String(x.bgA ?? 0.8)}
                  onInput={(e) => set({ bgA: Number((e.currentTarget as HTMLInputElement).value) }, `bgA.${x.id}`)} /></label>
                <label class="check"><input type="checkbox" checked={x.bold === true} onChange={(e) => set({ bold: (e.currentTarget as HTMLInputElement).checked || undefined })} /> {w.bold}</label>
                <label class="check"><input type="checkbox" checked={x.box === true} onChange={(e) => set({ box: (e.currentTarget as HTMLInputElement).checked || undefined })} /> {w.box}</label>
                <label class="check"><input type="checkbox" checked={x.stylize === false} onChange={(e) => set({ stylize: (e.currentTarget as HTMLInputElement).checked ? false : undefined })} /> {w.literal}</label>
                <label class="wide">{w.styleDesc}<Field value={x.styleDesc ?? ''} onCommit={(v, m) => set({ styleDesc: v }, m)} /></label>
                <div class="dim small wide">{w.dragText}</div>
              </div>
            )}
          </div>
        );
      })}
    </div>
  );
}

// ---- The preview over the picture ----

// Where a text stands in the frame (fractions) and how it is anchored, as the renderer places it.
function place(x: CardText): { left: number; top: number; tx: number; ty: number; align: 'left' | 'center' } {
  const style = x.style ?? 'caption';
  if (typeof x.x === 'number' && typeof x.y === 'number') return { left: x.x, top: x.y, tx: -50, ty: -50, align: 'center' };
  const pos = x.pos || (style === 'title' ? 'center' : 'bottom');
  const left = style === 'caption' ? MARGIN_X : 0.5;
  const tx = style === 'caption' ? 0 : -50;
  const align = style === 'caption' ? 'left' : 'center';
  if (pos === 'top') return { left, top: MARGIN_Y, tx, ty: 0, align };
  if (pos === 'center') return { left, top: 0.5, tx, ty: -50, align };
  return { left, top: 1 - MARGIN_Y, tx, ty: -100, align };
}

// The texts of `card` over the picture: those on screen at `cardTime` (seconds into the card, null when
// the picture is not inside the card) and the one being edited. The box is the film's 16:9 frame.
export function TextOverlay({ card, cardTime }: { card: Card; cardTime: number | null }) {
  const frame = useRef<HTMLDivElement>(null);
  const [height, setHeight] = useState(0);
  const [moving, setMoving] = useState<{ id: string; x: number; y: number } | null>(null);
  useEffect(() => {
    const el = frame.current;
    if (!el) return;
    const ro = new ResizeObserver(() => setHeight(el.clientHeight));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  const active = activeText.value?.card === card.uid ? activeText.value.id : null;
  const shown = textsOf(card).filter((x) => x.id === active || (cardTime !== null && cardTime >= (x.start ?? 0) && cardTime < (x.start ?? 0) + (x.dur ?? 3)));
  const subtitlesOff = (doc.value?.settings.render as { subtitles?: { mode?: string } } | undefined)?.subtitles?.mode === 'off';
  const frac = (e: PointerEvent) => {
    const r = frame.current!.getBoundingClientRect();
    return { x: Math.max(0, Math.min(1, (e.clientX - r.left) / r.width)), y: Math.max(0, Math.min(1, (e.clientY - r.top) / r.height)) };
  };
  return (
    <div class="text-frame" ref={frame} data-testid="text-overlay">
      {shown.map((x) => {
        if (x.style === 'subtitle' && subtitlesOff && x.id !== active) return null;
        const p = moving?.id === x.id ? { left: moving.x, top: moving.y, tx: -50, ty: -50, align: 'center' as const } : place(x);
        const size = (typeof x.size === 'number' && typeof x.x === 'number' ? x.size : TEXT_SIZE[x.style ?? 'caption']) * height;
        const bgA = x.bgA ?? 0.8;
        const bg = x.box || x.bg ? `rgba(${parseInt(hex(x.bg, '000000').slice(1, 3), 16)},${parseInt(hex(x.bg, '000000').slice(3, 5), 16)},${parseInt(hex(x.bg, '000000').slice(5, 7), 16)},${bgA})` : 'transparent';
        return (
          <div
            key={x.id}
            class={'screen-text ' + (x.style ?? 'caption') + (x.id === active ? ' active' : '')}
            data-testid="screen-text"
            data-id={x.id}
            style={{
              left: `${p.left * 100}%`, top: `${p.top * 100}%`, transform: `translate(${p.tx}%, ${p.ty}%)`, textAlign: p.align,
              fontSize: `${size}px`, fontFamily: x.font ? `"${x.font}", sans-serif` : undefined, color: hex(x.color, 'ffffff'),
              fontWeight: x.bold || x.style === 'title' ? 700 : 400, background: bg,
            }}
            onPointerDown={(e) => {
              if (e.button !== 0) return;
              e.stopPropagation();
              e.preventDefault();
              activeText.value = { card: card.uid, id: x.id };
              (e.currentTarget as HTMLElement).setPointerCapture(e.pointerId);
              setMoving({ id: x.id, ...frac(e) });
            }}
            onPointerMove={(e) => moving?.id === x.id && setMoving({ id: x.id, ...frac(e) })}
            onPointerUp={() => {
              if (moving?.id !== x.id) return;
              const m = moving;
              setMoving(null);
              const r3 = (v: number) => Math.round(v * 1000) / 1000;
              updateText(card.uid, x.id, { x: r3(m.x), y: r3(m.y), size: typeof x.size === 'number' ? x.size : TEXT_SIZE[x.style ?? 'caption'], pos: undefined });
            }}
            onWheel={(e) => {
              e.preventDefault();
              const now = typeof x.size === 'number' && typeof x.x === 'number' ? x.size : TEXT_SIZE[x.style ?? 'caption'];
              const next = Math.round(Math.max(0.02, Math.min(0.3, now * (e.deltaY < 0 ? 1.08 : 1 / 1.08))) * 1000) / 1000;
              const at = typeof x.x === 'number' ? {} : (() => {
                // Sizing a text fixes its place where it stands now.
                const el = (e.currentTarget as HTMLElement).getBoundingClientRect();
                const r = frame.current!.getBoundingClientRect();
                return { x: Math.round(((el.left + el.width / 2 - r.left) / r.width) * 1000) / 1000, y: Math.round(((el.top + el.height / 2 - r.top) / r.height) * 1000) / 1000, pos: undefined };
              })();
              updateText(card.uid, x.id, { ...at, size: next }, `size.${x.id}`);
            }}
          >
            {x.text.split('\n').map((line, i) => (i ? [<br />, line] : line))}
          </div>
        );
      })}
    </div>
  );
}
