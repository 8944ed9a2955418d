// The project screen: recent projects, places to start from, a folder browser that marks projects and
// counts footage, a look into the chosen folder, and opening it. Opening another folder restarts the
// server in place on the same address; the page then reloads itself for the new project (desk.ts).
import { signal } from '@preact/signals';
import { useEffect, useRef, useState } from 'preact/hooks';
import { get, request } from './api';
import { restarting } from './desk';
import { t } from './i18n';
import { projectsOpen } from './panels';
import { answerError, errorText } from './said';

export { projectsOpen };

export function openProjects(): void {
  projectsOpen.value = true;
}

interface Recent { root: string; last: string; title: string; exists: boolean; current: boolean }
interface Place { name: string; path: string; removable?: boolean }
interface Projects { current: string; recent: Recent[]; home: string; native: boolean; places: Place[] }
interface Dir { name: string; path: string; project: boolean; title: string; media: number | null }
interface Listing { path: string; parent: string | null; dirs: Dir[]; more: number; media: number; project: boolean; title: string; error?: string }
interface Peek {
  root: string; name: string; media: number; capped: boolean; project?: boolean; title?: string;
  subprojects?: { path: string; title: string; name: string }[]; writable?: boolean; error?: string;
}
type Outcome = { kind: 'error'; text: string } | { kind: 'other'; text: string; other: string; path: string } | null;

const postJson = (path: string, body: unknown) =>
  request('POST', path, { body: JSON.stringify(body), headers: { 'Content-Type': 'application/json' } });

const q = (p: string) => encodeURIComponent(p);

// Small line icons: a folder, a project (a folder with a film frame), a removable drive.
export function FolderGlyph({ kind = 'folder' }: { kind?: 'folder' | 'project' | 'drive' }) {
  if (kind === 'drive') {
    return (
      <svg class="glyph" viewBox="0 0 16 16" aria-hidden="true">
        <rect x="2" y="5" width="12" height="7" rx="1.5" fill="none" stroke="currentColor" stroke-width="1.3" />
        <circle cx="11.5" cy="8.5" r="1" fill="currentColor" />
      </svg>
    );
  }
  return (
    <svg class={'glyph' + (kind === 'project' ? ' project-glyph' : '')} viewBox="0 0 16 16" aria-hidden="true">
      <path d="M1.8 4.2c0-.7.5-1.2 1.2-1.2h3.3l1.4 1.6H13c.7 0 1.2.5 1.2 1.2v6.5c0 .7-.5 1.2-1.2 1.2H3c-.7 0-1.2-.5-1.2-1.2z"
        fill={kind === 'project' ? 'currentColor' : 'none'} fill-opacity={kind === 'project' ? 0.18 : undefined} stroke="currentColor" stroke-width="1.3" />
      {kind === 'project' && <path d="M6.5 7.2v3.6l3-1.8z" fill="currentColor" />}
    </svg>
  );
}

export function ProjectScreen() {
  if (!projectsOpen.value) return null;
  return <ProjectSheet />;
}

function ProjectSheet() {
  const w = t();
  const [info, setInfo] = useState<Projects | null>(null);
  const [listing, setListing] = useState<Listing | null>(null);
  const [typed, setTyped] = useState('');
  const [chosen, setChosen] = useState<string | null>(null);
  const [peek, setPeek] = useState<Peek | null>(null);
  const [outcome, setOutcome] = useState<Outcome>(null);
  const [picking, setPicking] = useState(false);
  const peekSeq = useRef(0);

  // A folder asked for later wins over an earlier answer still on its way (the first listing of the
  // home folder must not replace a path the user already typed).
  const browseSeq = useRef(0);
  const browse = async (path?: string) => {
    const n = ++browseSeq.current;
    const a = await get<Listing>(path === undefined ? '/api/fs' : `/api/fs?path=${q(path)}`);
    if (!a.body || n !== browseSeq.current) return;
    setListing(a.body);
    if (!a.body.error) {
      setTyped(a.body.path);
      choose(a.body.path);
    }
  };

  const choose = async (path: string) => {
    setChosen(path);
    setOutcome(null);
    const n = ++peekSeq.current;
    setPeek(null);
    const a = await get<Peek>(`/api/fs_peek?path=${q(path)}`);
    if (n === peekSeq.current && a.body) setPeek(a.body);
  };

  useEffect(() => {
    void get<Projects>('/api/projects').then((a) => a.body && setInfo(a.body));
    void browse();
  }, []);

  const open = async (path: string, force = false) => {
    setOutcome(null);
    const a = await postJson('/api/projects/open', { path, force });
    if (a.status === 200 && a.body?.ok) {
      if (a.body.same) projectsOpen.value = false;
      else restarting.value = String(a.body.root ?? path);
      return;
    }
    if (a.status === 409 && typeof a.body?.other === 'string') {
      setOutcome({ kind: 'other', text: errorText(a.body), other: a.body.other, path });
      return;
    }
    setOutcome({ kind: 'error', text: answerError(a) });
  };

  const pick = async () => {
    setPicking(true);
    const a = await postJson('/api/projects/pick', { start: listing?.path ?? '' });
    setPicking(false);
    if (a.status === 200 && typeof a.body?.path === 'string') {
      await browse(a.body.path);
    } else if (a.body?.error) {
      setOutcome({ kind: 'error', text: errorText(a.body) });
    }
  };

  const close = () => (projectsOpen.value = false);

  return (
    <div class="sheet-back" onClick={(e) => e.target === e.currentTarget && close()}>
      <div class="sheet projects" role="dialog" aria-label={w.projectsTitle} data-testid="project-screen">
        <div class="sheet-head">
          <span class="panel-title">{w.projectsTitle}</span>
          <span class="grow" />
          {info?.native && (
            <button data-testid="pick-native" disabled={picking} onClick={pick}>{picking ? w.pickWaiting : w.pickNative}</button>
          )}
          <button class="ghost x" title={`${w.close} (Esc)`} onClick={close}>×</button>
        </div>
        <div class="projects-body">
          <aside class="projects-side">
            <div class="section-title">{w.recentProjects}</div>
            {info && info.recent.length === 0 && <div class="dim small">{w.noRecent}</div>}
            <div class="recent-list" data-testid="recent-list">
              {info?.recent.map((r) => (
                <button class={'recent' + (r.current ? ' current' : '') + (r.exists ? '' : ' gone')} disabled={!r.exists}
                  title={r.root} data-testid="recent" onClick={() => browse(r.root)} onDblClick={() => r.exists && open(r.root)}>
                  <span class="recent-title">{r.title}</span>
                  <span class="dim small recent-path">{r.root}</span>
                  <span class="dim small">{r.current ? w.currentProject : !r.exists ? w.folderGone : r.last}</span>
                </button>
              ))}
            </div>
            <div class="section-title places-title">{w.places}</div>
            <div class="places" data-testid="places">
              {info?.places.map((p) => (
                <button class="place" title={p.path} onClick={() => browse(p.path)}>
                  <span class="place-icon"><FolderGlyph kind={p.removable ? 'drive' : 'folder'} /></span>{p.name}
                </button>
              ))}
            </div>
          </aside>
          <section class="projects-main">
            <form class="path-bar" onSubmit={(e) => { e.preventDefault(); void browse(typed); }}>
              <button type="button" title={w.folderUp} disabled={!listing?.parent} data-testid="folder-up"
                onClick={() => listing?.parent && browse(listing.parent)}>↑</button>
              <input class="grow" value={typed} onInput={(e) => setTyped((e.target as HTMLInputElement).value)}
                aria-label={w.folderPath} data-testid="folder-path" spellcheck={false} />
              <button type="submit">{w.go}</button>
            </form>
            {listing?.error && <div class="error-box small" data-testid="listing-error">{errorText(listing)}</div>}
            <div class="folder-list" data-testid="folder-list">
              {listing && !listing.error && listing.dirs.length === 0 && <div class="dim small pad">{w.noSubfolders}</div>}
              {listing?.dirs.map((d) => (
                <div class={'folder-row' + (chosen === d.path ? ' on' : '')} data-testid="folder" data-name={d.name}
                  onClick={() => choose(d.path)} onDblClick={() => (d.project ? open(d.path) : browse(d.path))}>
                  <span class="folder-icon"><FolderGlyph kind={d.project ? 'project' : 'folder'} /></span>
                  <span class="folder-name">{d.name}</span>
                  {d.project && <span class="mark project" data-testid="project-mark">{d.title || w.projectMark}</span>}
                  <span class="grow" />
                  {d.media !== null && d.media > 0 && <span class="dim small tabular" data-testid="media-count">{w.mediaFiles(d.media)}</span>}
                  <button class="ghost small-btn" title={w.enterFolder} onClick={(e) => { e.stopPropagation(); void browse(d.path); }}>›</button>
                </div>
              ))}
              {listing && listing.more > 0 && <div class="dim small pad">{w.moreFolders(listing.more)}</div>}
            </div>
            <PeekPanel peek={peek} chosen={chosen} onOpen={open} onBrowse={browse} />
            {outcome && (
              <div class="error-box open-outcome" data-testid="open-outcome">
                <div>{outcome.text}</div>
                {outcome.kind === 'other' && (
                  <div class="outcome-actions">
                    <button class="primary" data-testid="switch-window" onClick={() => (window.location.href = outcome.other)}>{w.switchWindow}</button>
                    <button data-testid="open-anyway" onClick={() => open(outcome.path, true)}>{w.openAnyway}</button>
                  </div>
                )}
              </div>
            )}
          </section>
        </div>
      </div>
    </div>
  );
}

function PeekPanel({ peek, chosen, onOpen, onBrowse }: { peek: Peek | null; chosen: string | null; onOpen: (p: string) => void; onBrowse: (p: string) => void }) {
  const w = t();
  if (!chosen) return null;
  if (!peek) return <div class="peek dim small">{w.looking}</div>;
  if (peek.error) return <div class="peek error-box small">{errorText(peek)}</div>;
  const subs = peek.subprojects ?? [];
  return (
    <div class="peek" data-testid="peek">
      <div class="peek-head">
        <span class="peek-name">{peek.project && peek.title ? peek.title : peek.name}</span>
        {peek.project && <span class="mark project">{w.projectMark}</span>}
        <span class="grow" />
        <button class="primary" data-testid="open-project" disabled={peek.writable === false} onClick={() => onOpen(peek.root)}>
          {peek.project ? w.openProject : w.openAsProject}
        </button>
      </div>
      <div class="dim small peek-path">{peek.root}</div>
      <div class="small" data-testid="peek-media">{peek.capped ? w.mediaAtLeast(peek.media) : w.mediaInside(peek.media)}</div>
      {peek.writable === false && <div class="warn small">{w.notWritable}</div>}
      {!peek.project && subs.length > 0 && (
        <div class="subprojects" data-testid="subprojects">
          <div class="small warn">{w.projectsBelow}</div>
          {subs.map((s) => (
            <button class="subproject" title={s.path} onClick={() => onBrowse(s.path)}><FolderGlyph kind="project" /> {s.title}</button>
          ))}
        </div>
      )}
    </div>
  );
}

// Shown while the server restarts on another folder; the page reloads itself once it answers again.
export function RestartVeil() {
  const w = t();
  const root = restarting.value;
  if (!root) return null;
  return (
    <div class="sheet-back veil" data-testid="restarting">
      <div class="loading-card">
        <div class="brand">Montra</div>
        <div class="status">{w.openingOther}</div>
        <div class="dim small">{root}</div>
        <div class="bar unknown"><div /></div>
      </div>
    </div>
  );
}
