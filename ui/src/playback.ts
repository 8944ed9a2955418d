// The viewer's player as the keys and buttons drive it: the video element on screen, the In and Out
// marks waiting for Enter, and the editor's transport (J/K/L, frame steps). Kept outside the component so
// that a key pressed right after a clip was picked reaches the new clip, not a handler still being set up.
import { signal } from '@preact/signals';
import { doc, edit, filmInView, itemsByKey, notify, selectedKey } from './desk';
import { t } from './i18n';
import { addFragment, MIN_PIECE } from './model';
import type { Item } from './types';

// The <video> of the clip in view, set by its ref as the element mounts.
export const screen: { el: HTMLVideoElement | null; key: string | null } = { el: null, key: null };

// In and Out of the clip in view; they belong to one clip and are dropped when another comes into view.
export const marks = signal<{ key: string | null; a: number | null; b: number | null }>({ key: null, a: null, b: null });

export function currentItem(): Item | undefined {
  return selectedKey.value ? itemsByKey.value.get(selectedKey.value) : undefined;
}

// The film on screen when one is shown, else the clip's video; the transport keys drive whichever it is.
export function currentVideo(): HTMLVideoElement | null {
  if (filmInView.value) return screen.key === FILM ? screen.el : null;
  const item = currentItem();
  return item && screen.key === item.key ? screen.el : null;
}

// The screen's key while a film is shown; marks and fragments belong to clips only.
export const FILM = '\u0000film';
const cutting = () => !filmInView.value;

function marksOf(key: string) {
  const m = marks.value;
  return m.key === key ? m : { key, a: null, b: null };
}

let reverse: number | null = null;
function stopReverse(): void {
  if (reverse !== null) clearInterval(reverse);
  reverse = null;
}

export function togglePlay(): void {
  const v = currentVideo();
  if (!v) return;
  stopReverse();
  if (v.paused) v.play().catch(() => undefined);
  else v.pause();
}

// K: stop, and the next play starts at normal speed as in every editor.
export function stop(): void {
  const v = currentVideo();
  stopReverse();
  if (!v) return;
  v.pause();
  v.playbackRate = 1;
}

// L: play forward; each further press while playing doubles the speed up to 8×.
export function forward(): void {
  const v = currentVideo();
  if (!v) return;
  stopReverse();
  if (v.paused) {
    v.playbackRate = 1;
    v.play().catch(() => undefined);
  } else v.playbackRate = Math.min(8, v.playbackRate * 2);
}

// J: browsers cannot play backwards, so step back in small jumps instead, faster on each press.
export function backward(): void {
  const v = currentVideo();
  if (!v) return;
  v.pause();
  v.playbackRate = 1;
  const speed = reverse === null ? 1 : 2;
  stopReverse();
  reverse = window.setInterval(() => {
    v.currentTime = Math.max(0, v.currentTime - 0.1 * speed);
    if (v.currentTime <= 0) stopReverse();
  }, 100);
}

export function step(frames: number, seconds = false): void {
  const v = currentVideo();
  if (!v) return;
  const item = filmInView.value ? undefined : currentItem();
  stopReverse();
  v.pause();
  const fps = item && typeof (item as any).fps === 'number' && (item as any).fps > 0 ? (item as any).fps : 30;
  const by = seconds ? frames : frames / fps;
  v.currentTime = Math.max(0, Math.min(Number.isFinite(v.duration) ? v.duration : Infinity, v.currentTime + by));
}

// I and O. A bound on the wrong side of the other is refused with a word rather than swapped.
function setBound(bound: 'a' | 'b'): void {
  if (!cutting()) return;
  const v = currentVideo();
  const item = currentItem();
  if (!v || !item) return;
  const m = marksOf(item.key);
  const at = v.currentTime;
  const other = bound === 'a' ? m.b : m.a;
  if (other !== null && (bound === 'a' ? at >= other : at <= other)) {
    notify('warn', bound === 'a' ? t().inAfterOut : t().outBeforeIn);
    return;
  }
  marks.value = { ...m, [bound]: at };
}

export const markIn = () => setBound('a');
export const markOut = () => setBound('b');

// Enter: the marked piece becomes a fragment; a missing bound is the clip's start or end.
export function addMarkedFragment(): void {
  if (!cutting()) return;
  const v = currentVideo();
  const item = currentItem();
  if (!v || !item || !doc.value) return;
  const m = marksOf(item.key);
  if (m.a === null && m.b === null) {
    notify('info', t().markFirst);
    return;
  }
  const a = m.a ?? 0;
  const b = m.b ?? (Number.isFinite(v.duration) ? v.duration : item.dur ?? 0);
  if (!(b - a >= MIN_PIECE - 1e-6)) {
    notify('warn', t().tooShort(MIN_PIECE));
    return;
  }
  edit((d) => addFragment(d, item.id, a, b).doc, `${item.name}: ${t().addFragment}`);
  marks.value = { key: item.key, a: null, b: null };
}

export function seek(at: number): void {
  const v = currentVideo();
  if (v && Number.isFinite(at)) v.currentTime = Math.max(0, at);
}
