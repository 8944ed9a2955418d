// The Render button, its choices and the render's progress in the top bar. The choices are the film's
// settings in the project: frame and quality, the look (default transition, colour), the looks of texts
// and subtitles, and the sound (music, noise removal). Versions, the ffmpeg log and the timeline export
// sit below them.
import { useEffect, useState } from 'preact/hooks';
import { get, request } from './api';
import { doc, edit, itemsById, notify } from './desk';
import { logOpen } from './fflog';
import { Field } from './field';
import { GRADE_PRESETS, type Grade } from './grade';
import { t } from './i18n';
import { Versions } from './versions';
import { filmInView, renderPanelOpen, renderStatus, setRenderSettings, shownPercent, showFilm, startRender, stopRender, warningTexts } from './render';
import { buildSpec, renderSettings, type RenderChoice } from './renderspec';
import { errorText, fieldText } from './said';

function Choice<K extends keyof RenderChoice>({ label, field, options }: { label: string; field: K; options: [RenderChoice[K], string][] }) {
  const c = renderSettings(doc.value);
  return (
    <label>
      {label}
      <select data-testid={`render-${String(field)}`} value={String(c[field] ?? '')}
        onChange={(e) => {
          const raw = (e.target as HTMLSelectElement).value;
          setRenderSettings({ [field]: options.find(([v]) => String(v ?? '') === raw)?.[0] } as Partial<RenderChoice>);
        }}>
        {options.map(([v, name]) => <option value={String(v ?? '')}>{name}</option>)}
      </select>
    </label>
  );
}

export function RenderControls() {
  const w = t();
  const st = renderStatus.value;
  const busy = st?.active === true;
  return (
    <span class="render-controls">
      {busy ? (
        <span class="render-progress" data-testid="render-progress" title={fieldText(st, 'stage')}>
          <span class="small">{w.rendering(st?.kind === 'final' ? w.final : w.preview)}</span>
          <span class="bar"><span style={{ width: `${shownPercent(st?.pct)}%` }} /></span>
          <span class="small tabular" data-testid="render-percent">{Math.floor(shownPercent(st?.pct))}%</span>
          {st?.builtin && <button class="ghost small" data-testid="render-stop" onClick={() => void stopRender()}>{w.stop}</button>}
          <button class="ghost small" title={w.ffmpegLog} onClick={() => (logOpen.value = !logOpen.value)}>log</button>
        </span>
      ) : st?.ok && st.file && !filmInView.value ? (
        <button class="ghost" data-testid="watch-film" onClick={() => showFilm(st.file!)}>▶ {w.watchFilm}</button>
      ) : null}
      <button class={renderPanelOpen.value ? 'on' : ''} data-testid="render-open" disabled={busy} onClick={() => (renderPanelOpen.value = !renderPanelOpen.value)}>
        {w.render}…
      </button>
      {renderPanelOpen.value && <RenderPanel />}
    </span>
  );
}

const EASES = ['linear', 'inOutSine', 'inOutCubic', 'outQuad', 'inQuad', 'outExpo'];

function setSettings(key: string, value: unknown, merge?: string) {
  edit((d) => ({ ...d, settings: { ...d.settings, [key]: value } }), t().renderTitle, { merge });
}

// The film's default transition: automatic (from the wishes), the assistant's choice, or one type with
// its length and easing.
function DefaultTransition() {
  const w = t();
  const tr = doc.value!.settings.transition as { type?: string; dur?: number; ease?: string } | null | undefined;
  const type = tr?.type ?? '';
  return (
    <>
      <label>{w.defaultTransition}
        <select data-testid="film-transition" value={type} onChange={(e) => {
          const v = (e.target as HTMLSelectElement).value;
          setSettings('transition', !v ? null : v === 'claude' ? { type: 'claude', dur: 0, ease: 'linear' }
            : { type: v, dur: v === 'cut' ? 0 : tr?.dur || 0.8, ease: tr?.ease ?? 'linear' });
        }}>
          <option value="">{w.trAuto}</option>
          <option value="claude">{w.trClaude}</option>
          {['cut', 'dissolve', 'black', 'white', 'wipe', 'slide', 'zoom'].map((m) => <option value={m}>{w.transitions[m]}</option>)}
        </select>
      </label>
      {type && type !== 'cut' && type !== 'claude' && (
        <>
          <label>{w.trDur}<Field type="number" min="0.1" max="5" step="0.1" value={String(tr?.dur ?? 0.8)}
            onCommit={(v, m) => setSettings('transition', { ...tr, dur: Math.max(0.1, Math.min(5, Number(v.replace(',', '.')) || 0.8)) }, m)} /></label>
          <label>{w.ease}<select value={tr?.ease ?? 'linear'} onChange={(e) => setSettings('transition', { ...tr, ease: (e.target as HTMLSelectElement).value })}>
            {EASES.map((k) => <option value={k}>{w.eases[k]}</option>)}
          </select></label>
        </>
      )}
    </>
  );
}

function FilmGrade() {
  const w = t();
  const g = (doc.value!.settings.grade ?? {}) as Grade;
  const on = g.on === true;
  const set = (change: Partial<Grade>, merge?: string) => setSettings('grade', { preset: 'natural', strength: 1, mode: 'set', ...g, ...change }, merge);
  return (
    <>
      <label>{w.grade}
        <select data-testid="film-grade" value={on ? g.preset ?? 'natural' : ''} onChange={(e) => {
          const v = (e.target as HTMLSelectElement).value;
          set(v ? { on: true, preset: v } : { on: false });
        }}>
          <option value="">{w.gradeOff}</option>
          {GRADE_PRESETS.filter((p) => p !== 'none').map((p) => <option value={p}>{w.grades[p]}</option>)}
        </select>
      </label>
      {on && (
        <label>{w.strength} {Math.round((g.strength ?? 1) * 100)}%
          <input type="range" min="0" max="1" step="0.05" value={String(g.strength ?? 1)} data-testid="film-grade-strength"
            onInput={(e) => set({ strength: Number((e.currentTarget as HTMLInputElement).value) }, 'grade-strength')} />
        </label>
      )}
    </>
  );
}

// Music files found beside the project and in ~/Music, offered once the panel opens.
function useCandidates(): { path: string; name: string }[] {
  const [list, setList] = useState<{ path: string; name: string }[]>([]);
  useEffect(() => {
    void get('/api/music').then((a) => {
      if (a.status === 200 && Array.isArray(a.body))
        setList(a.body.map((m: any) => (typeof m === 'string' ? { path: m, name: m.split('/').pop() ?? m } : { path: String(m.path), name: String(m.name ?? m.path) })));
    });
  }, []);
  return list;
}

function FilmSound() {
  const w = t();
  const c = renderSettings(doc.value);
  const tracks = Array.isArray(doc.value!.audio) ? (doc.value!.audio as unknown[]).length : 0;
  const candidates = useCandidates();
  const music = c.music ?? null;
  const options = [...candidates];
  if (music?.path && !options.some((o) => o.path === music.path)) options.unshift({ path: music.path, name: music.path.split('/').pop() ?? music.path });
  return (
    <>
      {tracks > 0 ? (
        <label>{w.music}<span class="dim small" data-testid="music-tracks">{w.musicTracks}</span></label>
      ) : (
        <label>{w.music}
          <select data-testid="render-music" value={music?.path ?? ''} onChange={(e) => {
            const p = (e.target as HTMLSelectElement).value;
            setRenderSettings({ music: p ? { path: p, vol: music?.vol ?? 0.35, duck: music?.duck ?? true } : null });
          }}>
            <option value="">{w.noMusic}</option>
            {options.map((o) => <option value={o.path} title={o.path}>{o.name}</option>)}
          </select>
        </label>
      )}
      {tracks === 0 && music?.path && (
        <>
          <label>{w.musicVol} {Math.round((music.vol ?? 0.35) * 100)}%
            <input type="range" min="0.05" max="1.5" step="0.05" value={String(music.vol ?? 0.35)}
              onInput={(e) => setRenderSettings({ music: { ...music, vol: Number((e.currentTarget as HTMLInputElement).value) } }, 'music-vol')} />
          </label>
          <label class="check"><input type="checkbox" checked={music.duck !== false} onChange={(e) => setRenderSettings({ music: { ...music, duck: (e.currentTarget as HTMLInputElement).checked } })} /> {w.duckMusic}</label>
        </>
      )}
      <label class="check wide"><input type="checkbox" data-testid="denoise-all" checked={c.denoise === true}
        onChange={(e) => setRenderSettings({ denoise: (e.currentTarget as HTMLInputElement).checked })} /> {w.denoiseAll}</label>
    </>
  );
}

function FilmTexts() {
  const w = t();
  const c = renderSettings(doc.value);
  const mode = c.subtitles?.mode ?? 'on';
  return (
    <>
      <label class="wide">{w.textStyle}<Field value={c.textStyle ?? ''} placeholder={w.textStyleHint} onCommit={(v, m) => setRenderSettings({ textStyle: v }, m)} /></label>
      <label class="wide">{w.subStyle}<Field value={c.subStyle ?? ''} onCommit={(v, m) => setRenderSettings({ subStyle: v }, m)} /></label>
      <label>{w.subtitles}<select data-testid="render-subtitles" value={mode} onChange={(e) => {
        const m = (e.target as HTMLSelectElement).value as 'on' | 'off' | 'auto';
        setRenderSettings({ subtitles: { mode: m, lang: c.subtitles?.lang ?? 'orig' } });
      }}>
        {['on', 'off', 'auto'].map((m) => <option value={m}>{w.subModes[m]}</option>)}
      </select></label>
      {mode === 'auto' && (
        <label>{w.subLang}<select value={c.subtitles?.lang ?? 'orig'} onChange={(e) => setRenderSettings({ subtitles: { mode, lang: (e.target as HTMLSelectElement).value } })}>
          {[['orig', w.subLangOrig], ['en', 'English'], ['ru', 'Русский'], ['de', 'Deutsch'], ['fr', 'Français'], ['es', 'Español']].map(([v, n]) => <option value={v}>{n}</option>)}
        </select></label>
      )}
    </>
  );
}

// Writes the storyboard as an MLT project and an EDL into the export folder, for finishing elsewhere.
async function exportTimeline() {
  const d = doc.value;
  if (!d) return;
  const w = t();
  const { spec } = buildSpec(d, itemsById.value, renderSettings(d));
  const a = await request('POST', '/api/export/timeline', { body: JSON.stringify(spec), headers: { 'Content-Type': 'application/json' } });
  if (a.status === 200 && a.body?.ok) notify('info', () => t().exported(a.body.dir ?? ''), [a.body.mlt, a.body.edl].filter(Boolean).join(' · '), 10_000);
  else notify('error', `${w.exportFailed} ${errorText(a.body) || `HTTP ${a.status}`}`, undefined, 0);
}

// What the last finished film could not have as asked, shown with it.
function FilmWarnings() {
  const w = t();
  const st = renderStatus.value;
  const texts = st && !st.active && st.ok ? warningTexts(st, w) : [];
  if (!texts.length) return null;
  return (
    <div class="render-warnings" data-testid="render-warnings">
      <div class="small"><b>⚠ {w.renderWarnings}</b>{st?.file ? ` · ${st.file}` : ''}</div>
      <ul>{texts.map((s) => <li>{s}</li>)}</ul>
    </div>
  );
}

function RenderPanel() {
  const w = t();
  const c = renderSettings(doc.value);
  const final = c.kind === 'final';
  return (
    <div class="render-panel" data-testid="render-panel" role="dialog" aria-label={w.render}>
      <div class="section-title">{w.renderTitle}</div>
      <FilmWarnings />
      <div class="render-sections">
        <fieldset>
          <legend>{w.sectionFrame}</legend>
          <div class="fields">
            <Choice label={w.renderKind} field="kind" options={[['preview', w.preview], ['final', w.final]]} />
            <Choice label={w.frame} field="height" options={[[undefined, w.frameDefault(final ? 1080 : 720)], [480, '854×480'], [720, '1280×720'], [1080, '1920×1080'], [2160, '3840×2160']]} />
            <Choice label={w.fps} field="fps" options={[[25, '25'], [30, '30'], [50, '50'], [60, '60']]} />
            <Choice label={w.fitLabel} field="fit" options={[['blur', w.fits.blur], ['fit', w.fits.fit], ['fill', w.fits.fill]]} />
            {final && <Choice label={w.quality} field="quality" options={[[undefined, w.qualities.standard], ['draft', w.qualities.draft], ['high', w.qualities.high]]} />}
            {final && <Choice label={w.codec} field="codec" options={[[undefined, 'H.264'], ['h265', 'H.265']]} />}
            <Choice label={w.abr} field="abr" options={[[undefined, `${final ? 192 : 128} kbit/s`], [96, '96 kbit/s'], [128, '128 kbit/s'], [192, '192 kbit/s'], [256, '256 kbit/s'], [320, '320 kbit/s']]} />
          </div>
          <div class="dim small">{final ? w.finalHelp : w.previewHelp}</div>
        </fieldset>
        <fieldset>
          <legend>{w.sectionLook}</legend>
          <div class="fields"><DefaultTransition /><FilmGrade /></div>
        </fieldset>
        <fieldset>
          <legend>{w.sectionTexts}</legend>
          <div class="fields"><FilmTexts /></div>
        </fieldset>
        <fieldset>
          <legend>{w.sectionSound}</legend>
          <div class="fields"><FilmSound /></div>
        </fieldset>
      </div>
      <Versions />
      <div class="render-actions">
        <button class="ghost" data-testid="open-fflog" onClick={() => (logOpen.value = !logOpen.value)}>{w.ffmpegLog}</button>
        <button class="ghost" data-testid="export-timeline" onClick={() => void exportTimeline()}>{w.exportTimeline}</button>
        <span class="grow" />
        <button class="ghost" onClick={() => (renderPanelOpen.value = false)}>{w.close}</button>
        <button class="primary" data-testid="render-start" onClick={() => void startRender()}>{w.startRender}</button>
      </div>
    </div>
  );
}
