#pragma once
// Shooting days: the clips grouped by the local date they were shot on, numbered from the first; the
// tools and the rough cut title them "Day 2" / "День 2".

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.h"

namespace montra {

class Ctx;
struct Item;

// A shooting day: number, "YYYY-MM-DD", "HH:MM".
struct ShotDay {
  int n = 0;
  std::string date;
  std::string time;
};

struct Days {
  // clip id → day; the keys view the library's own ids, so a Days lives no longer than its call.
  std::unordered_map<std::string_view, ShotDay> by_clip;
  std::vector<std::string> dates;               // distinct dates, sorted
  std::unordered_map<std::string, int> number;  // date → day number
  int first = 1;
};

double shot_time(const Item& item, double tz);
Days shooting_days(Ctx& ctx, const Json& doc);
std::string day_title(int n, std::string_view date, bool en);
std::string day_title_en(const Days& days, std::string_view date);

// Whether names the program writes into the project (chapter titles) are English: the language of the
// request that makes them, else the project's own interface language, else the process-wide one.
bool names_in_english(const Json& settings);

}  // namespace montra
