// Outside assistants: whether Claude Desktop and Claude Code start Montra's bridge, Connect buttons for
// both, and the command a user can run by hand. Self-contained: it loads its own status.
import { useEffect, useState } from 'preact/hooks';
import { request } from './api';
import { postJson } from './engines';
import { t } from './i18n';
import { answerError } from './said';

export interface ConnectStatus {
  desktop_installed: boolean;
  desktop_config: string;
  desktop_connected: boolean;
  desktop_current: boolean;
  code_connected: boolean;
  code_current: boolean;
  code_command: string;
}

type Target = 'desktop' | 'code';

export function ConnectionsCard() {
  const w = t();
  const [st, setSt] = useState<ConnectStatus | null>(null);
  const [busy, setBusy] = useState<Target | null>(null);
  const [error, setError] = useState('');
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    void request<ConnectStatus>('GET', '/api/mcp_status').then((a) => a.status === 200 && a.body && setSt(a.body));
  }, []);
  const connect = async (target: Target) => {
    setBusy(target);
    setError('');
    const a = await postJson('/api/mcp_connect', { target });
    setBusy(null);
    // The answer carries the fresh status either way.
    if (a.body && typeof a.body.code_command === 'string') setSt(a.body as ConnectStatus);
    if (a.status !== 200) setError(answerError(a));
  };
  const copy = async () => {
    if (!st) return;
    try {
      await navigator.clipboard.writeText(st.code_command);
      setCopied(true);
    } catch {
      setCopied(false);
    }
  };
  const state = (connected: boolean, current: boolean) =>
    !connected ? <span class="dim">{w.notConnected}</span> : current ? <span class="ok">✓ {w.connected}</span> : <span class="bad">{w.connectedOld}</span>;
  return (
    <section class="studio-card" data-testid="connections-card">
      <div class="section-title">{w.connectionsTitle}</div>
      <div class="dim small">{w.connectionsHelp}</div>
      {!st ? <div class="dim small">{w.checking}</div> : (
        <div class="render-sections">
          <fieldset data-testid="conn-desktop">
            <legend>Claude Desktop</legend>
            <div class="small" data-testid="conn-desktop-state">
              {st.desktop_installed || st.desktop_connected ? state(st.desktop_connected, st.desktop_current) : <span class="dim">{w.desktopMissing}</span>}
            </div>
            <div class="dim small path" title={st.desktop_config}>{st.desktop_config}</div>
            <div>
              <button class="small" data-testid="conn-desktop-connect" disabled={busy !== null} onClick={() => void connect('desktop')}>
                {busy === 'desktop' ? w.connecting2 : st.desktop_connected ? w.reconnect : w.connect}
              </button>
            </div>
          </fieldset>
          <fieldset data-testid="conn-code">
            <legend>Claude Code</legend>
            <div class="small" data-testid="conn-code-state">{state(st.code_connected, st.code_current)}</div>
            <div>
              <button class="small" data-testid="conn-code-connect" disabled={busy !== null} onClick={() => void connect('code')}>
                {busy === 'code' ? w.connecting2 : st.code_connected ? w.reconnect : w.connect}
              </button>
            </div>
          </fieldset>
          <fieldset class="wide-section">
            <legend>{w.byHand}</legend>
            <div class="dim small">{w.byHandHelp}</div>
            <div class="copy-row">
              <code class="command" data-testid="conn-command">{st.code_command}</code>
              <button class="small" data-testid="conn-copy" onClick={() => void copy()}>{copied ? w.copied : w.copy}</button>
            </div>
          </fieldset>
        </div>
      )}
      {error && <div class="error-box small" data-testid="connections-error">{error}</div>}
    </section>
  );
}
