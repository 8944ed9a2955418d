// Every word the page shows, in English and Russian. The language is a signal so that switching it
// re-renders everything at once.
import { signal } from '@preact/signals';

export type Lang = 'en' | 'ru';

export function ruPlural(n: number, one: string, few: string, many: string): string {
  const tens = n % 100;
  const units = n % 10;
  if (tens >= 11 && tens <= 14) return many;
  if (units === 1) return one;
  if (units >= 2 && units <= 4) return few;
  return many;
}

const en = {
  connecting: 'Connecting to Montra…',
  offline: 'No answer from Montra — retrying…',
  opening: 'Opening the project…',
  scanning: 'Reading the footage…',
  files: (done: number, total: number) => `${done} of ${total} ${total === 1 ? 'file' : 'files'}`,
  failed: 'The project could not be opened.',
  openHint: 'Open another folder: restart Montra with a folder argument.',
  library: 'Library',
  storyboard: 'Storyboard',
  day: 'Day',
  outside: 'Outside main days',
  allDays: 'All days',
  allKinds: 'All kinds',
  video: 'Video',
  photo: 'Photo',
  allMarks: 'All marks',
  must: '★ Must',
  none: 'Default',
  out: '✕ Excluded',
  search: 'Search names…',
  items: (n: number) => `${n} ${n === 1 ? 'item' : 'items'}`,
  previews: (done: number, total: number) => `Previews ${done}/${total}`,
  empty: 'Nothing matches the filters.',
  pickClip: 'Pick a clip in the library to view it.',
  fragments: 'Fragments',
  noFragments: 'No fragments yet: I and O set the bounds, Enter adds one.',
  addFragment: 'Add fragment',
  toBoard: 'To storyboard',
  label: 'Label',
  exact: 'exact',
  note: 'Note',
  place: 'Place',
  tags: 'Tags',
  remove: 'Remove',
  chapter: 'Chapter',
  newChapter: 'New chapter',
  placeholder: 'AI fragment',
  card: 'Card',
  piece: 'Clip piece',
  asset: 'Ready file',
  close: 'Close',
  assistantMcp: 'an assistant over MCP',
  boardEmpty: 'The storyboard is empty: add clips from the viewer, or chapters and AI fragments.',
  total: 'Total',
  sec: 's',
  undo: 'Undo',
  redo: 'Redo',
  saved: 'Saved',
  saving: 'Saving…',
  conflict: 'Reloaded the project; your last edit was not saved:',
  guard: 'Not saved:',
  changedBy: (who: string, what: string) => `Changed by ${who}${what ? ': ' + what : ''}`,
  otherWindow: 'another window',
  notYet: (what: string) => `“${what}” is not available yet in this version of the page.`,
  offer: 'An assistant offers a new layout',
  accept: 'Accept layout',
  restore: 'Restore previous',
  dismiss: 'Dismiss',
  keysHelp: 'J/K/L play · Space · ←/→ frame (Shift: second) · I/O · Enter · 1 ★ · 2 default · 3 ✕',
  language: 'Language',
  inPoint: 'In',
  outPoint: 'Out',
  proxies: (done: number, total: number) => `Proxies ${done}/${total}`,
  length: 'Length, s',
  speed: 'Speed',
  motion: 'Motion',
  transition: 'Transition before',
  auto: 'automatic',
  motions: { '': 'none', zoomin: 'push in', zoomout: 'pull out', panleft: 'pan left', panright: 'pan right' } as Record<string, string>,
  transitions: { cut: 'cut', dissolve: 'dissolve', black: 'through black', white: 'through white', wipe: 'wipe', slide: 'slide', zoom: 'zoom' } as Record<string, string>,
};

type Words = typeof en;

const ru: Words = {
  connecting: 'Подключаюсь к Montra…',
  offline: 'Montra не отвечает — пробую снова…',
  opening: 'Открываю проект…',
  scanning: 'Читаю материал…',
  files: (done, total) => `${done} из ${total} ${ruPlural(total, 'файла', 'файлов', 'файлов')}`,
  failed: 'Проект не удалось открыть.',
  openHint: 'Открой другую папку: перезапусти Montra, указав папку в аргументе.',
  library: 'Материал',
  storyboard: 'Раскадровка',
  day: 'День',
  outside: 'Вне основных дней',
  allDays: 'Все дни',
  allKinds: 'Всё',
  video: 'Видео',
  photo: 'Фото',
  allMarks: 'Все отметки',
  must: '★ Обязательно',
  none: 'Без отметки',
  out: '✕ Исключено',
  search: 'Поиск по имени…',
  items: (n) => `${n} ${ruPlural(n, 'файл', 'файла', 'файлов')}`,
  previews: (done, total) => `Превью ${done}/${total}`,
  empty: 'Под фильтры ничего не подходит.',
  pickClip: 'Выбери клип в материале, чтобы посмотреть его.',
  fragments: 'Фрагменты',
  noFragments: 'Фрагментов нет: I и O ставят границы, Enter добавляет.',
  addFragment: 'Добавить фрагмент',
  toBoard: 'В раскадровку',
  label: 'Подпись',
  exact: 'точно',
  note: 'Заметка',
  place: 'Место',
  tags: 'Теги',
  remove: 'Убрать',
  chapter: 'Глава',
  newChapter: 'Новая глава',
  placeholder: 'ИИ-фрагмент',
  card: 'Карточка',
  piece: 'Кусок клипа',
  asset: 'Готовый файл',
  close: 'Закрыть',
  assistantMcp: 'ассистент по MCP',
  boardEmpty: 'Раскадровка пуста: добавь клипы из просмотра, главы или ИИ-фрагменты.',
  total: 'Всего',
  sec: ' с',
  undo: 'Отменить',
  redo: 'Повторить',
  saved: 'Сохранено',
  saving: 'Сохраняю…',
  conflict: 'Проект загружен заново; последняя правка не сохранилась:',
  guard: 'Не сохранено:',
  changedBy: (who, what) => `Изменил(а) ${who}${what ? ': ' + what : ''}`,
  otherWindow: 'другое окно',
  notYet: (what) => `«${what}» в этой версии страницы пока недоступно.`,
  offer: 'Ассистент предлагает новую раскладку',
  accept: 'Принять раскладку',
  restore: 'Вернуть предыдущую',
  dismiss: 'Скрыть',
  keysHelp: 'J/K/L — воспроизведение · Пробел · ←/→ кадр (Shift — секунда) · I/O · Enter · 1 ★ · 2 без отметки · 3 ✕',
  language: 'Язык',
  inPoint: 'Начало',
  outPoint: 'Конец',
  proxies: (done, total) => `Прокси ${done}/${total}`,
  length: 'Длина, с',
  speed: 'Скорость',
  motion: 'Движение',
  transition: 'Переход перед',
  auto: 'автоматически',
  motions: { '': 'нет', zoomin: 'наезд', zoomout: 'отъезд', panleft: 'панорама влево', panright: 'панорама вправо' },
  transitions: { cut: 'склейка', dissolve: 'наплыв', black: 'через чёрное', white: 'через белое', wipe: 'шторка', slide: 'сдвиг', zoom: 'зум' },
};

export const WORDS: Record<Lang, Words> = { en, ru };

function initialLang(): Lang {
  const nav = typeof navigator !== 'undefined' ? navigator.language || '' : '';
  return nav.toLowerCase().startsWith('ru') ? 'ru' : 'en';
}

export const lang = signal<Lang>(initialLang());

export function t(): Words {
  return WORDS[lang.value];
}
