#pragma once
// The words the local assistant's shortcuts listen for, in Russian and English: PCRE2 patterns matched
// caseless with Unicode word characters (a stem such as "убер" catches every form of the verb). The
// shortcut table in shortcuts.cpp says which of them choose which shortcut; the rest tune a shortcut's
// job once it is chosen.

#include <set>
#include <string>

namespace montra::words {

// ---- what a message asks for ----

// Building or reshaping the film.
inline constexpr const char* BUILD =
    "(собер|собир|собрат|сделай|делай|смонтир|монтир|склей|нарежь|фильм|ролик|клип "
    "на|сториборд|раскладк|убер|"
    "убра|удал|подольш|подлинн|длинн|короч|рван|переход|фейд|растворен|затемн|плавн|build|assemble|make "
    "(a|the) "
    "(film|video|cut)|rough cut)";
// A bare go-ahead, which takes the request it answers.
inline constexpr const char* GO =
    "^\\W*(давай|начинай|начни|делай|го|ок|окей|да|поехали|запускай|вперёд|вперед|ну давай|сделай "
    "это|go|ok|yes|"
    "do it)\\b";
// Taking something out.
inline constexpr const char* REMOVE = "(убер|убра|удал|выкин|выреж|вырез|не нуж|лишн|remove|delete|cut (it|this))";
// Words on the picture.
inline constexpr const char* TEXT = "(напиши|написать|надпис|подпис|текст|стих|цитат|титр|caption|write)";
// A card's length, either way.
inline constexpr const char* LENGTH =
    "(укорот|покороче|короче|сократи|урежь|удлин|длиннее|подольше|продли|растян|shorter|longer)";
// One card: "this", or its number.
inline constexpr const char* THIS = "(\\b(этот|эту|этого|этом|этой|эта)\\b|#\\d+|\\bthis\\b)";
// A question about using the program.
inline constexpr const char* HOWTO =
    "^\\s*(как(\\s+(мне|тут|здесь|в "
    "montra))?\\s+(сделать|добавить|поставить|включить|выключить|убрать|удалить|"
    "настроить|работать|пользоваться|выбрать|поменять|изменить|открыть|сохранить|отменить|вернуть|"
    "переключить|"
    "подключить|экспортировать|отрендерить)|где\\s+(тут|найти|находится|кнопка)|что\\s+(значит|означает|"
    "такое|"
    "делает)|зачем|для чего|можно ли|how do|how to|how can|where is|where can)";
// The help panel's tag in front of a question; the tag itself is written by the page, so its case is fixed.
inline constexpr const char* HELP_TAG = "^[ \\t\\r\\n\\f\\v]*\\[(?-i:Справка|Help)\\]";

// A question in Russian, answered from the Russian tutorial.
inline constexpr const char* CYRILLIC = "[а-яё]";

// ---- a card's length, once asked for ----

inline constexpr const char* LONGER = "(удлин|длиннее|подольше|продли|растян|longer)";
// "до 4 с": the length wanted.
inline constexpr const char* LENGTH_TO = "\\bдо\\s+(\\d+(?:[.,]\\d+)?)\\s*(с|сек)";
// "на 2 с": by how much.
inline constexpr const char* LENGTH_BY = "\\bна\\s+(\\d+(?:[.,]\\d+)?)\\s*(с|сек)";
// "вдвое", "в 3 раза": a factor (the second group holds a number when one is named).
inline constexpr const char* LENGTH_TIMES = "(вдвое|в два раза|наполовину|пополам|half|twice)|\\bв\\s+(\\d+)\\s+раз";

// ---- the pieces of a film to build ----

// Longer, calmer pieces (7 s) or shorter, livelier ones (3 s).
inline constexpr const char* CALM_PIECES =
    "(не (слишком |очень )?быстр|медленн|подольш|подлинн|длинн\\w* "
    "(кадр|кус)|спокойн|неторопл|менее рван|не рван|плавн\\w* смен)";
inline constexpr const char* LIVELY_PIECES = "(динамичн|быстр\\w* смен|покороч|короче|рубле|энергичн)";

// ---- transitions ----

inline constexpr const char* TRANSITION = "(переход|фейд|fade|растворен|затемн|склейк|transition)";
inline constexpr const char* NO_TRANSITION = "(без переход|прямые склейк|только склейк|no transition|hard cut)";
inline constexpr const char* WHITE = "(бел|white)";
inline constexpr const char* BLACK = "(ч[её]рн|затемн|black)";
inline constexpr const char* SECONDS = "(\\d+(?:[.,]\\d+)?)\\s*(сек|с|s)\\b";
inline constexpr const char* ONE_SECOND = "(по секунд|секундн)";
inline constexpr const char* SLOW = "(медлен|долг|плавн)";

// ---- which card ----

inline constexpr const char* CARD_NUMBER = "#(\\d+)";
// The page's context line names the card the user has selected.
inline constexpr const char* SELECTED_CARD = "(выбрана карточка|selected card|storyboard card) #(\\d+)";
// A brief note's card: "#n", or "`file` @ time" at its start.
inline constexpr const char* NOTE_CARD = "^#(\\d+)";
inline constexpr const char* NOTE_CLIP_AT = "^`([^`]+)` @ ([\\d:.,]+)";

// ---- filling a gap from the footage ----

// A word of a gap's note worth searching for: four letters or more.
inline constexpr const char* SEARCH_WORD = "[a-zа-яё0-9-]{4,}";
// Words of a gap's note that say what to do rather than what to show.
inline const std::set<std::string> GAP_STOP = {
    "сам",    "тут",     "виды",    "кадр",     "надо",     "сама",     "сюда",     "хочу",     "этом",
    "этот",   "будет",   "видов",   "видом",    "здесь",    "кадры",    "какой",    "кусок",    "место",
    "много",  "можно",   "нужно",   "пусть",    "вставь",   "добавь",   "кадров",   "нибудь",   "покажи",
    "сделай", "заполни", "немного", "вставить", "добавить", "красивые", "красивый", "красивых", "показать"};

}  // namespace montra::words
