// Shapes of what the desk server sends and of the project document the page edits.

export interface Item {
  key: string;
  id: string;
  name: string;
  kind: 'video' | 'photo' | string;
  size: number | null;
  t_utc: number | null;
  t_local: string | null;
  dur: number | null;
  w: number | null;
  h: number | null;
  thumb: boolean;
  sprite: boolean;
  proxy?: string;
  // Videos with a camera's low-resolution copy beside them: its file name, and where the proxy came
  // from once it is made ('camera': the copy itself; 'camera_encoded': encoded from it; 'original').
  lowres?: string;
  proxy_src?: 'camera' | 'camera_encoded' | 'original' | null;
}

export interface Library {
  root: string;
  work: string;
  items: Item[];
  ver: number;
  tz: number;
}

export interface Fragment {
  id: string;
  in: number;
  out: number;
  label: string;
  mode: 'exact' | 'loose';
  audio: string;
  src: string;
}

export interface ClipRecord {
  status: 'must' | 'out' | 'in' | null;
  note: string;
  tags: string[];
  segs: Fragment[];
  audio: string;
  place: string;
  [k: string]: unknown;
}

export interface Card {
  uid: string;
  type: 'clip' | 'chapter' | 'gap' | 'asset';
  clip?: string;
  seg?: string | null;
  dur?: number | null;
  note?: string;
  title?: string;
  speed?: number;
  [k: string]: unknown;
}

export interface Settings {
  title?: string;
  tz?: number;
  trip?: { start?: string; end?: string };
  dayStart?: number;
  photoDur?: number;
  uiLang?: 'ru' | 'en';
  [k: string]: unknown;
}

export interface ProjectState {
  version: number;
  settings: Settings;
  clips: Record<string, ClipRecord>;
  board: Card[];
  boardMode: string;
  notes: unknown[];
  prevBoard?: Card[];
  cutBase?: Record<string, unknown>;
  /** modification time of the offered layout the user accepted or dismissed */
  cutSeen?: number | null;
  [k: string]: unknown;
}

export interface Ping {
  boot: number;
  ready: boolean;
  error: string | null;
  error_code?: string;
  error_args?: Record<string, unknown>;
  root: string;
  title: string;
  scan: [number, number];
  loading?: boolean;
}

export interface WindowCommand {
  id: number;
  cmd: string;
  args: Record<string, unknown>;
}

export interface RevAnswer {
  rev: number;
  source: string;
  what: string;
  at: number;
  cmds: WindowCommand[];
  cut: number | null;
}
