// The ffmpeg log: every ffmpeg run the desk made (previews, renders, measurements) with its outcome and,
// for a failed one, the end of its error output — so a failing render can be understood. Read while the
// drawer is open, only what changed since the last look.
import { signal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { get } from './api';
import { t } from './i18n';

export interface LogEntry {
  id: number;
  u: number;
  t: number;
  kind: string;
  label: string;
  cmd: string;
  rc: number | null;
  dur: number | null;
  err: string;
  [k: string]: unknown;
}

export const logOpen = signal(false);
const entries = signal<LogEntry[]>([]);
let rev = 0;

// Changed entries replace their earlier copies; the newest come first.
export function mergeEntries(have: LogEntry[], changed: LogEntry[], keep = 300): LogEntry[] {
  const byId = new Map(have.map((e) => [e.id, e] as [number, LogEntry]));
  for (const e of changed) if (e && typeof e.id === 'number') byId.set(e.id, e);
  return [...byId.values()].sort((a, b) => b.id - a.id).slice(0, keep);
}

async function pull(): Promise<void> {
  const a = await get(`/api/fflog?since=${rev}`);
  if (a.status !== 200 || !a.body || !Array.isArray(a.body.entries)) return;
  if (typeof a.body.rev === 'number') rev = a.body.rev;
  if (a.body.entries.length) entries.value = mergeEntries(entries.value, a.body.entries);
}

function outcome(e: LogEntry, w: ReturnType<typeof t>): { cls: string; text: string } {
  if (!e.cmd) return { cls: 'note', text: w.logNote };
  if (e.rc === null) return { cls: 'running', text: w.logRunning };
  if (e.rc === 0) return { cls: 'ok', text: e.dur !== null ? `${e.dur.toFixed(1)} s` : 'ok' };
  return { cls: 'failed', text: e.rc === -1 ? w.logEnded : `${w.logExit} ${e.rc}` };
}

export function FfLog() {
  const w = t();
  useEffect(() => {
    if (!logOpen.value) return;
    let live = true;
    const tick = async () => {
      try {
        await pull();
      } catch {
        // Tried again on the next tick.
      }
      if (live) timer = window.setTimeout(tick, 1500);
    };
    let timer = 0;
    tick();
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [logOpen.value]);
  if (!logOpen.value) return null;
  return (
    <div class="fflog" data-testid="fflog" role="dialog" aria-label={w.ffmpegLog}>
      <div class="sheet-head">
        <span class="panel-title">{w.ffmpegLog}</span>
        <span class="dim small">{w.logHelp}</span>
        <span class="grow" />
        <button class="ghost x" title={w.close} onClick={() => (logOpen.value = false)}>×</button>
      </div>
      <div class="fflog-list">
        {entries.value.length === 0 && <div class="dim small">{w.logEmpty}</div>}
        {entries.value.map((e) => {
          const o = outcome(e, w);
          return (
            <details class={'fflog-entry ' + o.cls} key={e.id} data-testid="fflog-entry" data-kind={e.kind} open={o.cls === 'failed'}>
              <summary>
                <span class="tabular dim">{new Date(e.t * 1000).toLocaleTimeString()}</span>
                <span class="kind">{e.kind}</span>
                <span class="label" title={e.label}>{e.label}</span>
                <span class={'state ' + o.cls}>{o.text}</span>
              </summary>
              {e.cmd && <pre class="cmd">{e.cmd}</pre>}
              {e.err && <pre class="err">{e.err}</pre>}
            </details>
          );
        })}
      </div>
    </div>
  );
}
