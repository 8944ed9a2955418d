// Playing the storyboard: the pieces one after another in the viewer, from the proxies, so the cut can be
// watched before anything is rendered (an offered layout too, while the user looks at it). The monitor component does the showing; this holds where the
// playback is and moves it on.
import { signal } from '@preact/signals';
import { boardDoc, itemsById } from './desk';
import { cardLength } from './model';
import type { Card, ProjectState } from './types';

// `index` is the card on screen; `t` the seconds of film played before it, for the storyboard's playhead.
export const boardPlay = signal<{ index: number; t: number; n: number } | null>(null);
// Seconds into the film, moved by the monitor while it plays.
export const boardTime = signal(0);

// Film seconds before each card (chapters take none).
export function cardStarts(d: ProjectState): number[] {
  const items = itemsById.value;
  const starts: number[] = [];
  let t = 0;
  for (const c of d.board) {
    starts.push(t);
    t += cardLength(d, c, items);
  }
  starts.push(t);
  return starts;
}

// The first card from `index` on that has something to show.
function playable(d: ProjectState, index: number): number {
  const items = itemsById.value;
  for (let i = index; i < d.board.length; i++) if (cardLength(d, d.board[i], items) > 0) return i;
  return -1;
}

export function playBoard(from = 0): void {
  const d = boardDoc.value;
  if (!d) return;
  const i = playable(d, Math.max(0, from));
  if (i < 0) return;
  const starts = cardStarts(d);
  boardTime.value = starts[i];
  boardPlay.value = { index: i, t: starts[i], n: (boardPlay.value?.n ?? 0) + 1 };
}

export function nextCard(): void {
  const d = boardDoc.value;
  const p = boardPlay.value;
  if (!d || !p) return;
  const i = playable(d, p.index + 1);
  if (i < 0) {
    stopBoard();
    return;
  }
  const starts = cardStarts(d);
  boardTime.value = starts[i];
  boardPlay.value = { index: i, t: starts[i], n: p.n + 1 };
}

export function stopBoard(): void {
  boardPlay.value = null;
}

export function playingCard(): Card | undefined {
  const p = boardPlay.value;
  return p ? boardDoc.value?.board[p.index] : undefined;
}
