// The brief: what the user has decided about the film, in Markdown for an assistant to read and as JSON.
// A render keeps one with its version, so that a film can later be matched with what was asked of it.
// Card notes and review notes are the "Comments for AI": each is a task line.
import { cardLength, formatDur } from './model';
import type { Item, ProjectState } from './types';

export function briefOf(doc: ProjectState, items: Map<string, Item>, edits: string[] = []): { md: string; json: Record<string, unknown> } {
  const s = doc.settings as Record<string, unknown>;
  const title = String(s.title ?? '');
  const wishes: Record<string, string> = {};
  for (const k of ['targetMin', 'style', 'music', 'language', 'general']) if (s[k]) wishes[k] = String(s[k]);
  const must: string[] = [];
  const out: string[] = [];
  const fragments: { clip: string; in: number; out: number; label: string }[] = [];
  for (const [id, c] of Object.entries(doc.clips)) {
    if (c.status === 'must') must.push(id);
    if (c.status === 'out') out.push(id);
    for (const f of c.segs ?? []) fragments.push({ clip: id, in: f.in, out: f.out, label: f.label });
  }
  const storyboard = doc.board.map((c, i) => ({
    n: i + 1,
    type: c.type,
    ...(c.clip ? { clip: c.clip } : {}),
    ...(c.title ? { title: c.title } : {}),
    dur: Math.round(cardLength(doc, c, items) * 100) / 100,
    ...(c.note ? { note: c.note } : {}),
  }));
  const comments = doc.board.flatMap((c, i) => (c.note ? [`#${i + 1}: ${c.note}`] : []));
  for (const n of doc.notes as { text?: string; kind?: string; path?: string; t?: number }[])
    if (n && n.text) comments.push(n.kind === 'render' && n.path ? `[render ${n.path} @ ${formatDur(n.t ?? 0, 's')}] ${n.text}` : n.text);

  const md = [
    `# ${title || 'Film'}`,
    ...(Object.keys(wishes).length ? ['', '## Wishes', ...Object.entries(wishes).map(([k, v]) => `- ${k}: ${v}`)] : []),
    ...(must.length || out.length ? ['', '## Marks', ...must.map((m) => `- ★ ${m}`), ...out.map((m) => `- ✕ ${m}`)] : []),
    ...(fragments.length ? ['', '## Fragments', ...fragments.map((f) => `- ${f.clip} ${f.in}–${f.out}${f.label ? ` ${f.label}` : ''}`)] : []),
    '',
    '## Storyboard',
    ...storyboard.map((c) => `${c.n}. ${c.type === 'chapter' ? `— ${c.title ?? ''} —` : `${c.clip ?? c.type} (${c.dur} s)`}${c.note ? ` — ${c.note}` : ''}`),
    ...(comments.length ? ['', '## Comments for AI', ...comments.map((c) => `- ${c}`)] : []),
    ...(edits.length ? ['', '## ✋ What I changed myself', ...edits.map((e) => `- ${e}`)] : []),
    '',
  ].join('\n');
  return { md, json: { title, wishes, marks: { must, out }, fragments, storyboard, comments, ...(edits.length ? { my_edits: edits } : {}) } };
}
