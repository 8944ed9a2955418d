// What the server tells the page comes as a code with its arguments (see the server's core/said.h); the
// words are the page's, in the user's language. An answer without a code, or with one this page does not
// know yet, shows the server's own (English) words as they came.
import { t, type SaidArgs, type Words } from './i18n';

export type { SaidArgs };
export interface Said {
  code?: string;
  args?: SaidArgs;
  text?: string;
}

// The words for a code, or `fallback` when the code is unknown or missing.
export function saidText(code: unknown, args: unknown, fallback: unknown, w: Words = t()): string {
  const say = typeof code === 'string' && code !== '' ? (w.said as Record<string, ((a: SaidArgs) => string) | undefined>)[code] : undefined;
  if (say) return say(args && typeof args === 'object' ? (args as SaidArgs) : {});
  return typeof fallback === 'string' ? fallback : '';
}

// An error answer {"error", "code", "args"} in the page's words; '' when the body carries no error.
export function errorText(body: unknown, w: Words = t()): string {
  if (!body || typeof body !== 'object') return '';
  const b = body as { error?: unknown; code?: unknown; args?: unknown };
  if (b.error == null && b.code == null) return '';
  return saidText(b.code, b.args, b.error, w);
}

// A field written with its code beside it ({x, x_code, x_args}) in the page's words.
export function fieldText(obj: unknown, field: string, w: Words = t()): string {
  if (!obj || typeof obj !== 'object') return '';
  const o = obj as Record<string, unknown>;
  return saidText(o[`${field}_code`], o[`${field}_args`], o[field], w);
}

// What a failed answer says, in the page's words; the HTTP status when it says nothing.
export function answerError(a: { status: number; body: unknown }, w: Words = t()): string {
  return errorText(a.body, w) || `HTTP ${a.status}`;
}
