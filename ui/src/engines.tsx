// The assistant engines the built-in chat can run: whether Claude Code and Codex are installed, their
// versions and sign-in, the billing choice where an API key is in the environment, and the local model.
// Self-contained: it loads the studio status itself and keeps it in `engineStatus` for the chat.
import { signal } from '@preact/signals';
import { useEffect, useState } from 'preact/hooks';
import { request } from './api';
import { t } from './i18n';
import { errorText } from './said';

export type EngineId = 'claude' | 'codex' | 'local';

export interface EngineState {
  found: boolean;
  path?: string | null;
  version?: string | null;
  logged_in?: boolean | null;
  auth_method?: string | null;
  default_model?: string | null;
  model?: string | null;
  key_var?: string;
  key_in_env?: boolean;
  key_mode?: 'key' | 'sub';
  key_chosen?: boolean;
  key_forced?: boolean;
}

export interface StudioStatus {
  found: boolean;
  error?: string | null;
  engines: Record<EngineId, EngineState>;
  running?: boolean;
  settings_path?: string;
  settings_dirs?: string[] | null;
}

// The last status the server gave; the chat reads which engines it may offer from here.
export const engineStatus = signal<StudioStatus | null>(null);

export async function postJson(path: string, body?: unknown) {
  return request('POST', path, body === undefined ? {} : { body: JSON.stringify(body), headers: { 'Content-Type': 'application/json' } });
}

export async function loadEngineStatus(refresh = false): Promise<void> {
  const a = await request<StudioStatus>('GET', `/api/claude/status${refresh ? '?refresh=1' : ''}`);
  if (a.status === 200 && a.body) engineStatus.value = a.body;
}

function Engine({ id, st, onError }: { id: 'claude' | 'codex'; st: EngineState; onError: (text: string) => void }) {
  const w = t();
  const [opened, setOpened] = useState(false);
  const signIn = async () => {
    const a = await postJson('/api/claude/login_terminal', { engine: id });
    if (a.status === 200 && a.body?.ok) setOpened(true);
    else onError(errorText(a.body) || `HTTP ${a.status}`);
  };
  // The choice shows at once; the server's answer then confirms it (or the error puts it back).
  const [picked, setPicked] = useState<'key' | 'sub' | null>(null);
  const mode = picked ?? st.key_mode;
  const choose = async (next: 'key' | 'sub') => {
    setPicked(next);
    const a = await postJson('/api/claude/billing', { engine: id, mode: next });
    if (a.status === 200 && a.body) engineStatus.value = a.body;
    else onError(errorText(a.body) || `HTTP ${a.status}`);
    setPicked(null);
  };
  return (
    <fieldset class="engine" data-testid={`engine-${id}`}>
      <legend>{w.engineNames[id]}</legend>
      {!st.found ? (
        <>
          <div class="small bad" data-testid={`engine-${id}-state`}>{w.engineMissing}</div>
          <div class="dim small">{w.engineInstall[id]}</div>
        </>
      ) : (
        <>
          <div class="small" data-testid={`engine-${id}-state`}>
            <span class="ok">✓ {st.version ?? w.versionUnknown}</span>
          </div>
          <div class="dim small path" title={st.path ?? ''}>{st.path}</div>
          <div class="small engine-row">
            <span data-testid={`engine-${id}-login`}>
              {st.logged_in === true ? <span class="ok">{w.signedIn(st.auth_method ?? '')}</span>
                : st.logged_in === false ? <span class="bad">{w.signedOut}</span> : <span class="dim">{w.signInUnknown}</span>}
            </span>
            {st.logged_in !== true && <button class="small" data-testid={`engine-${id}-signin`} onClick={() => void signIn()}>{w.signIn}</button>}
          </div>
          {opened && <div class="dim small">{w.terminalOpened}</div>}
        </>
      )}
      {st.key_in_env && (
        <div class="billing small" data-testid={`engine-${id}-billing`}>
          <div class="dim">{w.keyInEnv(st.key_var ?? '')}</div>
          <label class="check"><input type="radio" name={`bill-${id}`} checked={mode === 'key'} disabled={st.key_forced} onChange={() => void choose('key')} />{w.billKey}</label>
          <label class="check"><input type="radio" name={`bill-${id}`} checked={mode === 'sub'} disabled={st.key_forced} onChange={() => void choose('sub')} />{w.billSub}</label>
          {st.key_forced && <div class="dim">{w.keyForced}</div>}
        </div>
      )}
    </fieldset>
  );
}

export function EnginesCard() {
  const w = t();
  const st = engineStatus.value;
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [note, setNote] = useState('');
  useEffect(() => {
    void loadEngineStatus();
  }, []);
  const again = async () => {
    setBusy(true);
    setError('');
    setNote('');
    await loadEngineStatus(true);
    setBusy(false);
  };
  const reset = async () => {
    setError('');
    const a = await postJson('/api/claude/settings_reset');
    if (a.status === 200 && a.body) {
      engineStatus.value = a.body;
      setNote(w.permissionsReset);
    } else setError(errorText(a.body) || `HTTP ${a.status}`);
  };
  const local = st?.engines.local;
  return (
    <section class="studio-card" data-testid="engines-card">
      <div class="section-title">{w.enginesTitle}</div>
      {!st ? <div class="dim small">{w.checking}</div> : (
        <div class="render-sections">
          <Engine id="claude" st={st.engines.claude} onError={setError} />
          <Engine id="codex" st={st.engines.codex} onError={setError} />
          <fieldset class="engine" data-testid="engine-local">
            <legend>{w.engineNames.local}</legend>
            <div class="small">{local?.found ? <span class="ok">✓ {local.model}</span> : <span class="dim">{w.localOff}</span>}</div>
          </fieldset>
          <fieldset class="engine">
            <legend>{w.permissions}</legend>
            <div class="dim small">{w.permissionsHelp}</div>
            <div class="dim small path" title={st.settings_path ?? ''}>{st.settings_path}</div>
            <div><button class="small" data-testid="settings-reset" onClick={() => void reset()}>{w.resetPermissions}</button></div>
          </fieldset>
        </div>
      )}
      {error && <div class="error-box small" data-testid="engines-error">{error}</div>}
      {note && <div class="dim small" data-testid="engines-note">{note}</div>}
      <div class="render-actions">
        <span class="grow" />
        <button data-testid="engines-refresh" disabled={busy} onClick={() => void again()}>{busy ? w.checking : w.checkAgain}</button>
      </div>
    </section>
  );
}
