// The footage analysis on the page: the Analysis panel (stages, scope, start and stop, progress, what
// each engine can do, the speech install and the vision model's address), the short summaries that put
// problem and speech badges on the tiles and make descriptions searchable, and the record of the clip in
// view, whose problem spans and best pieces the viewer's timeline draws.
import { signal } from '@preact/signals';
import { useEffect, useState } from 'preact/hooks';
import { get, request } from './api';
import { notify } from './desk';
import { Field } from './field';
import { t } from './i18n';
import { analysisOpen } from './panels';
import { poll } from './poll';
import { answerError } from './said';

export type Stage = 'basic' | 'speech' | 'vision';
export const STAGES: Stage[] = ['basic', 'speech', 'vision'];

// A problem as the analysis names it: a photo's are plain words, a video's are spans.
export type Issue = string | { kind: string; a: number; b: number };

export interface Short {
  issues?: Issue[];
  best?: { a: number; b: number; score: number }[];
  scenes?: number;
  voice?: boolean;
  desc?: string;
  desc_by?: string;
  tags?: string[];
  speech?: string;
}

export interface Engines {
  basic?: { ok: boolean };
  speech?: { ok: boolean; python?: string | null; model?: string; device?: string; install?: { active: boolean; ok?: boolean; error?: string | null; tail?: string } | null };
  vision?: { url?: string; model?: string; ok?: boolean; models?: string[]; error?: string; ollama?: boolean };
}

export interface AnalysisStatus {
  active: boolean;
  counts?: { basic: number; speech: number; vision: number; total: number; videos: number };
  stage?: Stage;
  i?: number;
  n?: number;
  current?: string | null;
  errors?: number;
  stages?: Stage[];
  error?: string | null;
  finished?: number | null;
  engines?: Engines;
}

// Problem kinds in the analysis's own words, with the glyph a tile shows.
export const ISSUE_KINDS: Record<string, { key: 'dark' | 'blown' | 'blurry' | 'shaky'; glyph: string }> = {
  'темно': { key: 'dark', glyph: '◐' },
  'пересвет': { key: 'blown', glyph: '☀' },
  'размыто': { key: 'blurry', glyph: '≈' },
  'резкое движение': { key: 'shaky', glyph: '∿' },
};
export const issueKind = (i: Issue) => (typeof i === 'string' ? i : i.kind);

export { analysisOpen };
export const analysisStatus = signal<AnalysisStatus | null>(null);
// Short summaries by clip id, for the tiles, the clip panel and the library's search.
export const summaries = signal<Record<string, Short>>({});

export async function loadSummaries(): Promise<void> {
  const a = await get('/api/analysis');
  if (a.status === 200 && a.body && typeof a.body === 'object') summaries.value = a.body as Record<string, Short>;
}

let watching = false;
let lastDone = -1;
// Follows the analysis once a second while it runs (and every few seconds otherwise, so a run an
// assistant started shows up); the summaries are read again whenever items were finished.
export function watchAnalysis(): void {
  if (watching) return;
  watching = true;
  let active = false;
  poll(async () => {
    active = false;
    const a = await get('/api/analysis_status');
    if (a.status !== 200 || !a.body) return;
    const st = a.body as AnalysisStatus;
    const was = analysisStatus.value;
    analysisStatus.value = st;
    active = st.active;
    const done = (st.counts?.basic ?? 0) + (st.counts?.speech ?? 0) + (st.counts?.vision ?? 0);
    if (done !== lastDone || (was?.active && !st.active)) {
      lastDone = done;
      void loadSummaries();
      recordsSeen.clear();
      recordTick.value++;
    }
    if (was?.active && !st.active) {
      if (st.error) notify('error', `${t().analysisFailed} ${st.error}`, undefined, 0);
      else notify('info', () => t().analysisDone(st.errors ?? 0), undefined, 8000);
    }
  }, () => (active || analysisOpen.value ? 1000 : 5000));
}

// ---- The record of one clip (problem spans and best pieces for the viewer) ----

export interface AnalysisRecord {
  kind?: string;
  basic?: { bin?: number; issues?: Issue[]; best?: { a: number; b: number; score: number }[]; scenes?: number[]; speechy?: boolean };
  vision?: { desc?: string; tags?: string[]; by?: string };
  fresh?: boolean;
}
const recordsSeen = new Map<string, AnalysisRecord | null>();
const recordTick = signal(0);

export function useAnalysisRecord(key: string | null): AnalysisRecord | null {
  const [rec, setRec] = useState<AnalysisRecord | null>(key ? recordsSeen.get(key) ?? null : null);
  const tick = recordTick.value;
  useEffect(() => {
    if (!key) return setRec(null);
    if (recordsSeen.has(key)) return setRec(recordsSeen.get(key)!);
    let live = true;
    void get(`/api/analysis/${encodeURIComponent(key)}`).then((a) => {
      const r = a.status === 200 && a.body && typeof a.body === 'object' ? (a.body as AnalysisRecord) : null;
      recordsSeen.set(key, r);
      if (live) setRec(r);
    });
    return () => {
      live = false;
    };
  }, [key, tick]);
  return rec;
}

// ---- The panel ----

async function post(path: string, body?: unknown) {
  return request('POST', path, body === undefined ? {} : { body: JSON.stringify(body), headers: { 'Content-Type': 'application/json' } });
}

export function AnalysisButton() {
  const w = t();
  const st = analysisStatus.value;
  return (
    <span class="render-controls">
      {st?.active && (
        <span class="render-progress" data-testid="analysis-progress" title={st.current ?? ''}>
          <span class="small">{w.analysing(w.stageNames[st.stage ?? 'basic'])}</span>
          <span class="bar"><span style={{ width: `${st.n ? Math.round(((st.i ?? 0) / st.n) * 100) : 0}%` }} /></span>
          <span class="small tabular">{st.i ?? 0}/{st.n ?? 0}</span>
        </span>
      )}
      <button class={analysisOpen.value ? 'on' : ''} data-testid="analysis-open" onClick={() => (analysisOpen.value = !analysisOpen.value)}>{w.analysis}…</button>
      {analysisOpen.value && <AnalysisPanel />}
    </span>
  );
}

function AnalysisPanel() {
  const w = t();
  const st = analysisStatus.value;
  const [stages, setStages] = useState<Stage[]>(['basic']);
  const [scope, setScope] = useState<'all' | 'board' | 'marked'>('all');
  useEffect(() => {
    // The engines are checked afresh when the panel opens.
    void get('/api/analysis_status?refresh=1').then((a) => a.status === 200 && a.body && (analysisStatus.value = a.body));
  }, []);
  const start = async () => {
    const a = await post('/api/analysis/start', { scope, stages });
    if (a.status !== 200 || a.body?.error) notify('error', `${w.analysisFailed} ${answerError(a)}`, undefined, 0);
    else analysisStatus.value = { ...(analysisStatus.value ?? { active: true }), active: true, stage: stages[0], i: 0, n: 0 };
  };
  const c = st?.counts;
  const e = st?.engines;
  const install = e?.speech?.install;
  return (
    <div class="render-panel analysis-panel" data-testid="analysis-panel" role="dialog" aria-label={w.analysis}>
      <div class="section-title">{w.analysisTitle}</div>
      <div class="dim small">{w.analysisHelp}</div>
      <div class="render-sections">
        <fieldset>
          <legend>{w.analysisRun}</legend>
          <div class="fields">
            {STAGES.map((s) => (
              <label class="check wide" key={s}>
                <input type="checkbox" data-testid={`stage-${s}`} checked={stages.includes(s)} onChange={(ev) => {
                  const on = (ev.currentTarget as HTMLInputElement).checked;
                  setStages(STAGES.filter((x) => (x === s ? on : stages.includes(x))));
                }} />
                <span class="stage-name">{w.stageNames[s]}<span class="dim small">{w.stageHelp[s]}</span></span>
              </label>
            ))}
            <label class="wide">{w.analysisScope}<select data-testid="analysis-scope" value={scope} onChange={(ev) => setScope((ev.target as HTMLSelectElement).value as typeof scope)}>
              <option value="all">{w.scopeAll}</option>
              <option value="board">{w.scopeBoard}</option>
              <option value="marked">{w.scopeMarked}</option>
            </select></label>
          </div>
          {st?.active ? (
            <div class="analysis-run" data-testid="analysis-running">
              <div class="small">{w.analysing(w.stageNames[st.stage ?? 'basic'])} · {st.i ?? 0}/{st.n ?? 0}{st.errors ? ` · ${w.analysisErrors(st.errors)}` : ''}</div>
              <div class="bar"><div style={{ width: `${st.n ? ((st.i ?? 0) / st.n) * 100 : 0}%` }} /></div>
              <div class="dim small" title={st.current ?? ''}>{st.current ?? ''}</div>
            </div>
          ) : st?.error ? <div class="error-box small">{st.error}</div> : null}
        </fieldset>
        <fieldset>
          <legend>{w.analysisDone2}</legend>
          <div class="counts small tabular" data-testid="analysis-counts">
            <div>{w.stageNames.basic}: {c?.basic ?? 0} / {c?.total ?? 0}</div>
            <div>{w.stageNames.speech}: {c?.speech ?? 0} / {c?.videos ?? 0}</div>
            <div>{w.stageNames.vision}: {c?.vision ?? 0} / {c?.total ?? 0}</div>
          </div>
        </fieldset>
        <fieldset>
          <legend>{w.stageNames.speech}</legend>
          <div class="small" data-testid="speech-engine">
            {e?.speech?.ok ? <span class="ok">✓ {w.speechReady(e.speech.model ?? '', e.speech.device ?? '')}</span> : <span class="dim">{w.speechMissing}</span>}
          </div>
          {install?.active ? <div class="dim small" data-testid="speech-install">{w.installing} {install.tail ?? ''}</div>
            : install?.error ? <div class="error-box small">{install.error}</div> : null}
          {!e?.speech?.ok && !install?.active && (
            <button class="small" data-testid="install-speech" onClick={async () => {
              const a = await post('/api/analysis/install_speech');
              if (a.status !== 200) notify('error', answerError(a), undefined, 0);
            }}>{w.installSpeech}</button>
          )}
        </fieldset>
        <fieldset>
          <legend>{w.stageNames.vision}</legend>
          <div class="small" data-testid="vision-engine">
            {e?.vision?.ok ? <span class="ok">✓ {w.visionReady(e.vision.model ?? '')}</span> : <span class="dim">{e?.vision?.error ?? w.visionMissing}</span>}
          </div>
          <div class="fields">
            <label class="wide">{w.visionUrl}<Field value={e?.vision?.url ?? ''} data-testid="vision-url"
              onCommit={(v) => void post('/api/analysis/config', { vision: { url: v.trim() } }).then((a) => a.status === 200 && (analysisStatus.value = a.body))} /></label>
            <label class="wide">{w.visionModel}<Field value={e?.vision?.model ?? ''} data-testid="vision-model"
              onCommit={(v) => void post('/api/analysis/config', { vision: { model: v.trim() } }).then((a) => a.status === 200 && (analysisStatus.value = a.body))} /></label>
          </div>
        </fieldset>
      </div>
      <div class="render-actions">
        <span class="grow" />
        <button class="ghost" onClick={() => (analysisOpen.value = false)}>{w.close}</button>
        {st?.active
          ? <button data-testid="analysis-stop" onClick={() => void post('/api/analysis/stop')}>{w.stop}</button>
          : <button class="primary" data-testid="analysis-start" disabled={!stages.length} onClick={() => void start()}>{w.analysisStart}</button>}
      </div>
    </div>
  );
}
