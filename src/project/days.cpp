/*
 * Turns each clip's shooting time into a local calendar day and numbers the days for use in
 * titles. shooting_days takes wall-clock seconds from shot_time, splits them into date and time,
 * and collects the distinct dates. Only then does it number them, by calendar distance from the
 * trip's start or by position in the sorted list. Local times are handled as if they were UTC, so
 * the machine's own time zone never shifts a day. The title functions treat a positive number as a
 * day and anything else as outside the main days.
 */
#include "project/days.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <set>

#include "core/text.h"
#include "library/library.h"
#include "project/context.h"

namespace montra {

namespace {

// Days since 1970-01-01 of a "YYYY-MM-DD" date.
std::optional<long> day_number(std::string_view date) {
  int y = 0, m = 0, d = 0;
  char tail = 0;
  std::string s(date);
  // The extra %c catches trailing text: "2024-05-01" converts three fields, "2024-05-01x" four,
  // and only three is accepted.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3) return std::nullopt;
  if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  // timegm reads the fields as UTC, so no daylight-saving change can make a day shorter or longer
  // than 86400 seconds.
  time_t t = timegm(&tm);
  return static_cast<long>(std::floor(static_cast<double>(t) / 86400.0));
}

}  // namespace

// ---- Days ----

double shot_time(const Item& it, double tz) {
  // A UTC time is moved by tz hours, while a local time is already wall-clock and ignores tz.
  if (it.t_utc) return *it.t_utc + tz * 3600;
  if (it.t_local) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (std::sscanf(it.t_local->c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) == 6 &&
        mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h < 24 && mi < 60 && s < 62) {
      std::tm tm{};
      tm.tm_year = y - 1900;
      tm.tm_mon = mo - 1;
      tm.tm_mday = d;
      tm.tm_hour = h;
      tm.tm_min = mi;
      tm.tm_sec = s;
      return static_cast<double>(timegm(&tm));
    }
  }
  // A clip with no usable time lands on 1970-01-01 instead of being dropped, so it still gets a
  // day.
  return 0;
}

namespace {
// The UTC calendar day of a count of days since 1970-01-01 (days_from_civil inverted, valid for any
// proleptic Gregorian date).
void civil_from_days(long z, int& y, unsigned& m, unsigned& d) {
  // The shift counts from 0000-03-01, which puts the leap day at the end of a year. Day 0 becomes
  // 719468: era 4, year 369 of the era, day 306 of the March-based year, which gives 1 January,
  // and the last line adds one to the year for January and February, making 1970.
  z += 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(static_cast<long>(yoe) + era * 400 + (m <= 2));
}
// Fills from the right with leading zeros; digits that don't fit the width are dropped.
void put_digits(char* at, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i, value /= 10) at[i] = static_cast<char>('0' + value % 10);
}
}  // namespace

Days shooting_days(Ctx& ctx, const Json& doc) {
  const Json& settings = object_or_empty(get_or_null(doc, "settings"));
  double tz = loose_number(get_or_null(settings, "tz")).value_or(0);
  Days days;
  days.by_clip.reserve(ctx.items().size());
  std::set<std::string> dates;
  for (const Item* it : ctx.items()) {
    auto t = static_cast<long>(std::floor(shot_time(*it, tz)));
    // Rounds down for times before 1970 too, so secs stays within 0 to 86399: t = -1 gives day -1
    // and 86399 seconds, which is 23:59.
    long day = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
    long secs = t - day * 86400;
    int y = 0;
    unsigned m = 0, d = 0;
    civil_from_days(day, y, m, d);
    char date[10] = {'0', '0', '0', '0', '-', '0', '0', '-', '0', '0'};
    if (y >= 0 && y <= 9999) put_digits(date, static_cast<unsigned>(y), 4);
    put_digits(date + 5, m, 2);
    put_digits(date + 8, d, 2);
    char hm[5] = {'0', '0', ':', '0', '0'};
    put_digits(hm, static_cast<unsigned>(secs / 3600), 2);
    put_digits(hm + 3, static_cast<unsigned>(secs % 3600 / 60), 2);
    ShotDay& sd = days.by_clip[it->id];
    sd.date.assign(date, sizeof date);
    sd.time.assign(hm, sizeof hm);
    // Skips the set lookup when the clip shares the latest date so far; the set itself removes the
    // other repeats.
    if (dates.empty() || *dates.rbegin() != sd.date) dates.insert(sd.date);
  }
  // "YYYY-MM-DD" strings sort in calendar order, which the numbering by position below relies on.
  days.dates.assign(dates.begin(), dates.end());

  const Json& trip = object_or_empty(get_or_null(settings, "trip"));
  // With a valid trip start, days without footage still count. For a trip from 2024-05-01 to
  // 2024-05-03, 04-30 gets 0, 05-01 gets 1, 05-03 gets 3 and 05-04 gets -1.
  std::optional<long> start = day_number(text_of(get_or_null(trip, "start")));
  auto& number = days.number;
  if (start) {
    std::optional<long> end = day_number(text_of(get_or_null(trip, "end")));
    for (const std::string& date : days.dates) {
      long d = day_number(date).value_or(0);
      if (d < *start)
        number[date] = 0;
      else if (end && d > *end)
        number[date] = -1;
      else
        number[date] = static_cast<int>(d - *start + 1);
    }
    days.first = 1;
  } else {
    // Without a trip start only dates with clips count, so 05-01 and 05-04 become consecutive
    // days, starting from dayStart or 1.
    days.first = static_cast<int>(loose_number(get_or_null(settings, "dayStart")).value_or(1));
    for (size_t i = 0; i < days.dates.size(); ++i) number[days.dates[i]] = static_cast<int>(i) + days.first;
  }
  // A second pass, because a day's number is known only once every clip's date has been collected.
  for (auto& [id, day] : days.by_clip) day.n = number[day.date];
  return days;
}

std::string day_title(int n, std::string_view date, bool en) {
  if (n > 0) return (en ? "Day " : "День ") + std::to_string(n);
  // Days outside the trip are told apart by their date as day and month: "2024-05-04" becomes
  // "04.05".
  if (date.size() >= 10) return std::string(date.substr(8, 2)) + "." + std::string(date.substr(5, 2));
  return en ? "Outside main days" : "Вне основных дней";
}

std::string day_title_en(const Days& days, std::string_view date) {
  auto it = days.number.find(std::string(date));
  if (it != days.number.end() && it->second > 0) return "Day " + std::to_string(it->second);
  return "outside the main shooting days";
}

bool names_in_english(const Json& settings) {
  if (const auto l = scoped_lang()) return *l == "en";
  // Only the exact values "en" and "ru" decide here; anything else falls through to the
  // process-wide language.
  const Json& ui = get_or_null(settings, "uiLang");
  if (ui == "en" || ui == "ru") return ui == "en";
  return !lang_is_ru();
}

}  // namespace montra
