/*
 * Turns a time into the fixed-width date text of HTTP and keeps the current one cached per thread.
 * The formatter splits the time into a calendar day and a time of day, then moves one pointer
 * through the 29 characters, adding no terminator. Day and month names come from fixed English
 * tables, so the locale plays no part.
 */
#include "http/http_date.h"

#include <chrono>

namespace norvale::hub {
namespace {

constexpr char DAYS[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr char MONTHS[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void put2(char* at, int value) {
  at[0] = static_cast<char>('0' + value / 10);
  at[1] = static_cast<char>('0' + value % 10);
}

}  // namespace

void format_http_date(std::time_t when, char (&out)[29]) {
  using namespace std::chrono;
  const sys_seconds seconds{std::chrono::seconds{when}};
  // floor rounds towards the earlier day, so -1 gives 31 Dec 1969 with 23:59:59 left over, not a
  // negative time.
  const sys_days day = floor<days>(seconds);
  const year_month_day ymd{day};
  const hh_mm_ss<std::chrono::seconds> time{seconds - day};
  const weekday wd{day};
  const int y = static_cast<int>(ymd.year());

  char* p = out;
  for (int i = 0; i < 3; ++i) *p++ = DAYS[wd.c_encoding()][i];
  *p++ = ',';
  *p++ = ' ';
  put2(p, static_cast<int>(static_cast<unsigned>(ymd.day()))); p += 2;
  *p++ = ' ';
  for (int i = 0; i < 3; ++i) *p++ = MONTHS[static_cast<unsigned>(ymd.month()) - 1][i];
  *p++ = ' ';
  // 1994 is written as 19 and 94.
  put2(p, y / 100); p += 2;
  put2(p, y % 100); p += 2;
  *p++ = ' ';
  put2(p, static_cast<int>(time.hours().count())); p += 2;
  *p++ = ':';
  put2(p, static_cast<int>(time.minutes().count())); p += 2;
  *p++ = ':';
  put2(p, static_cast<int>(time.seconds().count())); p += 2;
  *p++ = ' ';
  *p++ = 'G';
  *p++ = 'M';
  *p++ = 'T';
}

std::string_view current_http_date() {
  thread_local std::time_t cached_second = -1;
  thread_local char cached[29];
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now != cached_second) {
    format_http_date(now, cached);
    cached_second = now;
  }
  return {cached, sizeof(cached)};
}

}  // namespace norvale::hub
