// The local model page: the machine as probed, the model catalogue with what fits and how fast it would
// run, and the one-button download, start, stop, delete and cancel of a model served on this computer,
// with the progress of the current task, the server's state and the last lines of its log.
import { signal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { get, request } from './api';
import { notify } from './desk';
import { t } from './i18n';
import { llmOpen } from './panels';
import { errorText, fieldText, saidText, type SaidArgs } from './said';

interface Gpu { vendor: string; name: string; vram: number; used: number; unified: boolean; bandwidth?: number }
interface SystemInfo { os: string; arch: string; cpu: string; cores: number; ram: number; ram_free: number; gpus: Gpu[]; vulkan: boolean; disk_free: number; dir: string }
interface Estimate { mode: 'gpu' | 'partial' | 'cpu'; tg: number; words: number; frame: number; fits: boolean; disk_ok: boolean; need_gb: number; download_gb: number; project_min?: number }
interface ModelRow { id: string; name: string; quality: string; params: number; active: number; size: [number, number]; est: Estimate; fit: 'best' | 'ok' | 'slow' | 'no'; downloaded: boolean }
// What the server says of a task comes as codes with arguments (said.ts): `stage`, `error` and each step's
// `text` have their `_code` and `_args` beside them.
export interface TaskStep { t: number; text: string; text_code?: string; text_args?: SaidArgs }
export interface Task {
  active: boolean; kind: 'download' | 'start'; model: string; name: string; phase: string;
  stage: string; stage_code?: string; stage_args?: SaidArgs;
  error: string | null; error_code?: string; error_args?: SaidArgs;
  done: number; total: number; file: string; fdone: number; ftotal: number; speed: number; log: TaskStep[];
}
export interface LlmStatus {
  system: SystemInfo; backend: string; models: ModelRow[];
  server: { installed: boolean; build: string | null; backend: string | null };
  running: { model: string | null; pid: number | null; ready: boolean; loading: boolean; port: number; url: string } | null;
  active: string | null; task: Task | null; frames: number | null; port: number;
  // Another program listens on the model port: nothing is sent there.
  port_taken?: string | null; port_taken_code?: string; port_taken_args?: SaidArgs;
}

export { llmOpen };
const llmStatus = signal<LlmStatus | null>(null);
const llmLog = signal('');

async function post(path: string, body?: unknown) {
  return request('POST', path, body === undefined ? {} : { body: JSON.stringify(body), headers: { 'Content-Type': 'application/json' } });
}

async function refresh(probe = false) {
  const a = await get(probe ? '/api/llm?refresh=1' : '/api/llm');
  if (a.status === 200 && a.body) llmStatus.value = a.body as LlmStatus;
  const l = await get('/api/llm_log');
  if (l.status === 200 && l.body) llmLog.value = String(l.body.log ?? '');
}

async function act(path: string, id?: string) {
  const a = await post(path, id === undefined ? undefined : { id });
  if (a.status !== 200 || a.body?.error) notify('error', `${t().llmFailed} ${errorText(a.body) || `HTTP ${a.status}`}`, undefined, 0);
  await refresh();
}

const gb = (bytes: number) => (bytes / 1e9).toFixed(bytes >= 1e10 ? 0 : 1);

function timeLeft(task: Task): string {
  const w = t();
  const left = task.total - task.done;
  if (!task.speed || left <= 0) return '';
  const sec = left / (task.speed * 1048576);
  return sec >= 90 ? w.llmMinutesLeft(Math.round(sec / 60)) : w.llmSecondsLeft(Math.max(1, Math.round(sec)));
}

export function LlmButton() {
  const w = t();
  const st = llmStatus.value;
  const run = st?.running;
  return (
    <span class="render-controls">
      <button class={llmOpen.value ? 'on' : ''} data-testid="llm-open" title={run?.ready ? w.llmRunning(st?.models.find((m) => m.id === run.model)?.name ?? run.model ?? '') : ''}
        onClick={() => (llmOpen.value = !llmOpen.value)}>
        {run?.ready && <span class="llm-dot" aria-hidden="true">●</span>}{w.llmButton}
      </button>
      {llmOpen.value && <LlmPanel />}
    </span>
  );
}

function LlmPanel() {
  const w = t();
  const st = llmStatus.value;
  useEffect(() => {
    let live = true;
    // The machine is probed afresh when the page opens, then followed once a second.
    void refresh(true);
    const timer = setInterval(() => live && void refresh(), 1000);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);
  const task = st?.task;
  const run = st?.running;
  const si = st?.system;
  const runName = st?.models.find((m) => m.id === run?.model)?.name ?? run?.model ?? '';
  return (
    <div class="render-panel llm-panel" data-testid="llm-panel" role="dialog" aria-label={w.llmTitle}>
      <div class="section-title">{w.llmTitle}</div>
      <div class="dim small">{w.llmHelp}</div>
      {si && (
        <div class="llm-machine small" data-testid="llm-machine">
          <span><b>{w.llmCpu}</b> {si.cpu} · {w.llmCores(si.cores)}</span>
          <span><b>{w.llmMemory}</b> {w.llmGb(si.ram)} ({w.llmFree(si.ram_free)})</span>
          <span><b>{w.llmGpu}</b> {si.gpus.length ? si.gpus.map((g) => `${g.name} · ${w.llmGb(g.vram)}${g.unified ? ` ${w.llmShared}` : ''}${g.bandwidth ? ` · ${g.bandwidth} ${w.llmGbs}` : ''}`).join('; ') : w.llmNoGpu}</span>
          <span><b>{w.llmBuild}</b> {st.backend}</span>
          <span><b>{w.llmDisk}</b> {w.llmFree(si.disk_free)}</span>
        </div>
      )}
      <table class="llm-models small" data-testid="llm-models">
        <thead>
          <tr><th>{w.llmModel}</th><th>{w.llmSize}</th><th>{w.llmRuns}</th><th>{w.llmSpeed}</th><th>{w.llmFrame}</th><th /></tr>
        </thead>
        <tbody>
          {(st?.models ?? []).map((m) => {
            const isRunning = run?.model === m.id;
            const busy = !!task?.active;
            return (
              <tr key={m.id} data-testid={`llm-row-${m.id}`} class={`fit-${m.fit}`}>
                <td>
                  <div class="llm-name">{m.name}{m.fit === 'best' && <span class="llm-best" data-testid="llm-best">★ {w.llmBest}</span>}</div>
                  <div class="dim">{w.llmQuality[m.id] ?? m.quality}</div>
                </td>
                <td class="tabular">{w.llmGb(m.est.download_gb)}<div class="dim">{w.llmNeeds(m.est.need_gb)}</div></td>
                <td>{m.fit === 'no' ? <span class="bad">{w.llmNoFit}</span> : w.llmModes[m.est.mode]}{m.fit === 'slow' && <div class="dim">{w.llmSlow}</div>}</td>
                <td class="tabular">{w.llmWords(m.est.words)}<div class="dim">{m.est.tg} tok/s</div></td>
                <td class="tabular">{w.llmSeconds(m.est.frame)}{m.est.project_min != null && <div class="dim">{w.llmProject(m.est.project_min)}</div>}</td>
                <td class="llm-actions">
                  {isRunning
                    ? <button class="small" data-testid={`llm-stop-${m.id}`} onClick={() => void act('/api/llm/stop')}>{w.stop}</button>
                    : m.downloaded
                      ? <button class="small primary" data-testid={`llm-start-${m.id}`} disabled={busy} onClick={() => void act('/api/llm/start', m.id)}>{w.llmStart}</button>
                      : <button class="small" data-testid={`llm-download-${m.id}`} disabled={busy || m.fit === 'no' || !m.est.disk_ok} title={!m.est.disk_ok ? w.llmNoDisk : ''}
                          onClick={() => void act('/api/llm/download', m.id)}>{w.llmDownload}</button>}
                  {m.downloaded && !busy && (
                    <button class="small ghost" data-testid={`llm-delete-${m.id}`} onClick={() => { if (confirm(w.llmDeleteAsk(m.name))) void act('/api/llm/delete', m.id); }}>{w.llmDelete}</button>
                  )}
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
      {task && <TaskView task={task} />}
      <div class="render-sections">
        <fieldset>
          <legend>{w.llmServer}</legend>
          <div class="small" data-testid="llm-server">
            {st?.server.installed ? <div>{w.llmInstalled(st.server.build ?? '', st.server.backend ?? '')}</div> : <div class="dim">{w.llmNotInstalled}</div>}
            {run
              ? <div data-testid="llm-running" class={run.ready ? 'ok' : ''}>{run.ready ? `✓ ${w.llmRunning(runName)}` : w.llmLoading(runName)}<div class="dim">{run.url}</div></div>
              : <div class="dim">{w.llmStopped}</div>}
            {st?.port_taken ? <div class="bad" data-testid="llm-port-taken">{fieldText(st, 'port_taken')}</div> : null}
          </div>
        </fieldset>
        <fieldset>
          <legend>{w.llmLogTitle}</legend>
          <pre class="llm-log" data-testid="llm-log">{llmLog.value || w.llmLogEmpty}</pre>
        </fieldset>
      </div>
      <div class="render-actions">
        <span class="grow" />
        <button class="ghost" onClick={() => (llmOpen.value = false)}>{w.close}</button>
      </div>
    </div>
  );
}

// A step of the task's log in the page's words. A failure's step holds the error's own code, worded
// inside the step's "Error: …".
export function stepText(step: TaskStep): string {
  const a = step.text_args ?? {};
  if (step.text_code === 'llm_failed') return saidText('llm_failed', { error: saidText(a.error_code, a.error_args, a.error) }, step.text);
  return fieldText(step, 'text');
}

// What the task is doing now: the server's stage, or the phase's name while it has none.
export function stageText(task: Task): string {
  return fieldText(task, 'stage') || (t().llmPhases[task.phase] ?? task.phase);
}

function TaskView({ task }: { task: Task }) {
  const w = t();
  const pct = task.total ? Math.min(100, (task.done / task.total) * 100) : task.phase === 'done' ? 100 : 0;
  const last = task.log.slice(-4);
  const stage = stageText(task);
  const rest = [
    task.active && task.speed ? `${task.speed} ${w.llmMibs}` : '',
    task.active ? timeLeft(task) : '',
    task.active && task.file ? `${task.file}: ${task.ftotal ? Math.floor((task.fdone / task.ftotal) * 100) : 0}%` : '',
  ].filter(Boolean);
  return (
    <div class="llm-task" data-testid="llm-task" data-phase={task.phase}>
      <div class="small">
        {stage.startsWith(task.name) ? null : <><b>{task.name}</b> · </>}
        {task.error ? <span class="bad" data-testid="llm-error">{fieldText(task, 'error')}</span> : stage}
      </div>
      {task.kind === 'download' && task.total > 0 && (
        <>
          <div class="bar"><div data-testid="llm-progress" style={{ width: `${pct}%` }} /></div>
          <div class="dim small tabular">{[w.llmBytes(gb(task.done), gb(task.total)), ...rest].join(' · ')}</div>
        </>
      )}
      <ul class="llm-steps dim small">
        {last.map((s, i) => <li key={i}>{stepText(s)}</li>)}
      </ul>
      {task.active && <button class="small" data-testid="llm-cancel" onClick={() => void act('/api/llm/cancel')}>{w.llmCancel}</button>}
    </div>
  );
}
