#pragma once
// How the storyboard tools, the rough-cut builder, the cut checker and the local assistant see a
// project: the tools' context `Ctx`, shooting days, the time range of a card, the card as an assistant
// reads it, the files kept from assistants, and the way a new layout reaches the user without
// overwriting their storyboard (`claude_cut.json`, drafts).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/json.h"

namespace montra {

class Library;
class Store;
class WindowView;
struct Item;
struct Phrase;

// ---- Optional components a context may carry (absent until their subsystems run) ----

// The assistant studio: runs, finished renders and their progress.
class StudioView {
 public:
  virtual ~StudioView() = default;
  virtual bool run() const = 0;  // an assistant run is going on
  // Finished renders, newest first: {path, size, mtime, time}.
  virtual Json list_renders() const = 0;
  // The file of a render by its path below the renders folder, when it exists there.
  virtual std::optional<std::filesystem::path> render_path(std::string_view rel) const = 0;
  virtual Json render_progress() const = 0;
};

// The built-in renderer.
class RendererView {
 public:
  virtual ~RendererView() = default;
  virtual bool busy() const = 0;
  virtual bool has_job() const = 0;
  virtual Json status() const = 0;
};

// The footage analysis.
class IndexView {
 public:
  virtual ~IndexView() = default;
  // The short analysis of an item; an empty object when there is none.
  virtual Json short_of(const Item& item) const = 0;
  // {basic, speech, vision, total, videos}.
  virtual Json counts() const = 0;
  // Stores an assistant's shot description of an item ("claude" or "chatgpt" in `by`) with its tags (an
  // array of texts), keeping a local model's earlier description aside. An analysis that cannot take
  // descriptions refuses with ToolError "footage analysis is not available".
  virtual void set_desc(const Item& item, const std::string& desc, const Json& tags, const std::string& by);
};

// The store a tool reads and changes: the project's `Store`, or the local assistant's draft of it.
class DocStore {
 public:
  virtual ~DocStore() = default;
  virtual std::optional<Json> read() = 0;
  // Runs `fn` on the current document and keeps the change when it returns normally.
  virtual Json mutate(const std::function<Json(Json&)>& fn, std::string_view what) = 0;
};

// The live project store behind the DocStore interface.
class LiveStore : public DocStore {
 public:
  explicit LiveStore(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  std::optional<Json> read() override;
  Json mutate(const std::function<Json(Json&)>& fn, std::string_view what) override;
  Store& store() { return *store_; }

 private:
  std::shared_ptr<Store> store_;
};

// The local assistant's copy of the project for one turn. No lock, no revision, no guard: one turn at
// a time works on it.
class DraftStore : public DocStore {
 public:
  explicit DraftStore(std::shared_ptr<Store> live);
  std::optional<Json> read() override { return s; }
  Json mutate(const std::function<Json(Json&)>& fn, std::string_view what) override;

  std::shared_ptr<Store> live;
  Json base;  // the live document when the draft was made
  Json s;     // the draft document
  bool changed = false;
};

// A shooting day: number, "YYYY-MM-DD", "HH:MM".
struct ShotDay {
  int n = 0;
  std::string date;
  std::string time;
};

struct Days {
  // clip id → day; the keys view the library's own ids, so a Days lives no longer than its call.
  std::unordered_map<std::string_view, ShotDay> by_clip;
  std::vector<std::string> dates;                    // distinct dates, sorted
  std::unordered_map<std::string, int> number;       // date → day number
  int first = 1;
};

// The tools' context: made anew for every tool call, used by one thread.
class Ctx {
 public:
  using FrameGrabber = std::function<std::optional<std::string>(const std::filesystem::path&, std::optional<double>)>;
  using TranscriptLoader = std::function<std::vector<Phrase>(const Item&)>;
  using Prober = std::function<std::optional<double>(const std::filesystem::path&)>;

  std::shared_ptr<const Library> lib;
  std::shared_ptr<DocStore> store;
  std::shared_ptr<StudioView> studio;     // may be null
  std::shared_ptr<WindowView> ui;         // may be null
  std::shared_ptr<RendererView> builtin;  // may be null
  std::shared_ptr<IndexView> index;       // may be null
  FrameGrabber ffmpeg_frame;
  TranscriptLoader load_transcript;  // may be empty
  Prober probe;                      // may be empty
  bool draft = false;
  std::optional<std::string> change_summary;
  // True once whoever asked for this call has gone away (a closed connection); long tools check it
  // between steps and stop. May be empty (nobody to watch). Called from any thread.
  std::function<bool()> caller_gone;

  // The store's document, or empty settings, clips, board and notes when there is none.
  Json state();
  // Library items in scan order, and one by clip id.
  const std::vector<const Item*>& items();
  const Item* item(std::string_view clip_id);
  // Clip ids hidden from assistants; computed once.
  const std::unordered_set<std::string>& hidden();
  // The short analysis of an item (empty without an analysis).
  Json short_of(const Item& item) const;
  // The service folder.
  std::filesystem::path work() const;

 private:
  std::optional<std::vector<const Item*>> items_;
  std::shared_ptr<const std::unordered_set<std::string>> hidden_;
};

// Python-style truth of a JSON value: null, false, 0, "" and empty containers are false.
bool truthy(const Json& v);
// A string value, or "" for anything else.
std::string text_of(const Json& v);
// The value of `key` in an object, or null.
const Json& get_or_null(const Json& obj, std::string_view key);

double _ts(const Item& item, double tz);
Days _days(Ctx& ctx, const Json& doc);
std::string _day_title(int n, std::string_view date, bool en);
std::string _day_en(const Days& days, std::string_view date);
std::string _status(const Json& doc, std::string_view clip_id);
const Json* _seg(const Json& doc, std::string_view clip_id, const Json& seg_id);
double _photo_dur(const Json& doc, std::string_view clip_id);
std::pair<double, double> _range(Ctx& ctx, const Json& doc, const Json& card);
Json _tr_default(const Json& doc);
Json _card(Ctx& ctx, const Json& doc, const Json& card, size_t index);
Json _norm_texts(const Json& texts);
// A transition as an assistant gives it, in stored form: nothing for null, "" and "default" (the card
// or the film falls back to its default); a cut as {cut, 0, linear}; any other of the seven types with
// `dur` (0.8 when missing or 0) clamped to 0.1 … 5 s and `ease` ("inOutCubic" when missing). Anything
// else is ToolError with the list of types.
std::optional<Json> _norm_tr(const Json& tr);
bool _board_busy(const Json& doc, const Ctx& ctx);
std::string board_sig(const Json& doc);
Json board_to_cut(Ctx& ctx, const Json& doc);
std::string board_change_summary(Ctx& ctx, const Json& base, const Json& now);
Json _cut_item(Ctx& ctx, const Json& doc, const Json& item);
void _propose(Ctx& ctx, const Json& items, std::string_view title, std::string_view note);
// "proposed", "applied", "other", or nothing when the context has no changed draft.
std::optional<std::string> finish_draft(Ctx& ctx, std::optional<std::string> title = std::nullopt);

// The clip's record in `doc`, created when missing, with every missing default added (status null, note
// "", tags [], segs [], audio "", place "").
Json& _clip_state(Json& doc, const std::string& clip_id);
// The clip's fragment for [start, end] (start floored at 0, end capped at the clip's length, both to
// 2 decimals): an existing one whose bounds are each within 0.06 s, else a new one appended and the
// fragments re-sorted by `in`. ToolError "the piece is shorter than 0.2 s". Returns a copy of it.
Json _ensure_seg(Json& doc, const Item& clip, double start, double end, const std::string& label, bool exact,
                 std::string_view src = "mcp");

// The target length in minutes from `settings.targetMin`: the number itself, or the first number in its
// text (digits with an optional decimal part after a point or a comma, so "3,5 min" is 3.5). Nothing
// when there is no such number or it is not above 0.
std::optional<double> target_minutes(const Json& doc);

// Whether [start, end] is long enough for a fragment: at least 0.2 s, with the bounds already rounded to
// hundredths (so 12.00–12.20 counts although its difference is 0.19999… in binary).
bool long_enough(double start, double end);

// Lookups shared by the tools.
const Item& _clip_or_fail(Ctx& ctx, std::string_view name);
// The index of a card by its number (#3, 3, "3") or its uid.
size_t _find_card(const Json& doc, const Json& ref);
// 75.25 → "1:15.2".
std::string _fmt_sec(double seconds);
// A fragment view: id, start, end, label, exact.
Json fragment_view(const Json& seg);

}  // namespace montra
