// The project's versions in the render panel: each snapshot with its time, label (editable) and the
// films made from it, and "Save version" for a snapshot by hand.
import { signal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { get, request } from './api';
import { notify, showFilm } from './desk';
import { Field } from './field';
import { t } from './i18n';
import { answerError } from './said';

interface Version {
  id: string;
  ts: string;
  kind: string;
  label: string;
  renders?: string[];
}

const versions = signal<Version[] | null>(null);

async function load(): Promise<void> {
  const a = await get<Version[]>('/api/versions');
  if (a.status === 200 && Array.isArray(a.body)) versions.value = a.body;
}

const post = (path: string, body: unknown) =>
  request('POST', path, { body: JSON.stringify(body), headers: { 'Content-Type': 'application/json' } });

export async function saveVersion(label: string): Promise<void> {
  const a = await post('/api/versions/snapshot', { label });
  if (a.status !== 200 || !a.body?.id) {
    notify('error', answerError(a));
    return;
  }
  notify('info', t().versionSaved(a.body.id));
  await load();
}

async function relabel(id: string, label: string): Promise<void> {
  const a = await post(`/api/versions/${encodeURIComponent(id)}/label`, { label });
  if (a.status !== 200) notify('error', answerError(a));
  await load();
}

export function Versions() {
  const w = t();
  useEffect(() => {
    void load();
  }, []);
  const list = versions.value;
  return (
    <div class="versions" data-testid="versions">
      <div class="versions-head">
        <span class="section-title">{w.versions}</span>
        <span class="grow" />
        <button class="ghost small" data-testid="save-version" onClick={() => void saveVersion('')}>{w.saveVersion}</button>
      </div>
      {list && list.length === 0 && <div class="dim small">{w.noVersions}</div>}
      <div class="versions-list">
        {(list ?? []).slice(0, 30).map((v) => (
          <div class="version" key={v.id} data-testid="version" data-id={v.id}>
            <span class="tabular">{v.id}</span>
            <span class="dim small tabular">{v.ts.slice(5, 16)}</span>
            <Field class="grow" placeholder={w.versionLabel} value={v.label ?? ''} data-testid="version-label"
              onCommit={(text) => void relabel(v.id, text)} />
            {(v.renders ?? []).map((file) => (
              <button class="ghost small" title={file} onClick={() => showFilm(file)}>▶ {file.includes('final') ? w.final : w.preview}</button>
            ))}
          </div>
        ))}
      </div>
    </div>
  );
}
