// Markdown, the tutorial's part of it, for the help and the assistants' replies in the chat.
import type { JSX } from 'preact';

// Headings, paragraphs, lists (nested by indentation), fenced code, pictures, links, `code` and **bold**.
// Text is never taken as HTML. The assistants' replies in the chat use the same reader.

export type Go = (href: string) => void;

function inline(text: string, base: string, go: Go): (string | JSX.Element)[] {
  const out: (string | JSX.Element)[] = [];
  const re = /!\[([^\]]*)\]\(([^)\s]+)\)|\[([^\]]+)\]\(([^)\s]+)\)|`([^`]+)`|\*\*([^*]+)\*\*/g;
  let last = 0;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    if (m.index > last) out.push(text.slice(last, m.index));
    if (m[1] !== undefined) {
      // A picture from another site is never fetched on its own: an address can carry what the page
      // knows out to whoever wrote it (an assistant's reply can be steered by the footage it read). It
      // is offered as a link the user may follow.
      out.push(/^[a-z][a-z0-9+.-]*:|^\/\//i.test(m[2]) && !/^help:/.test(m[2])
        ? <a href={/^https?:/i.test(m[2]) ? m[2] : undefined} title={m[2]} target="_blank" rel="noopener noreferrer">{m[1] || m[2]} ↗</a>
        : <img src={asset(m[2], base)} alt={m[1]} title={m[1]} loading="lazy" />);
    }
    else if (m[3] !== undefined) {
      const href = m[4];
      out.push(/^https?:/.test(href)
        ? <a href={href} target="_blank" rel="noopener noreferrer">{m[3]}</a>
        : <a href="#" data-help={href} onClick={(e) => { e.preventDefault(); go(href); }}>{m[3]}</a>);
    } else if (m[5] !== undefined) out.push(<code>{m[5]}</code>);
    else out.push(<b>{m[6]}</b>);
    last = re.lastIndex;
  }
  if (last < text.length) out.push(text.slice(last));
  return out;
}

// A picture's address: beside its chapter (Russian chapters have their own `ru/img/`).
function asset(src: string, base: string): string {
  const path = src.replace(/^help:/, '');
  return `/help/${(path.startsWith('/') ? path.slice(1) : base + path).split('/').map(encodeURIComponent).join('/')}`;
}

interface ListItem { depth: number; ordered: boolean; text: string }

export function renderMarkdown(md: string, base: string, go: Go): JSX.Element[] {
  const blocks: JSX.Element[] = [];
  const lines = md.replace(/\r/g, '').split('\n');
  let para: string[] = [];
  let list: ListItem[] = [];
  const flushPara = () => {
    if (para.length) blocks.push(<p>{inline(para.join(' '), base, go)}</p>);
    para = [];
  };
  const flushList = () => {
    if (!list.length) return;
    // Nested lists from indentation: each deeper item opens a list inside the previous item.
    const build = (items: ListItem[], depth: number): JSX.Element => {
      const ordered = items[0]?.ordered ?? false;
      const lis: JSX.Element[] = [];
      for (let i = 0; i < items.length; i++) {
        if (items[i].depth !== depth) continue;
        const children: ListItem[] = [];
        for (let j = i + 1; j < items.length && items[j].depth > depth; j++) children.push(items[j]);
        lis.push(<li>{inline(items[i].text, base, go)}{children.length ? build(children, children[0].depth) : null}</li>);
      }
      return ordered ? <ol>{lis}</ol> : <ul>{lis}</ul>;
    };
    blocks.push(build(list, list[0].depth));
    list = [];
  };
  let code: string[] | null = null;
  for (const raw of lines) {
    if (/^\s*```/.test(raw)) {
      if (code) {
        blocks.push(<pre><code>{code.join('\n')}</code></pre>);
        code = null;
      } else {
        flushPara();
        flushList();
        code = [];
      }
      continue;
    }
    if (code) {
      code.push(raw);
      continue;
    }
    const line = raw.replace(/\s+$/, '');
    const heading = /^(#{1,3}) (.*)$/.exec(line);
    const item = /^(\s*)(?:([-*])|(\d+)\.) (.*)$/.exec(line);
    if (!line.trim()) {
      flushPara();
      flushList();
    } else if (heading) {
      flushPara();
      flushList();
      const level = heading[1].length;
      const content = inline(heading[2], base, go);
      blocks.push(level === 1 ? <h1>{content}</h1> : level === 2 ? <h2>{content}</h2> : <h3>{content}</h3>);
    } else if (item) {
      flushPara();
      list.push({ depth: item[1].length, ordered: !item[2], text: item[4] });
    } else if (list.length && /^\s+/.test(line)) {
      // A wrapped line of the last item.
      list[list.length - 1].text += ' ' + line.trim();
    } else {
      flushList();
      para.push(line.trim());
    }
  }
  if (code) blocks.push(<pre><code>{code.join('\n')}</code></pre>);
  flushPara();
  flushList();
  return blocks;
}
