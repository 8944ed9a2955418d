// The Render button, its choices and the render's progress in the top bar.
import { logOpen } from './fflog';
import { t } from './i18n';
import { Versions } from './versions';
import { filmInView, renderChoice, renderPanelOpen, renderStatus, showFilm, startRender, stopRender } from './render';
import type { RenderChoice } from './renderspec';

function Choice<K extends keyof RenderChoice>({ label, field, options }: { label: string; field: K; options: [RenderChoice[K], string][] }) {
  const c = renderChoice.value;
  return (
    <label>
      {label}
      <select data-testid={`render-${String(field)}`} value={String(c[field] ?? '')}
        onChange={(e) => {
          const raw = (e.target as HTMLSelectElement).value;
          const picked = options.find(([v]) => String(v ?? '') === raw)?.[0];
          renderChoice.value = { ...renderChoice.value, [field]: picked };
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
        <span class="render-progress" data-testid="render-progress" title={st?.stage ?? ''}>
          <span class="small">{w.rendering(st?.kind === 'final' ? w.final : w.preview)}</span>
          <span class="bar"><span style={{ width: `${Math.max(0, Math.min(100, st?.pct ?? 0))}%` }} /></span>
          <span class="small tabular">{Math.round(st?.pct ?? 0)}%</span>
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

function RenderPanel() {
  const w = t();
  const c = renderChoice.value;
  const final = c.kind === 'final';
  return (
    <div class="render-panel" data-testid="render-panel" role="dialog" aria-label={w.render}>
      <div class="section-title">{w.renderTitle}</div>
      <div class="fields">
        <Choice label={w.renderKind} field="kind" options={[['preview', w.preview], ['final', w.final]]} />
        <Choice label={w.frame} field="height" options={[[undefined, w.frameDefault(final ? 1080 : 720)], [480, '854×480'], [720, '1280×720'], [1080, '1920×1080'], [2160, '3840×2160']]} />
        <Choice label={w.fps} field="fps" options={[[25, '25'], [30, '30'], [50, '50'], [60, '60']]} />
        <Choice label={w.fitLabel} field="fit" options={[['blur', w.fits.blur], ['fit', w.fits.fit], ['fill', w.fits.fill]]} />
        {final && <Choice label={w.quality} field="quality" options={[[undefined, w.qualities.standard], ['draft', w.qualities.draft], ['high', w.qualities.high]]} />}
        {final && <Choice label={w.codec} field="codec" options={[[undefined, 'H.264'], ['h265', 'H.265']]} />}
      </div>
      <div class="dim small">{final ? w.finalHelp : w.previewHelp}</div>
      <Versions />
      <div class="render-actions">
        <button class="ghost" data-testid="open-fflog" onClick={() => (logOpen.value = !logOpen.value)}>{w.ffmpegLog}</button>
        <span class="grow" />
        <button class="ghost" onClick={() => (renderPanelOpen.value = false)}>{w.close}</button>
        <button class="primary" data-testid="render-start" onClick={() => void startRender()}>{w.startRender}</button>
      </div>
    </div>
  );
}
