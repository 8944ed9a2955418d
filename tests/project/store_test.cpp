/*
 * Checks a project store against real files in temporary folders: which writes may replace
 * state.json, when older versions are copied aside, how changes by other processes are noticed,
 * and what survives failing or simultaneous writers. Some rules are tables of cases run through
 * one parameterised test, the rest are single tests. Documents mostly come from doc_of, whose mark
 * tells which version a file holds. Revisions start from the clock, so tests with exact numbers
 * take r0 = rev() - 1 before the first write: a fresh store is r0 + 1, and each accepted write or
 * noticed outside change adds one.
 */
#include "project/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "core/json.h"
#include "core/text.h"
#include "fixtures/temp_dir.h"

namespace montra {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A document with the given number of storyboard cards and clip records, marked so that the version
// on disk can be told apart.
Json doc_of(int cards, int clips, const std::string& mark = "") {
  Json doc = default_document();
  for (int i = 0; i < cards; ++i)
    doc["board"].push_back({{"uid", "c" + std::to_string(i)}, {"type", "chapter"}});
  for (int i = 0; i < clips; ++i)
    doc["clips"]["day1/clip" + std::to_string(i) + ".mp4"] = {{"status", "must"}};
  // Set last and on purpose outside the cards and clips, so two documents of equal size still
  // differ on disk.
  doc["mark"] = mark;
  return doc;
}

// The optional lets a before-and-after comparison cover a file that does not exist yet: nothing
// before must still be nothing after.
std::optional<std::string> bytes(const fs::path& p) { return read_file(p); }

// A readable test name from a case's description.
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  // GoogleTest accepts only letters, digits and underscores here and needs unique names within a
  // suite, so two descriptions that differ only in punctuation would collide. "the first copy is
  // made at once" becomes the_first_copy_is_made_at_once. The cast below matters because
  // std::isalnum is undefined for negative char values.
  std::string out;
  for (const char* c = info.param.name; *c; ++c)
    out += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return out;
}

// Names carry their date and time, so sorting them as text puts the dated copies in order of age
// and back() is the newest, as long as no other files are in the folder.
std::vector<std::string> backup_names(const fs::path& work) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code, a missing folder gives an empty iteration instead of an exception, so "no
  // copies yet" comes out as an empty list.
  for (const auto& e : fs::directory_iterator(work / "backups", ec))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Lets a test make a copy look minutes old without waiting. Call it after the file is written,
// since writing sets the time again.
void set_age(const fs::path& p, std::chrono::seconds age) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

// ---------------------------------------------------------------------------------------------------
// Conflict and guard: each scenario is a sequence of writers' actions with the outcome and revision
// expected after each one.

enum class Op { Save, Tool, External };
enum class Outcome { Written, Conflict, Guard };

// One action and what must hold right after it. The numbers in base and rev_after are the table's
// own, where 1 is a store just opened; the test adds r0 to both.
struct Step {
  Op op;
  std::string source;  // Save only
  // Nothing means the writer does not say what its document was based on, which is different from
  // a base of 0.
  std::optional<long> base;
  int cards = 0, clips = 0;
  bool reset = false;
  Outcome expect = Outcome::Written;
  long rev_after = 0;
};

// The parameters are not in the order of the fields: reset comes last here so that it can be left
// out, but stands before expect in Step. The braces below follow the fields, so a field added in
// the middle of Step must be added there too.
Step save(std::string source, std::optional<long> base, int cards, int clips, Outcome expect, long rev_after,
          bool reset = false) {
  return {Op::Save, std::move(source), base, cards, clips, reset, expect, rev_after};
}
Step tool(int cards, int clips, Outcome expect, long rev_after) {
  return {Op::Tool, "", std::nullopt, cards, clips, false, expect, rev_after};
}
// Another process replaces state.json; the store has not looked yet, so the revision is unchanged.
Step external(long rev_after) {
  // Four cards and four clip records make the outside document large enough for the guard, which
  // one scenario relies on when it saves an empty document over it. Written here just means that
  // no exception is expected.
  return {Op::External, "", std::nullopt, 4, 4, false, Outcome::Written, rev_after};
}

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

const auto W = Outcome::Written;
const auto C = Outcome::Conflict;
const auto G = Outcome::Guard;
const std::nullopt_t NO_BASE = std::nullopt;

// Some numbers traced. In "never refused for a conflict" the revision is 2 after external(2) and 4
// after the next save: the save first counts the outside change as 3, then itself as 4. A refused
// save counts an outside change too, hence C, 3 after external(2). The guard's edge lies between 3
// cards with 1 clip record (4 items, may be emptied) and 3 with 2 (5 items, refused). A stale base
// passes while every revision since it came from the same source; one tool change in between ends
// that.
const Scenario SCENARIOS[] = {
    {"saves on the current revision are written", {save("ui:a", 1, 3, 0, W, 2), save("ui:a", 2, 3, 0, W, 3)}},
    {"a save based on a revision a tool replaced is refused",
     {save("ui:a", 1, 3, 0, W, 2), tool(4, 0, W, 3), save("ui:a", 2, 3, 0, C, 3)}},
    {"a save stale only by the same page's previous save is written",
     {save("ui:a", 1, 3, 0, W, 2), save("ui:a", 1, 4, 0, W, 3), save("ui:a", 1, 5, 0, W, 4)}},
    {"another window's stale save is refused", {save("ui:a", 1, 3, 0, W, 2), save("ui:b", 1, 3, 0, C, 2)}},
    {"a save sent before a reload and delivered after the reloaded copy's save is refused",
     {save("ui:a", 1, 3, 0, W, 2), tool(4, 0, W, 3), save("ui:a", 3, 5, 0, W, 4),
      save("ui:a", 2, 3, 0, C, 4)}},
    {"a save without a base is never refused for a conflict",
     {save("ui:a", 1, 3, 0, W, 2), external(2), save("ui:b", NO_BASE, 3, 0, W, 4), tool(1, 1, W, 5),
      save("ui:a", NO_BASE, 2, 0, W, 6)}},
    {"an external change refuses a save with a base and is counted once",
     {save("ui:a", 1, 3, 0, W, 2), external(2), save("ui:a", 2, 3, 0, C, 3), save("ui:a", 3, 3, 0, W, 4)}},
    {"a base from an earlier server process is refused",
     {save("ui:a", 9, 3, 0, C, 1), save("ui:a", 0, 3, 0, C, 1), save("ui:a", -100, 3, 0, C, 1)}},
    {"empty over 3 cards and 2 clip records is refused",
     {save("ui:a", NO_BASE, 3, 2, W, 2), save("ui:a", NO_BASE, 0, 0, G, 2)}},
    {"empty over 3 cards and 1 clip record is written",
     {save("ui:a", NO_BASE, 3, 1, W, 2), save("ui:a", NO_BASE, 0, 0, W, 3)}},
    {"reset writes an empty document over a full one",
     {save("ui:a", NO_BASE, 3, 2, W, 2), save("ui:a", NO_BASE, 0, 0, W, 3, true)}},
    {"a document with one clip record over a full one is written",
     {save("ui:a", NO_BASE, 20, 2, W, 2), save("ui:a", NO_BASE, 0, 1, W, 3)}},
    {"empty over a full document another process wrote is refused",
     {save("ui:a", NO_BASE, 0, 0, W, 2), external(2), save("ui:a", NO_BASE, 0, 0, G, 3)}},
    {"a tool that would erase the project is refused", {save("ui:a", NO_BASE, 0, 5, W, 2), tool(0, 0, G, 2)}},
    {"an empty first save is written", {save("ui:a", 1, 0, 0, W, 2)}},
    {"the conflict is decided before the guard",
     {save("ui:a", 1, 3, 2, W, 2), tool(3, 2, W, 3), save("ui:a", 2, 0, 0, C, 3)}},
};

// GoogleTest finds this by argument lookup and prints the description for a failing case; without
// it the parameter would be shown as raw bytes.
void PrintTo(const Scenario& c, std::ostream* os) { *os << c.name; }

class StoreScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(StoreScenario, OutcomesAndRevisions) {
  TempDir dir;
  Store store(dir.path());
  // The table counts revisions from 1; a store starts from the clock.
  const long r0 = store.rev() - 1;
  const fs::path bak = dir / "state.bak.json";
  int n = 0;
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE("step " + std::to_string(++n));
    const std::string mark = "step" + std::to_string(n);
    const Json doc = doc_of(step.cards, step.clips, mark);
    // Both files are captured before the action, because a refusal has to leave the backup as
    // untouched as the state itself.
    const auto before = bytes(store.path());
    const auto bak_before = bytes(bak);
    Outcome got = Outcome::Written;
    try {
      switch (step.op) {
        case Op::Save:
          // Only a base that is given is shifted: 2 in the table becomes r0 + 2, while a missing
          // one must stay missing and not turn into r0.
          store.write(doc, step.source,
                      {.base = step.base ? std::optional<long>(r0 + *step.base) : std::nullopt, .reset = step.reset});
          break;
        case Op::Tool:
          // The change replaces just these three keys, so the tool goes through the same guard as
          // a page: tool(0, 0) over five clip records empties both containers and is refused.
          store.mutate(
              [&](Json& d) {
                d["board"] = doc["board"];
                d["clips"] = doc["clips"];
                d["mark"] = mark;
              },
              "tool change");
          break;
        case Op::External:
          // Goes round the store, so neither the backup nor the revision moves until the store
          // next looks at the file.
          atomic_write(store.path(), dump_compact(doc));
          break;
      }
    } catch (const Store::Conflict& e) {
      got = Outcome::Conflict;
      // The refusal names the revision the writer must reload to.
      EXPECT_EQ(e.current(), store.rev());
    } catch (const Store::Guard&) {
      got = Outcome::Guard;
    }
    EXPECT_EQ(got, step.expect);
    if (got == Outcome::Written) {
      EXPECT_EQ(read_json_file(store.path())["mark"], mark);
    } else {
      EXPECT_EQ(bytes(store.path()), before) << "a refused write changed state.json";
      EXPECT_EQ(bytes(bak), bak_before) << "a refused write changed state.bak.json";
    }
    // Checked after refusals and outside changes as well. Asking for the revision does not itself
    // look at the disk, otherwise the External steps would already show the higher number.
    EXPECT_EQ(store.rev(), r0 + step.rev_after);
    // An outside change is left out because the store has not noticed it yet and still reports the
    // previous writer.
    if (got == Outcome::Written && step.op != Op::External) {
      EXPECT_EQ(store.rev_info().source, step.op == Op::Tool ? "mcp" : step.source);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, StoreScenario, ::testing::ValuesIn(SCENARIOS), case_name<Scenario>);

// ---------------------------------------------------------------------------------------------------
// Backups

struct BackupCase {
  const char* name;
  std::optional<int> last_copy_age_s;  // age of the newest copy already there; nothing = no copy yet
  int old_cards, new_cards;
  bool copy_made;
};

// The 600 second case sits on the limit itself: the time that passes between setting the age and
// writing can only make the copy older, so the case does not depend on speed. The 60 second cases
// stay well inside it. Removing cards overrides the waiting time, adding them does not.
const BackupCase BACKUP_CASES[] = {
    {"a write that removes cards copies even a minute after the last copy", 60, 10, 1, true},
    {"a write that keeps the size within ten minutes makes no copy", 60, 5, 5, false},
    {"a write that keeps the size after ten minutes makes a copy", 600, 5, 5, true},
    {"a write that adds cards within ten minutes makes no copy", 60, 5, 6, false},
    {"the first copy is made at once", std::nullopt, 5, 5, true},
};

void PrintTo(const BackupCase& c, std::ostream* os) { *os << c.name; }

class StoreBackup : public ::testing::TestWithParam<BackupCase> {};

TEST_P(StoreBackup, CopyBeforeWrite) {
  const auto& c = GetParam();
  TempDir dir;
  Store store(dir.path());
  // There is no state.json before this write, so it has nothing to copy; what the test measures is
  // the second write.
  store.write(doc_of(c.old_cards, 0, "old"), "ui:a");
  const std::string old_text = *bytes(store.path());
  if (c.last_copy_age_s) {
    // The name is dated 2000 so that it sorts before the copy the store may make, which keeps
    // names.back() the new one. Its age comes from the file time set on the next line: going by
    // the name, the copy would be decades old and the 60 second cases would make a new one.
    test::write_text(dir / "backups/state-20000101-000000.json", "{}");
    set_age(dir / "backups/state-20000101-000000.json", std::chrono::seconds(*c.last_copy_age_s));
  }
  const size_t copies_before = backup_names(dir.path()).size();
  store.write(doc_of(c.new_cards, 0, "new"), "ui:a");

  auto names = backup_names(dir.path());
  EXPECT_EQ(names.size(), copies_before + (c.copy_made ? 1 : 0));
  if (c.copy_made) {
    EXPECT_EQ(bytes(dir / "backups" / names.back()), old_text);
  }
  // The single previous version is kept on every one of these writes, whether or not a dated copy
  // was made.
  EXPECT_EQ(bytes(dir / "state.bak.json"), old_text);
}

INSTANTIATE_TEST_SUITE_P(Table, StoreBackup, ::testing::ValuesIn(BACKUP_CASES), case_name<BackupCase>);

// Sixty copies plus the new one make 61, so exactly one has to go, and by name that is the one
// ending in 000000. The loop gives them the seconds 00 to 59, which keeps every name a valid time.
TEST(StoreBackupRotation, KeepsTheNewestSixtyAndLeavesOtherFilesAlone) {
  TempDir dir;
  test::write_text(dir / "state.json", R"({"board":[]})");
  std::vector<std::string> old;
  for (int i = 0; i < 60; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "state-20200101-0000%02d.json", i);
    old.push_back(name);
    test::write_text(dir / "backups" / name, "{}");
  }
  // Each name misses the copies' pattern in one way: wrong extension, wrong beginning, no hyphen
  // after "state", and the right words but not at the start. A looser match would count or delete
  // them.
  const std::vector<std::string> others = {"state-notes.txt", "other.json", "state.json", "mystate-1.json"};
  for (const auto& o : others) test::write_text(dir / "backups" / o, "x");

  backup_state(dir.path(), dir / "state.json", {}, 60, 0);

  auto names = backup_names(dir.path());
  for (const auto& o : others) EXPECT_TRUE(std::count(names.begin(), names.end(), o)) << o;
  EXPECT_FALSE(std::count(names.begin(), names.end(), old.front())) << "the oldest copy is kept";
  // Starts at 1 because old[0] is the copy that was pushed out.
  for (size_t i = 1; i < old.size(); ++i)
    EXPECT_TRUE(std::count(names.begin(), names.end(), old[i])) << old[i];
  std::vector<std::string> copies;
  for (const auto& n : names)
    if (starts_with(n, "state-") && ends_with(n, ".json")) copies.push_back(n);
  EXPECT_EQ(copies.size(), 60u);
  EXPECT_EQ(bytes(dir / "backups" / copies.back()), R"({"board":[]})");
}

// Restore points: the document before each change the user may want to take back, listed for the
// History and read back by name.
TEST(StoreRestorePoints, KeptBeforeOffersToolRunsAndShrinksAndListedNewestFirst) {
  TempDir dir;
  Store store(dir.path());
  // A multiset, so that a second point of the same kind shows up as a failure instead of merging
  // with the first.
  auto whys = [&] {
    std::multiset<std::string> out;
    for (const auto& p : restore_points(dir.path())) out.insert(p.why);
    return out;
  };
  store.write(doc_of(3, 2, "first"), "ui:a");
  // The first copy of a project is a timed one.
  store.write(doc_of(4, 2, "page"), "ui:a");
  ASSERT_EQ(whys(), std::multiset<std::string>{"timed"});
  // The first change of a tool run keeps what the page had; the rest of the run adds nothing.
  store.mutate([](Json& d) { d["mark"] = "tool 1"; });
  // Follows another tool change with no page save between, so it belongs to the same run and must
  // not keep "tool 1" as a point of its own.
  store.mutate([](Json& d) { d["mark"] = "tool 2"; });
  EXPECT_EQ(whys(), (std::multiset<std::string>{"assistant", "timed"}));
  // The point option asks for a copy whatever the size does: this save grows the board from 4 to 5
  // cards. The next one drops from 5 to 1 and gets its copy for shrinking, without asking.
  store.write(doc_of(5, 2, "accepted"), "ui:a", {.point = "offer"});
  store.write(doc_of(1, 2, "smaller"), "ui:a");
  auto points = restore_points(dir.path());
  ASSERT_EQ(points.size(), 4u);
  // Restore points carry their milliseconds; the timed copy has whole seconds only, so it may sort
  // anywhere within its second.
  std::vector<std::string> kept;
  for (const auto& p : points)
    if (p.why != "timed") kept.push_back(p.why);
  EXPECT_EQ(kept, (std::vector<std::string>{"shrink", "offer", "assistant"}));
  // Each point must hold the document as it was before the change that caused it. The tools did
  // not touch the board, so the card counts are 3 for timed, 4 for assistant, 4 for offer and 5
  // for shrink.
  for (const auto& p : points) {
    auto text = read_restore_point(dir.path(), p.id);
    ASSERT_TRUE(text) << p.id;
    const Json doc = parse_json(*text);
    EXPECT_EQ(p.cards, doc["board"].size()) << p.id;
    const std::string mark = doc["mark"];
    const std::map<std::string, std::string> before = {
        {"timed", "first"}, {"assistant", "page"}, {"offer", "tool 2"}, {"shrink", "accepted"}};
    EXPECT_EQ(mark, before.at(p.why)) << p.id;
    EXPECT_GT(p.at, 0);
  }
}

TEST(StoreRestorePoints, OnlyCopiesInTheBackupFolderAreRead) {
  TempDir dir;
  test::write_text(dir / "state.json", R"({"board":[1]})");
  // The one usable copy: date, time, milliseconds and reason in its name, and text that parses.
  // The files around it each break one of the conditions for being listed or read.
  test::write_text(dir / "backups/state-20260101-101010-250-offer.json", R"({"board":[1,2]})");
  test::write_text(dir / "backups/state-20260101-101011.json", "not json");
  test::write_text(dir / "secret.json", "x");
  fs::create_symlink(dir / "secret.json", dir / "backups/state-20260101-101012.json");
  // The ids cover a path out of the folder, a path added after a valid name, a name without a
  // date, capitals in the reason, fourteen digits split 7 and 7 instead of 8 and 6, nothing at
  // all, a link with a well-formed name, a path inside the reason, and a reason without
  // milliseconds. The folder part and the name must therefore be checked as one whole, not by
  // prefix and extension.
  for (const char* id : {"../state.json", "state-20260101-101010-250-offer.json/../../state.json", "state.json",
                         "state-20260101-101010-250-OFFER.json", "state-2026010-1010100.json", "",
                         "state-20260101-101012.json", "state-20260101-101010-250-../x.json",
                         "state-20260101-101010-offer.json"})
    EXPECT_FALSE(read_restore_point(dir.path(), id)) << id;
  EXPECT_EQ(read_restore_point(dir.path(), "state-20260101-101010-250-offer.json"), R"({"board":[1,2]})");
  auto points = restore_points(dir.path());
  ASSERT_EQ(points.size(), 1u) << "a copy that does not parse and a link are not listed";
  EXPECT_EQ(points[0].why, "offer");
  EXPECT_EQ(points[0].cards, 2u);
}

// Both kinds start full with 60 each. The offer makes 61 points, so the oldest point goes, an
// assistant one: points share one limit whatever their reason, and 60 + 60 remain. With a common
// limit for both kinds, frequent tool runs would push out the timed history.
TEST(StoreRestorePoints, PointsAndTimedCopiesRotateApart) {
  TempDir dir;
  test::write_text(dir / "state.json", R"({"board":[]})");
  for (int i = 0; i < 60; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "state-20200101-0000%02d.json", i);
    test::write_text(dir / "backups" / name, "{}");
    std::snprintf(name, sizeof name, "state-20200101-0100%02d-000-assistant.json", i);
    test::write_text(dir / "backups" / name, "{}");
  }
  backup_state(dir.path(), dir / "state.json", "offer");
  auto names = backup_names(dir.path());
  EXPECT_EQ(names.size(), 120u);
  EXPECT_TRUE(std::count(names.begin(), names.end(), "state-20200101-000000.json")) << "timed copies are not pushed out";
  EXPECT_FALSE(std::count(names.begin(), names.end(), "state-20200101-010000-000-assistant.json"));
}

TEST(StoreBackupRotation, AnUnusableBackupFolderDoesNotStopTheSave) {
  TempDir dir;
  Store store(dir.path());
  const long r0 = store.rev() - 1;  // revisions start where the clock is
  store.write(doc_of(9, 0, "one"), "ui:a");
  // Possible because the first write had nothing to copy and so made no folder. Going from 9 cards
  // to 1 then calls for a copy that cannot be made, yet the save must go through and
  // state.bak.json, which lies outside the folder, must still be replaced.
  test::write_text(dir / "backups", "a file where the folder should be");
  EXPECT_EQ(store.write(doc_of(1, 0, "two"), "ui:a"), r0 + 3);
  EXPECT_EQ(read_json_file(store.path())["mark"], "two");
  EXPECT_EQ(read_json_file(dir / "state.bak.json")["mark"], "one");
}

// ---------------------------------------------------------------------------------------------------
// Text kept as given

TEST(StoreWrite, StoresThePagesTextByteForByte) {
  TempDir dir;
  Store store(dir.path());
  const long r0 = store.rev() - 1;  // revisions start where the clock is
  // Parsing and dumping this again would lose the spacing, the escaped exclamation mark, the zero
  // in 1.50 and the CRLF ending, so equality below proves that the given text itself was stored.
  const std::string raw =
      "{ \"board\" : [ ],\n\t\"settings\": {\"title\": \"Перевал\\u0021\"},  \"z\": 1.50 }\r\n";
  store.write(parse_json(raw), "ui:a", {.base = r0 + 1, .raw = raw});
  EXPECT_EQ(bytes(store.path()), raw);
  auto loaded = store.load();
  EXPECT_EQ(loaded.text, raw);
  EXPECT_EQ(loaded.rev, r0 + 2);
}

TEST(StoreWrite, WithoutTextWritesCompactUtf8InTheDocumentsKeyOrder) {
  TempDir dir;
  Store store(dir.path());
  // Starts from an empty object, not default_document, and zeta goes before alpha: a plain write
  // must neither add missing keys, as mutate does, nor sort them.
  Json doc = Json::object();
  doc["zeta"] = "Перевал";
  doc["alpha"] = Json::array({1, 2.5});
  store.write(doc, "ui:a");
  EXPECT_EQ(bytes(store.path()), "{\"zeta\":\"Перевал\",\"alpha\":[1,2.5]}");
}

// ---------------------------------------------------------------------------------------------------
// Changes by other processes

struct ExternalCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture; whatever they need has
  // to come from the path.
  void (*change)(const fs::path& state);
};

const ExternalCase EXTERNAL_CASES[] = {
    {"touched",
     [](const fs::path& p) { fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(1)); }},
    {"rewritten with other content", [](const fs::path& p) { atomic_write(p, R"({"board":[1,2,3]})"); }},
    {"replaced within the same clock tick",
     [](const fs::path& p) {
       // Content and write time both end up as they were, so a check that compares only these
       // would miss the replacement. The time has to be put back after the write, which sets a new
       // one.
       auto t = fs::last_write_time(p);
       atomic_write(p, *read_file(p));
       fs::last_write_time(p, t);
     }},
    {"removed", [](const fs::path& p) { fs::remove(p); }},
};

void PrintTo(const ExternalCase& c, std::ostream* os) { *os << c.name; }

class StoreExternal : public ::testing::TestWithParam<ExternalCase> {};

TEST_P(StoreExternal, RaisesTheRevisionOncePerChange) {
  TempDir dir;
  Store store(dir.path());
  const long r0 = store.rev() - 1;  // revisions start where the clock is
  store.write(doc_of(2, 0), "ui:a", {.what = "saved"});
  // Must come before the outside change: it shows that the store remembers the file it wrote
  // itself, so the later true can only come from the change.
  EXPECT_FALSE(store.check_external()) << "the store's own write counted as external";
  ASSERT_EQ(store.rev(), r0 + 2);

  GetParam().change(store.path());
  EXPECT_TRUE(store.check_external());
  auto info = store.rev_info();
  EXPECT_EQ(info.rev, r0 + 3);
  EXPECT_EQ(info.source, "external");
  EXPECT_EQ(info.what, "changed in another Montra window");
  // The first check took the new state of the file as its reference, so a second look finds
  // nothing, even for the removed file, which is still missing.
  EXPECT_FALSE(store.check_external());
  EXPECT_EQ(store.rev(), r0 + 3);
}

INSTANTIATE_TEST_SUITE_P(Table, StoreExternal, ::testing::ValuesIn(EXTERNAL_CASES), case_name<ExternalCase>);

// What the store finds when it is opened is its starting point and not a change. From an empty
// folder the missing file is the starting point, so the file's appearance counts once: r0 + 1
// becomes r0 + 2.
TEST(StoreExternalStart, AFileAppearingIsAChangeAndAnExistingOneIsNot) {
  TempDir dir;
  test::write_text(dir / "state.json", "{}");
  Store existing(dir.path());
  EXPECT_FALSE(existing.check_external());

  TempDir empty;
  Store store(empty.path());
  const long r0 = store.rev() - 1;  // revisions start where the clock is
  EXPECT_FALSE(store.check_external());
  test::write_text(empty / "state.json", "{}");
  EXPECT_TRUE(store.check_external());
  EXPECT_EQ(store.rev(), r0 + 2);
}

TEST(StoreExternalStart, DescriptionFollowsTheInterfaceLanguage) {
  TempDir dir;
  Store store(dir.path());
  set_lang("ru");
  test::write_text(dir / "state.json", "{}");
  store.check_external();
  // The language is shared by the whole process, so the texts are collected first and English is
  // restored before anything is compared; a later test that expects English texts depends on it.
  // The description is fixed when the change is noticed, which is why check_external runs while
  // "ru" is set.
  const auto what = store.rev_info().what;
  const auto conflict = Store::Conflict::text();
  const auto guard = Store::Guard::text();
  set_lang("en");
  EXPECT_EQ(what, "изменён в другом окне Montra");
  EXPECT_EQ(conflict, "Проект изменён в другом месте");
  EXPECT_EQ(guard, "Защита: пустой проект не записан поверх сохранённого");
  EXPECT_EQ(Store::Conflict::text(), "The project was changed elsewhere");
}

// ---------------------------------------------------------------------------------------------------
// Tools' read-change-write

TEST(StoreMutate, CreatesTheDefaultDocumentWithTheChange) {
  TempDir dir;
  Store store(dir.path());
  const long r0 = store.rev() - 1;  // revisions start where the clock is
  long rev_inside = 0;
  std::string id = store.mutate(
      [&](Json& doc) {
        rev_inside = store.rev();  // the lock is re-entrant
        doc["board"].push_back({{"uid", "k1"}, {"type", "gap"}});
        return std::string("k1");
      },
      "added a card");
  EXPECT_EQ(id, "k1");
  EXPECT_EQ(rev_inside, r0 + 1);
  Json expected = default_document();
  expected["board"].push_back({{"uid", "k1"}, {"type", "gap"}});
  EXPECT_EQ(read_json_file(store.path()), expected);
  auto info = store.rev_info();
  EXPECT_EQ(info.rev, r0 + 2);
  EXPECT_EQ(info.source, "mcp");
  EXPECT_EQ(info.what, "added a card");
  // There was no earlier version, so there is nothing to keep as a backup.
  EXPECT_FALSE(fs::exists(dir / "state.bak.json"));
}

TEST(StoreMutate, AddsMissingKeysAndKeepsTheRest) {
  TempDir dir;
  test::write_text(dir / "state.json", R"({"board":[{"uid":"a"}],"settings":null,"x":1})");
  Store store(dir.path());
  store.mutate([](Json& doc) { doc["x"] = 2; });
  // Missing keys go after the existing ones, x keeps its place, and settings stays null: a key
  // that is present counts as present whatever its value.
  EXPECT_EQ(bytes(store.path()), R"({"board":[{"uid":"a"}],"settings":null,"x":2,"clips":{},"notes":[]})");
}

TEST(StoreMutate, AFailingChangeWritesNothing) {
  TempDir dir;
  Store store(dir.path());
  const long r0 = store.rev() - 1;  // revisions start where the clock is
  // Two writes, so that both state.json and its backup exist and a change to either would show.
  store.write(doc_of(1, 0, "one"), "ui:a");
  store.write(doc_of(2, 0, "two"), "ui:a");
  const auto state = bytes(store.path());
  const auto bak = bytes(dir / "state.bak.json");
  // The document is altered before the exception, so the test fails if the change worked on
  // anything that reaches the disk without a successful return.
  EXPECT_THROW(store.mutate([](Json& doc) {
    doc["board"] = Json::array();
    throw std::runtime_error("no such card");
  }),
               std::runtime_error);
  EXPECT_EQ(bytes(store.path()), state);
  EXPECT_EQ(bytes(dir / "state.bak.json"), bak);
  EXPECT_EQ(store.rev(), r0 + 3);
}

// A change works on the document it is given: reading or writing the store again from inside it would
// see or replace a document the change is about to overwrite. That is refused at once, not deadlocked,
// and nothing is written; the store takes changes afterwards as before.
TEST(StoreMutate, CallingTheStoreFromInsideAChangeIsRefused) {
  TempDir dir;
  Store store(dir.path());
  store.write(doc_of(1, 0, "one"), "ui:a");
  const auto state = bytes(store.path());
  const long rev = store.rev();
  const std::vector<std::function<void()>> inside = {
      [&] { store.read(); },
      [&] { store.load(); },
      [&] { store.write(doc_of(2, 0, "two"), "mcp"); },
      [&] { store.mutate([](Json&) {}); },
  };
  for (size_t i = 0; i < inside.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_THROW(store.mutate([&](Json& doc) {
      // Emptied first, so that a write slipping through on the way out would be visible in the
      // file.
      doc["board"] = Json::array();
      inside[i]();
    }),
                 std::logic_error);
    EXPECT_EQ(bytes(store.path()), state);
    EXPECT_EQ(store.rev(), rev);
  }
  // The revision may be read inside, and the store is free again after.
  EXPECT_EQ(store.mutate([&](Json&) { return store.rev(); }), rev);
  EXPECT_EQ(store.rev(), rev + 1);
}

// A change that decides on the way to leave the document alone (an offer instead of a replacement)
// writes nothing and keeps the revision; the same change going ahead is written.
TEST(StoreMutate, AChangeThatReturnsNothingWritesNothing) {
  TempDir dir;
  Store store(dir.path());
  store.write(doc_of(1, 0, "one"), "ui:a");
  const auto state = bytes(store.path());
  const long rev = store.rev();
  // The refusing pass runs first and must leave the revision at rev, so the second pass ends at
  // rev + 1. Both empty the board, which shows that the returned value decides and not whether the
  // document differs.
  for (bool go_ahead : {false, true}) {
    SCOPED_TRACE(go_ahead);
    std::optional<int> result = store.mutate(
        [&](Json& doc) -> std::optional<int> {
          doc["board"] = Json::array();
          if (!go_ahead) return std::nullopt;
          return 5;
        },
        "maybe");
    EXPECT_EQ(result.has_value(), go_ahead);
    EXPECT_EQ(store.rev(), go_ahead ? rev + 1 : rev);
    if (!go_ahead) {
      EXPECT_EQ(bytes(store.path()), state);
    }
  }
  EXPECT_EQ(read_json_file(store.path())["board"], Json::array());
}

// ---------------------------------------------------------------------------------------------------
// Reading, damaged files and failed writes

TEST(StoreRead, MissingFileIsNothingAndTheLoadSaysSo) {
  // Reading does not make up a default document; only mutate starts from one when the file is
  // missing.
  TempDir dir;
  Store store(dir.path());
  EXPECT_EQ(store.read(), std::nullopt);
  EXPECT_EQ(store.load().text, std::nullopt);
}

TEST(StoreRead, ADamagedFileRaisesButCanBeSavedOver) {
  TempDir dir;
  test::write_text(dir / "state.json", R"({"board":[)");
  Store store(dir.path());
  const long r0 = store.rev() - 1;  // revisions start where the clock is
  EXPECT_THROW(store.read(), JsonError);
  EXPECT_THROW(store.load(), JsonError);
  // A tool must not take a damaged file for a missing one, or it would replace the user's data
  // with a default document plus its change.
  EXPECT_THROW(store.mutate([](Json&) {}), JsonError);
  EXPECT_EQ(bytes(dir / "state.json"), R"({"board":[)");

  // The old content cannot be counted, so the guard does not stand in the way even of a document
  // without cards. The damaged bytes are kept twice, as the previous version and as the first
  // dated copy, so they can still be repaired by hand.
  EXPECT_EQ(store.write(doc_of(0, 0, "fixed"), "ui:a", {.base = r0 + 1}), r0 + 2);
  EXPECT_EQ(store.read()->at("mark"), "fixed");
  EXPECT_EQ(bytes(dir / "state.bak.json"), R"({"board":[)");
  auto names = backup_names(dir.path());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(bytes(dir / "backups" / names[0]), R"({"board":[)");
}

TEST(StoreRead, ALeftoverTemporaryFileIsNeverTakenForTheState) {
  TempDir dir;
  test::write_text(dir / "state.json", R"({"mark":"saved"})");
  test::write_text(dir / "state.json.tmp", R"({"mark":"half-writ)");
  Store store(dir.path());
  EXPECT_EQ(store.read()->at("mark"), "saved");
  EXPECT_EQ(store.load().text, R"({"mark":"saved"})");
  store.mutate([](Json& doc) { doc["mark"] = "next"; });
  EXPECT_EQ(store.read()->at("mark"), "next");
  // The next write reuses the leftover's name and moves it into place, so nothing half written
  // stays behind.
  EXPECT_FALSE(fs::exists(dir / "state.json.tmp"));
}

TEST(StoreWrite, AFailedWriteReachesTheWriterAndKeepsTheRevision) {
  TempDir dir;
  Store store(dir.path());
  const long r0 = store.rev() - 1;  // revisions start where the clock is
  store.write(doc_of(1, 0, "one"), "ui:a");
  fs::create_directories(dir / "state.json.tmp");  // the temporary file cannot be created
  EXPECT_THROW(store.write(doc_of(2, 0, "two"), "ui:a"), std::system_error);
  EXPECT_EQ(store.rev(), r0 + 2);
  EXPECT_EQ(store.read()->at("mark"), "one");
  // The failed attempt must also leave the store's memory of the file alone, or the unchanged
  // state.json would be reported as changed elsewhere.
  EXPECT_FALSE(store.check_external());
}

// ---------------------------------------------------------------------------------------------------
// Ids

TEST(Uid, SevenCharactersFromLettersAndDigitsAllUsed) {
  // 26 letters and 10 digits make 36 characters. 2000 ids give 14000 draws, nearly 400 for each
  // character if they are drawn evenly, so one missing means that it cannot be drawn, not bad
  // luck.
  std::set<char> seen;
  for (int i = 0; i < 2000; ++i) {
    auto id = new_uid();
    ASSERT_EQ(id.size(), 7u);
    for (char c : id) {
      ASSERT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << id;
      seen.insert(c);
    }
  }
  EXPECT_EQ(seen.size(), 36u);
}

// ---------------------------------------------------------------------------------------------------
// Many writers at once. Every change appends its tag to the document's "log"; a writer always sends
// the document it last saved or loaded. When the store lets exactly the right saves through and
// counts every change once, the file's log is the accepted tags in revision order and the revisions
// run without a gap.

TEST(StoreConcurrency, AcceptedWritesAreKeptInOrderAndCountedOnce) {
  TempDir dir;
  Store store(dir.path());
  const long r0 = store.rev() - 1;  // revisions start where the clock is
  Json seed = doc_of(5, 0);
  seed["log"] = Json::array();
  ASSERT_EQ(store.write(seed, "setup"), r0 + 2);

  struct Accepted {
    long rev;
    std::string tag;
    bool external;
  };
  // Guards both accepted and refused, which all writer threads fill.
  std::mutex m;
  std::vector<Accepted> accepted;
  std::set<std::string> refused;
  // Pages and tools report after the store has released its lock, so the list is not in revision
  // order and is sorted before it is checked.
  auto accept = [&](long rev, std::string tag, bool ext = false) {
    std::lock_guard g(m);
    accepted.push_back({rev, std::move(tag), ext});
  };
  auto refuse = [&](std::string tag) {
    std::lock_guard g(m);
    refused.insert(std::move(tag));
  };

  constexpr int PAGES = 3, TOOLS = 2, ROUNDS = 40, EXTERNAL = 15;
  std::atomic<bool> done{false};
  std::atomic<int> poll_hits{0};
  std::vector<std::thread> threads;

  for (int p = 0; p < PAGES; ++p)
    threads.emplace_back([&, p] {
      const std::string source = "ui:p" + std::to_string(p);
      auto loaded = store.load();
      Json doc = parse_json(*loaded.text);
      long base = loaded.rev;
      for (int k = 0; k < ROUNDS; ++k) {
        const std::string tag = "p" + std::to_string(p) + "-" + std::to_string(k);
        doc["log"].push_back(tag);
        std::string raw = dump_indent1(doc);
        Store::WriteOptions o{.base = base};
        // Alternates between the page's own text and the store's compact form, so both ways of
        // writing run against the other threads.
        if (k % 2) o.raw = raw;
        try {
          long r = store.write(doc, source, o);
          accept(r, tag);
          // Every third save keeps the older base, as a save sent before the previous answer arrived.
          if (k % 3 != 0) base = r;
        } catch (const Store::Conflict&) {
          refuse(tag);
          // The reload drops the refused tag from the page's copy, which is why it must not appear
          // in the final log. Going on with the old document would also erase what the others
          // wrote.
          loaded = store.load();
          doc = parse_json(*loaded.text);
          base = loaded.rev;
        }
      }
    });

  for (int t = 0; t < TOOLS; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < ROUNDS; ++k) {
        const std::string tag = "t" + std::to_string(t) + "-" + std::to_string(k);
        try {
          // The store's lock is held from here to the write, and every other change goes through the
          // store, so the write takes the next number.
          const long rev = store.mutate([&](Json& doc) {
            doc["log"].push_back(tag);
            // Fails in 8 of each tool's 40 rounds, after the tag was added, so a change written in
            // spite of its exception would leave a refused tag in the log.
            if (k % 5 == 4) throw std::runtime_error("tool failed");
            return store.rev() + 1;
          });
          accept(rev, tag);
        } catch (const std::runtime_error&) {
          refuse(tag);
        }
      }
    });

  threads.emplace_back([&] {
    for (int k = 0; k < EXTERNAL; ++k) {
      const std::string tag = "x-" + std::to_string(k);
      // The other process writes and this process's next poll notices. Doing it inside a change that
      // writes nothing holds the store's lock, which only makes sure each change is noticed before the
      // next one replaces it.
      store.mutate([&](Json&) -> std::optional<int> {
        Json doc = read_json_file(store.path());
        doc["log"].push_back(tag);
        atomic_write(store.path(), dump_compact(doc));
        EXPECT_TRUE(store.check_external());
        accept(store.rev(), tag, true);
        return std::nullopt;
      });
    }
  });

  // Polls against all writers at once. The outside changes are noticed by the thread that makes
  // them while it holds the lock, so a hit here could only be one of the store's own writes.
  std::thread poller([&] {
    while (!done) {
      if (store.check_external()) ++poll_hits;
      std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();
  // Set after the writers have finished, so the poller runs through the last write too.
  done = true;
  poller.join();

  EXPECT_EQ(poll_hits, 0) << "the store's own writes were taken for external changes";
  std::sort(accepted.begin(), accepted.end(), [](const auto& a, const auto& b) { return a.rev < b.rev; });
  ASSERT_FALSE(accepted.empty());
  // The fresh store is 1 and the seed 2, so the first accepted change is 3. A gap would mean
  // something was counted twice, a repeat that two writers got the same number.
  for (size_t i = 0; i < accepted.size(); ++i) ASSERT_EQ(accepted[i].rev, r0 + static_cast<long>(3 + i));
  EXPECT_EQ(store.rev(), r0 + static_cast<long>(2 + accepted.size()));
  // (3 + 2) * 40 + 15 = 215 attempts, each ending in exactly one of the two lists.
  EXPECT_EQ(accepted.size() + refused.size(), static_cast<size_t>((PAGES + TOOLS) * ROUNDS + EXTERNAL));

  Json expected_log = Json::array();
  for (const auto& a : accepted) expected_log.push_back(a.tag);
  const Json on_disk = read_json_file(store.path());
  EXPECT_EQ(on_disk["log"], expected_log);
  // The backup is made by the store's own writes, so it lags one entry behind the log only if the
  // last change was one of them.
  if (!accepted.back().external) {
    Json before = expected_log;
    before.erase(before.size() - 1);
    EXPECT_EQ(read_json_file(dir / "state.bak.json")["log"], before);
  }
}

TEST(StoreRevisions, ANewStoreNumbersAboveEveryRevisionOfTheLast) {
  // A page keeps its base across a restart of the server; the new server must never reach that number
  // again, or the page's stale save would pass as current.
  TempDir dir;
  long last = 0;
  {
    Store first(dir.path());
    // Writes as fast as it can, because that is when counting one by one could run ahead of the
    // clock the next store starts from.
    for (int i = 0; i < 200; ++i) last = first.write(Json{{"board", Json::array()}, {"n", i}}, "ui:a");
  }
  Store second(dir.path());
  EXPECT_GT(second.rev(), last);
  // The source is the same page, yet it is refused: the new store has no record that the revisions
  // since that base were the page's own.
  EXPECT_THROW(second.write(Json{{"board", Json::array()}}, "ui:a", {.base = last}), Store::Conflict);
  // Still exact as a JavaScript number.
  EXPECT_LT(second.rev(), long{1} << 53);
}

TEST(StoreWrite, DocumentsTheToolsCannotReadAreRefused) {
  TempDir dir;
  Store store(dir.path());
  // Holds a note, so that a bad document getting through would visibly destroy something.
  const Json full{{"board", Json::array()}, {"notes", Json::array({Json{{"text", "keep me"}}})}};
  store.write(full, "ui:a");
  const auto before = read_file(store.path());

  // One array wrapped 600 times, put under settings in the last case, so the limit on nesting has
  // to hold in any part of the document and not just in the known lists.
  Json deep = Json::array();
  for (int i = 0; i < 600; ++i) deep = Json::array({std::move(deep)});
  const std::vector<Json> bad = {Json::array(), Json(42), Json("x"), Json{{"board", Json::object()}},
                                 Json{{"clips", Json::array()}}, Json{{"notes", "text"}},
                                 Json{{"board", 5}}, Json{{"settings", {{"x", deep}}}}};
  for (const Json& doc : bad) {
    SCOPED_TRACE(dump_compact(doc).substr(0, 60));
    const long rev = store.rev();
    EXPECT_THROW(store.write(doc, "ui:a"), Store::Invalid);
    // The same documents through a tool: the check has to come after the change has run, since the
    // change may replace the whole document.
    EXPECT_THROW(store.mutate([&](Json& d) { d = doc; }), Store::Invalid);
    EXPECT_EQ(store.rev(), rev);
    EXPECT_EQ(read_file(store.path()), before);
  }
  // Whatever the store accepts, it reads back.
  Json deepest = Json::array();
  // One array plus JSON_MAX_DEPTH - 3 wrappings is JSON_MAX_DEPTH - 2 levels; the settings object
  // and the document itself add two, which lands exactly on the limit.
  for (size_t i = 1; i < JSON_MAX_DEPTH - 2; ++i) deepest = Json::array({std::move(deepest)});
  store.write(Json{{"settings", {{"x", deepest}}}, {"board", Json::array()}, {"notes", full["notes"]}}, "ui:a");
  EXPECT_NO_THROW(store.read());
}

TEST(StoreWrite, NotesAloneAreGuardedLikeCardsAndClips) {
  TempDir dir;
  Store store(dir.path());
  Json notes = Json::array();
  for (int i = 0; i < 200; ++i) notes.push_back(Json{{"text", std::to_string(i)}});
  store.write(Json{{"notes", notes}}, "ui:a");
  // An object without any keys counts as empty, just like one with empty lists.
  EXPECT_THROW(store.write(Json::object(), "ui:a"), Store::Guard);
  // 200 notes and one card: the size is the sum over the kinds, not the largest of them.
  EXPECT_EQ(document_size(Json{{"notes", notes}, {"board", Json::array({Json::object()})}}), 201u);
  EXPECT_NO_THROW(store.write(Json::object(), "ui:a", {.reset = true}));
}

}  // namespace
}  // namespace montra
