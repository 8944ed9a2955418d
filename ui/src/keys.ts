// Every key of the desk in one table: the one keyboard handler dispatches from it and the key sheet (?)
// lists it, so what the sheet says is what the keys do. Registered once for the page's life.
import { signal } from '@preact/signals';
import { boardPlay, playBoard, stopBoard } from './boardplay';
import { addToBoard, cardSelection, clearCards, doc, edit, redo, selectedCard, undo } from './desk';
import { t } from './i18n';
import { duplicateCards, removeCards, setMark } from './model';
import {
  addMarkedFragment, backward, currentItem, forward, markIn, markOut, step, stop, togglePlay,
} from './playback';
import { analysisOpen } from './analysis';
import { llmOpen } from './llm';
import { historyOpen } from './points';
import { helpChapter, openHelp } from './help';
import { renderPanelOpen } from './render';
import { openProjects, projectsOpen } from './projects';
import { selectedTrack } from './tracks';

// Whether keys belong to the element in focus rather than to the desk: text boxes, lists and anything
// editable. Checkboxes and buttons leave the keys to the desk. The one rule for every key, Ctrl+Z too:
// in a box it undoes typing, not the project.
export function isTyping(target: EventTarget | null): boolean {
  const e = target as HTMLElement | null;
  if (!e || !e.tagName) return false;
  if (e.isContentEditable || e.tagName === 'TEXTAREA' || e.tagName === 'SELECT') return true;
  if (e.tagName !== 'INPUT') return false;
  const type = (e as HTMLInputElement).type;
  return !['checkbox', 'radio', 'button', 'submit', 'reset', 'color', 'file'].includes(type);
}

// "ctrl+shift+z", "shift+arrowright", "j", "?": Ctrl and Cmd are one; Shift counts only for keys that
// are not characters typed with it.
export function keyName(e: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'shiftKey' | 'altKey'>): string {
  const key = e.key === ' ' ? 'space' : e.key.toLowerCase();
  const printable = e.key.length === 1 && e.key !== ' ';
  const letter = /^[a-z]$/i.test(e.key);
  let name = '';
  if (e.ctrlKey || e.metaKey) name += 'ctrl+';
  if (e.altKey) name += 'alt+';
  if (e.shiftKey && (!printable || letter)) name += 'shift+';
  return name + key;
}

export const keySheetOpen = signal(false);

export type Group = 'play' | 'cut' | 'board' | 'page';
interface Binding {
  keys: string[];
  group: Group;
  // The sheet's wording, by the i18n key of its description.
  help: keyof ReturnType<typeof t>['keyHelp'];
  run: (key: string) => boolean | void; // false: not handled here, let the browser have the key
}

function markClip(status: 'must' | 'out' | null) {
  const item = currentItem();
  if (!item) return false;
  const w = t();
  edit((d) => setMark(d, item.id, status), `${item.name}: ${status === 'must' ? w.must : status === 'out' ? w.out : w.none}`);
}

function removeSelected() {
  const sel = cardSelection.value;
  if (!sel.length) return false;
  const w = t();
  edit((d) => removeCards(d, sel), `${w.storyboard}: ${w.remove} ${sel.length}`);
  clearCards();
}

function duplicateSelected() {
  const sel = cardSelection.value;
  if (!sel.length) return false;
  let made: string[] = [];
  edit((d) => {
    const r = duplicateCards(d, sel);
    made = r.uids;
    return r.doc;
  }, `${t().storyboard}: ${t().duplicate}`);
  if (made.length) cardSelection.value = made;
}

function escape() {
  if (projectsOpen.value) projectsOpen.value = false;
  else if (keySheetOpen.value) keySheetOpen.value = false;
  else if (historyOpen.value) historyOpen.value = false;
  else if (helpChapter.value) helpChapter.value = null;
  else if (renderPanelOpen.value) renderPanelOpen.value = false;
  else if (analysisOpen.value) analysisOpen.value = false;
  else if (llmOpen.value) llmOpen.value = false;
  else if (selectedTrack.value) selectedTrack.value = null;
  else if (boardPlay.value) stopBoard();
  else if (cardSelection.value.length) clearCards();
  else return false;
}

function playOrPause() {
  if (boardPlay.value) stopBoard();
  else togglePlay();
}

function boardFromSelection() {
  if (boardPlay.value) return stopBoard();
  const d = doc.value;
  const i = d ? d.board.findIndex((c) => c.uid === selectedCard.value) : -1;
  playBoard(i >= 0 ? i : 0);
}

export const BINDINGS: Binding[] = [
  { keys: ['space'], group: 'play', help: 'playPause', run: playOrPause },
  { keys: ['j'], group: 'play', help: 'back', run: backward },
  { keys: ['k'], group: 'play', help: 'stop', run: stop },
  { keys: ['l'], group: 'play', help: 'forward', run: forward },
  { keys: ['arrowleft', 'arrowright'], group: 'play', help: 'frame', run: (k) => step(k === 'arrowleft' ? -1 : 1) },
  { keys: ['shift+arrowleft', 'shift+arrowright'], group: 'play', help: 'second', run: (k) => step(k.endsWith('left') ? -1 : 1, true) },
  { keys: ['p'], group: 'play', help: 'playBoard', run: boardFromSelection },
  { keys: ['i'], group: 'cut', help: 'markIn', run: markIn },
  { keys: ['o'], group: 'cut', help: 'markOut', run: markOut },
  { keys: ['enter'], group: 'cut', help: 'addFragment', run: addMarkedFragment },
  { keys: ['1'], group: 'cut', help: 'must', run: () => markClip('must') },
  { keys: ['2'], group: 'cut', help: 'none', run: () => markClip(null) },
  { keys: ['3'], group: 'cut', help: 'out', run: () => markClip('out') },
  { keys: ['b'], group: 'board', help: 'toBoard', run: () => {
    const item = currentItem();
    if (!item) return false;
    addToBoard(item, null);
  } },
  { keys: ['delete', 'backspace'], group: 'board', help: 'deleteCards', run: removeSelected },
  { keys: ['ctrl+d'], group: 'board', help: 'duplicate', run: duplicateSelected },
  { keys: ['escape'], group: 'board', help: 'deselect', run: escape },
  { keys: ['ctrl+z'], group: 'page', help: 'undo', run: undo },
  { keys: ['ctrl+shift+z', 'ctrl+y'], group: 'page', help: 'redo', run: redo },
  { keys: ['?'], group: 'page', help: 'keySheet', run: () => void (keySheetOpen.value = !keySheetOpen.value) },
  { keys: ['f1'], group: 'page', help: 'help', run: () => (helpChapter.value ? void (helpChapter.value = null) : openHelp()) },
  { keys: ['ctrl+o'], group: 'page', help: 'openProject', run: openProjects },
];

const byKey = new Map<string, Binding>();
for (const b of BINDINGS) for (const k of b.keys) byKey.set(k, b);

// Space and Enter on a focused button or box press it, as keyboard users expect.
function pressesControl(target: EventTarget | null, name: string): boolean {
  const e = target as HTMLInputElement | null;
  if ((name !== 'space' && name !== 'enter') || !e?.tagName) return false;
  return e.tagName === 'BUTTON' || (e.tagName === 'INPUT' && (e.type === 'checkbox' || e.type === 'radio'));
}

export function onKey(e: KeyboardEvent): void {
  if (e.defaultPrevented || isTyping(e.target)) return;
  const name = keyName(e);
  if (pressesControl(e.target, name)) return;
  const b = byKey.get(name);
  if (!b) return;
  if (b.run(name) !== false) e.preventDefault();
}

export function installKeys(): void {
  window.addEventListener('keydown', onKey);
  // A button clicked with the mouse gives the keys back to the desk, so Space after a click on ▶ or a
  // card's × plays rather than pressing that button again.
  window.addEventListener('click', (e) => {
    if (e.detail > 0) (e.target as Element | null)?.closest?.('button')?.blur();
  });
}

// How a key is written for people, on the sheet.
export function keyLabel(k: string): string {
  const words: Record<string, string> = {
    space: t().keySpace, arrowleft: '←', arrowright: '→', enter: 'Enter', escape: 'Esc', delete: 'Delete', backspace: 'Backspace',
  };
  return k.split('+').map((p) => (p === 'ctrl' ? 'Ctrl' : p === 'shift' ? 'Shift' : words[p] ?? p.toUpperCase())).join('+');
}
