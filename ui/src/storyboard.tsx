// The film's pieces in order: drag to reorder, select to edit, running total at the end.
import { useState } from 'preact/hooks';
import { commit, doc, itemsById, selectClip, selectedCard } from './desk';
import { t } from './i18n';
import { cardLength, formatDur, insertCard, moveCard, removeCard, uid } from './model';
import type { Card } from './types';

function CardFace({ card }: { card: Card }) {
  const w = t();
  const item = card.clip ? itemsById.value.get(card.clip) : undefined;
  if (card.type === 'chapter') return <div class="face chapter">{card.title || w.chapter}</div>;
  if (card.type === 'gap') return <div class="face gap">{w.placeholder}</div>;
  if (card.type === 'asset') return <div class="face asset">{(card.title as string) || String(card.path ?? '')}</div>;
  if (!item) return <div class="face missing">?</div>;
  return <img class="face" src={`/thumb/${encodeURIComponent(item.key)}.jpg`} alt="" draggable={false} />;
}

export function Storyboard() {
  const w = t();
  const d = doc.value!;
  const [drag, setDrag] = useState<number | null>(null);
  const [over, setOver] = useState<number | null>(null);
  const items = itemsById.value;
  let total = 0;
  const lengths = d.board.map((c) => {
    const l = cardLength(d, c, items);
    total += l;
    return l;
  });
  const add = (card: Card) => {
    const sel = d.board.findIndex((c) => c.uid === selectedCard.value);
    commit(insertCard(d, card, sel >= 0 ? sel + 1 : d.board.length), `${w.storyboard}: + ${card.type === 'gap' ? w.placeholder : w.chapter}`);
    selectedCard.value = card.uid;
  };
  return (
    <section class="board">
      <div class="board-bar">
        <span class="panel-title">{w.storyboard}</span>
        <span class="dim small tabular" data-testid="board-total">{d.board.length} · {w.total} {formatDur(total, w.sec) || `0.0${w.sec}`}</span>
        <span class="grow" />
        <button onClick={() => add({ uid: uid(), type: 'chapter', title: w.newChapter, note: '' })}>+ {w.chapter}</button>
        <button onClick={() => add({ uid: uid(), type: 'gap', note: '', dur: 5 })}>+ {w.placeholder}</button>
      </div>
      <div class="strip" data-testid="board" onDragOver={(e) => e.preventDefault()}
        onDrop={(e) => {
          e.preventDefault();
          if (drag !== null) commit(moveCard(d, drag, d.board.length - 1), w.storyboard);
          setDrag(null);
          setOver(null);
        }}>
        {d.board.length === 0 && <div class="empty dim">{w.boardEmpty}</div>}
        {d.board.map((card, i) => {
          const item = card.clip ? items.get(card.clip) : undefined;
          const seg = card.seg && card.clip ? d.clips[card.clip]?.segs.find((s) => s.id === card.seg) : undefined;
          const label = card.type === 'clip' ? seg?.label || item?.name || card.clip : card.type === 'gap' ? card.note || '' : card.note || '';
          return (
            <div
              key={card.uid}
              class={'card ' + card.type + (selectedCard.value === card.uid ? ' sel' : '') + (over === i && drag !== null && drag !== i ? ' over' : '') + (drag === i ? ' dragging' : '')}
              data-testid="card"
              data-uid={card.uid}
              draggable
              onDragStart={(e) => {
                setDrag(i);
                e.dataTransfer?.setData('text/plain', card.uid);
              }}
              onDragOver={(e) => {
                e.preventDefault();
                e.stopPropagation();
                setOver(i);
              }}
              onDrop={(e) => {
                e.preventDefault();
                e.stopPropagation();
                if (drag !== null && drag !== i) commit(moveCard(d, drag, i), w.storyboard);
                setDrag(null);
                setOver(null);
              }}
              onDragEnd={() => {
                setDrag(null);
                setOver(null);
              }}
              onClick={() => {
                selectedCard.value = card.uid;
                if (item) selectClip(item.key, seg?.in ?? 0);
              }}
            >
              <div class="card-face">
                <CardFace card={card} />
                <span class="num">{i + 1}</span>
                {card.type !== 'chapter' && <span class="len tabular">{formatDur(lengths[i], w.sec)}</span>}
                {typeof card.speed === 'number' && card.speed !== 1 && <span class="speed">{card.speed}×</span>}
                <button class="rm" title={w.remove} onClick={(e) => {
                  e.stopPropagation();
                  commit(removeCard(d, card.uid), w.remove);
                }}>×</button>
              </div>
              <div class="card-label" title={label}>{label}</div>
            </div>
          );
        })}
      </div>
    </section>
  );
}
