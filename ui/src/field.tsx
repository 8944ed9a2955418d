// A text box bound to a stored value. Text is committed while the user types (a moment after the last
// key), when the box is left or Enter pressed, and at once when the page closes, so nothing typed is lost
// to a reload; the steps of one typing session make one undo step. What the user is typing stays under
// their fingers while the page renders again — a save, the playhead moving or a reload from the
// assistant would otherwise put the stored text back. The stored value shows again once the box loses
// focus.
//
// A box with `check` (numbers with a range) commits only when left or on Enter, and a refused value goes
// back to the stored one with the reason told.
import type { JSX } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { holdPending, notify, releasePending } from './desk';

type Props = Omit<JSX.InputHTMLAttributes<HTMLInputElement>, 'value' | 'onChange' | 'onInput' | 'onFocus' | 'onBlur'> & {
  value: string;
  onCommit: (text: string, merge: string) => void;
  // Answers why the text cannot be stored, or null when it can.
  check?: (text: string) => string | null;
};

const TYPING_PAUSE_MS = 600;
let fieldSeq = 0;

export function Field({ value, onCommit, check, ...rest }: Props) {
  const [draft, setDraft] = useState<string | null>(null);
  const commit = useRef(onCommit);
  commit.current = onCommit;
  // One flush for the field's whole life: it is what the page's list of unsent fields holds.
  const self = useRef<{ id: string; session: number; timer: number; unsent: string | null; flush: () => void } | null>(null);
  if (!self.current) {
    const me = { id: `f${++fieldSeq}`, session: 0, timer: 0, unsent: null as string | null, flush: () => {} };
    me.flush = () => {
      clearTimeout(me.timer);
      releasePending(me.flush);
      const text = me.unsent;
      me.unsent = null;
      if (text !== null) commit.current(text, `${me.id}.${me.session}`);
    };
    self.current = me;
  }
  const me = self.current;
  useEffect(() => () => me.flush(), []);
  const text = (e: Event) => (e.currentTarget as HTMLInputElement).value;
  const finish = (e: Event) => {
    const v = text(e);
    if (check) {
      const why = check(v);
      if (why) {
        notify('error', why);
        setDraft(null);
        return;
      }
    }
    me.unsent = v;
    me.flush();
  };
  return (
    <input
      {...rest}
      value={draft ?? value}
      onFocus={(e) => {
        me.session++;
        setDraft(text(e));
      }}
      onInput={(e) => {
        const v = text(e);
        setDraft(v);
        if (check) return;
        me.unsent = v;
        holdPending(me.flush);
        clearTimeout(me.timer);
        me.timer = window.setTimeout(me.flush, TYPING_PAUSE_MS);
      }}
      onChange={finish}
      onKeyDown={(e) => {
        // Enter and Esc both leave the box with what is typed in it.
        if (e.key === 'Enter' || e.key === 'Escape') (e.currentTarget as HTMLInputElement).blur();
      }}
      onBlur={() => {
        me.flush();
        setDraft(null);
      }}
    />
  );
}
