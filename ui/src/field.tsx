// A text box bound to a stored value. It commits on change (leaving the box or Enter) and keeps what the
// user is typing while the page renders again — a save of the previous box, the playhead moving or a
// reload from the assistant would otherwise put the stored text back under the user's fingers. The
// stored value shows again once the box loses focus.
import type { JSX } from 'preact';
import { useState } from 'preact/hooks';

type Props = Omit<JSX.InputHTMLAttributes<HTMLInputElement>, 'value' | 'onChange' | 'onInput' | 'onFocus' | 'onBlur'> & {
  value: string;
  onCommit: (text: string) => void;
};

export function Field({ value, onCommit, ...rest }: Props) {
  const [draft, setDraft] = useState<string | null>(null);
  const text = (e: Event) => (e.currentTarget as HTMLInputElement).value;
  return (
    <input
      {...rest}
      value={draft ?? value}
      onFocus={(e) => setDraft(text(e))}
      onInput={(e) => setDraft(text(e))}
      onChange={(e) => onCommit(text(e))}
      onBlur={() => setDraft(null)}
    />
  );
}
