#pragma once
// The project state `state.json` and its only writer in this process, `Store`.
//
// The page, the storyboard tools and a second desk process all change one document. The store numbers
// every version with a revision, refuses a page save based on a revision somebody else has replaced
// (`Conflict`), refuses to write an empty document over a non-empty one (`Guard`), and keeps the
// previous document in state.bak.json plus a rotating set of copies in backups/.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json.h"

namespace montra {

// A fresh id for cards, fragments, notes, on-screen texts and audio tracks: 7 characters drawn from
// a–z and 0–9. Unique only by chance; callers need uniqueness within one list at most. Any thread.
std::string new_uid();

// The document a project starts from: version 1, empty settings, clips, board and notes, boardMode
// "anchors". Pure.
Json default_document();

// Adds the empty `settings`, `clips`, `board` and `notes` a document lacks; present keys are kept as
// they are, whatever they hold. Throws std::invalid_argument when the document is not an object. Pure.
void add_missing_keys(Json& doc);

// The size the guard and the backups measure: cards in `board`, records in `clips` and review notes in
// `notes`; a missing or non-container key counts as 0, and so does a document that is not an object.
// Notes count because a project of notes alone is still somebody's work. Pure.
size_t document_size(const Json& doc);

// Why the tools could not work on this document, in the interface language, or nothing when they can:
// it must be an object whose `clips` (when present and not null) is an object, whose `board` and
// `notes` are lists, and which nests no deeper than a parse of the stored text allows. `parsed` says the
// document was just parsed from text, so its depth is known to be within the limit and is not measured
// again. Pure.
std::optional<std::string> document_problem(const Json& doc, bool parsed = false);

// Copies `path` (the document before a write) into `work/backups`. A copy made for a reason (`why`: a
// lower-case word such as "offer", "assistant", "restore" or "shrink") is a restore point, always made,
// named "state-YYYYmmdd-HHMMSS-<why>.json"; otherwise a timed copy "state-YYYYmmdd-HHMMSS.json" (local
// time) is made when the newest copy is at least `every` seconds old. The newest `keep` copies of each
// sort are kept. Other files in the folder are left alone. Every file-system error ends the rotation
// silently: a backup must never stop a save. Any thread; callers serialise it per folder (the store
// holds its lock).
void backup_state(const std::filesystem::path& work, const std::filesystem::path& path, std::string_view why = {},
                  size_t keep = 60, double every = 600);

// A copy of the document the user can go back to, as the History list shows it.
struct RestorePoint {
  std::string id;       // the file's name in backups/
  double at = 0;        // when the copy was made, seconds since the epoch
  std::string why;      // "offer", "assistant", "restore", "shrink", or "timed"
  size_t cards = 0;     // cards on its storyboard
  size_t clips = 0;     // clip records
};

// The copies in `work/backups`, newest first. A copy that does not parse is left out. Any thread.
std::vector<RestorePoint> restore_points(const std::filesystem::path& work);

// The text of the copy named `id`, or nothing when `id` is not the name of a copy there (a name with a
// path in it never is). Any thread.
std::optional<std::string> read_restore_point(const std::filesystem::path& work, std::string_view id);

// Who changed the document last and when; what the revision route reports to the page.
struct RevInfo {
  // Revisions are never reused by a later server process: each store starts from the wall clock in
  // microseconds, above any revision an earlier process can have reached (every save takes far longer
  // than a microsecond), so a base a page kept across a restart is never mistaken for the current one.
  // Still below 2^53, so the page reads it as an exact number.
  long rev = 1;
  std::string source;  // "ui:{client}", "mcp" or "external"
  std::string what;    // short description in the interface language
  double at = 0;       // seconds since the epoch
};

namespace store_detail {
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
}  // namespace store_detail

class Store {
 public:
  // The refusals of `write`.
  class Error : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };
  // The writer's base revision was replaced by somebody else.
  // It carries the revision that replaced it, read under the same lock, so the writer can reload to it.
  class Conflict : public Error {
   public:
    explicit Conflict(long current);
    long current() const { return current_; }
    // The page's message in the interface language.
    static std::string text();

   private:
    long current_;
  };
  // An empty document would replace one of 5 or more cards, clip records and notes without the reset
  // flag.
  class Guard : public Error {
   public:
    Guard();
    // The page's message in the interface language.
    static std::string text();
  };
  // The document is not one the tools can work on (see document_problem); the message says why, in
  // the interface language.
  class Invalid : public Error {
   public:
    using Error::Error;
  };

  struct WriteOptions {
    std::string what{};                     // description of the change, "" when none
    std::optional<long> base{};             // revision the writer's copy was based on (the page's saves)
    bool reset = false;                     // allow an empty document over a non-empty one
    std::optional<std::string_view> raw{};  // exact text to store instead of the compact serialisation;
                                            // it must be the text `doc` was parsed from
    std::string point{};                    // keep the replaced document as a restore point of this
                                            // reason (see backup_state), "" for the usual rules
  };

  // The file's bytes and the revision they belong to, taken together under the lock.
  struct Loaded {
    std::optional<std::string> text;  // nothing when state.json does not exist
    long rev = 1;
  };

  // Opens the store of a service folder; remembers the current file's stamp at once so that only later
  // changes by other processes count as external. Called once by the project-opening thread.
  explicit Store(std::filesystem::path work);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The service folder and its state.json; fixed at construction, so any thread.
  const std::filesystem::path& work() const { return work_; }
  const std::filesystem::path& path() const { return path_; }

  // The parsed document, or nothing when state.json does not exist. Throws JsonError when the file does
  // not parse and std::runtime_error when it exists but cannot be read. Any thread; takes the lock.
  std::optional<Json> read();

  // The exact bytes of state.json with the current revision; throws JsonError when the bytes do not
  // parse (nothing of them is returned then). What the page's load sends. Any thread; takes the lock.
  Loaded load();

  // Writes a whole document and returns the new revision. Throws Conflict, Guard or Invalid (nothing written,
  // revision unchanged except for an external change noticed on the way), or std::system_error /
  // std::runtime_error when state.json cannot be written or exists but cannot be read (revision
  // unchanged). A state.json that does not parse is simply replaced. Any thread; takes the lock.
  long write(const Json& doc, std::string_view source, const WriteOptions& options);
  long write(const Json& doc, std::string_view source) { return write(doc, source, WriteOptions{}); }

  // The read-change-write step of every tool: `fn(Json&)` changes the current document (the default
  // document when there is no file) in place and the result is written with source "mcp" and no base,
  // so a tool never meets a Conflict; the Guard still applies. A state.json that does not parse raises
  // JsonError before `fn` runs. When `fn` throws, nothing is written and the exception reaches the caller.
  // When `fn` returns a std::optional and it is empty, the change decided on the way to leave the
  // document as it is: nothing is written. Returns what `fn` returns. Any thread; holds the lock across
  // `fn`, which works on the document it is given: calling the store again from inside `fn` throws
  // std::logic_error instead of deadlocking, and `fn` must not wait for another thread that uses the store.
  template <class Fn>
  auto mutate(Fn&& fn, std::string_view what = "") {
    Held held(*this);
    Json doc = document_for_change();
    if constexpr (std::is_void_v<std::invoke_result_t<Fn&, Json&>>) {
      fn(doc);
      write_locked(doc, "mcp", WriteOptions{.what = std::string(what)});
    } else {
      auto result = fn(doc);
      if constexpr (store_detail::is_optional<decltype(result)>) {
        if (!result) return result;
      }
      write_locked(doc, "mcp", WriteOptions{.what = std::string(what)});
      return result;
    }
  }

  // True when another process replaced, changed, created or removed state.json since this store last
  // saw it; the revision then rises by 1 with source "external". Any thread; takes the lock, or uses it
  // when called from inside a change on the thread that holds it (the one call allowed there: a change
  // that waits for another process's write notices it before it lets go).
  bool check_external();

  // The current revision, and the revision with who made it, what and when. Any thread, also from inside
  // a change (`mutate`'s `fn`): they take only the revision's own lock.
  long rev();
  RevInfo rev_info();

 private:
  // The lock, held by one thread at a time. Re-entry from the thread that holds it is a bug in the
  // caller (a change that calls the store from inside itself) and throws rather than deadlocking.
  class Held {
   public:
    explicit Held(Store& s);
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    Store& s_;
  };
  std::optional<Json> read_locked();
  long write_locked(const Json& doc, std::string_view source, const WriteOptions& options);
  bool check_external_locked();

  // What identifies one version of the file: its modification time in nanoseconds, plus the inode and
  // size, because the kernel stamps times from a coarse clock and two quick replacements by another
  // process can carry the same time.
  struct Stamp {
    int64_t mtime_ns = 0;
    uint64_t ino = 0;
    int64_t size = 0;
    bool operator==(const Stamp&) const = default;
  };
  std::optional<Stamp> stamp_now() const;
  Json document_for_change();
  void keep_previous(const std::optional<std::string>& text);
  void changed(std::string_view source, std::string what);

  std::filesystem::path work_;
  std::filesystem::path path_;
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};  // the thread in a Held, for the re-entry check
  // The revision is changed only by the thread in a Held, and then under `info_mutex_` as well, so the
  // holder reads it freely and everybody else reads it under `info_mutex_` alone.
  std::mutex info_mutex_;
  RevInfo info_;
  // The revision the current run of consecutive changes by `info_.source` started from: a writer's
  // stale base is only let through when every revision after it is its own.
  long run_base_ = 1;
  std::optional<Stamp> mt_;
  // Size of the document this store wrote last; forgotten when another process changes the file.
  std::optional<size_t> written_size_;
};

}  // namespace montra
