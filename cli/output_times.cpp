// SPDX-License-Identifier: MIT
// output_times.cpp: an output's modification time, from its source or from
// the capture time in its EXIF data.
#include "output_times.h"

#include <cstring>

#include "json_report.h"

namespace {

// The text of the string value of 'key' in a one-line JSON object of the
// library's, or false when it has none.  Quotes inside the report's strings
// are escaped, so '"KEY":"' matches a key only.
bool string_field(const std::string &report, const char *key, std::string *value) {
  const std::string pattern = std::string("\"") + key + "\":\"";
  size_t at = report.find(pattern);
  while (at != std::string::npos && at > 0 && report[at - 1] != '{' && report[at - 1] != ',')
    at = report.find(pattern, at + 1);
  if (at == std::string::npos) return false;
  const size_t start = at + pattern.size();
  const size_t end = report.find('"', start);
  if (end == std::string::npos) return false;
  *value = report.substr(start, end - start);
  return true;
}

// 'n' decimal digits at 'p' as a number; false unless all are digits.
bool digits(const char *p, int n, int *out) {
  int v = 0;
  for (int i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    v = v * 10 + (p[i] - '0');
  }
  *out = v;
  return true;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
long long days_from_civil(int y, int m, int d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int days_in_month(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// "+HH:MM" or "-HH:MM" as seconds east of UTC.
bool offset_seconds(const std::string &text, long *seconds) {
  int h = 0, m = 0;
  if (text.size() != 6 || (text[0] != '+' && text[0] != '-') || text[3] != ':' ||
      !digits(&text[1], 2, &h) || !digits(&text[4], 2, &m) || h > 14 || m > 59)
    return false;
  *seconds = (text[0] == '-' ? -1L : 1L) * (h * 3600L + m * 60L);
  return true;
}

}  // namespace

bool parse_time_rule(const char *word, TimeRule *rule) {
  if (strcmp(word, "source") == 0) *rule = TimeRule::source;
  else if (strcmp(word, "capture") == 0) *rule = TimeRule::capture;
  else if (strcmp(word, "now") == 0) *rule = TimeRule::now;
  else return false;
  return true;
}

bool capture_time_of(const std::string &report, timespec *when) {
  std::string date;
  if (!string_field(report, "DateTimeOriginal", &date) || date.size() < 19) return false;
  const char *p = date.c_str();
  int y, mo, d, h, mi, s;
  if (!digits(p, 4, &y) || p[4] != ':' || !digits(p + 5, 2, &mo) || p[7] != ':' ||
      !digits(p + 8, 2, &d) || p[10] != ' ' || !digits(p + 11, 2, &h) || p[13] != ':' ||
      !digits(p + 14, 2, &mi) || p[16] != ':' || !digits(p + 17, 2, &s))
    return false;
  // "0000:00:00 00:00:00" is how a camera says it does not know.
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 ||
      s > 60)
    return false;
  long offset = 0;
  std::string zone;
  if (string_field(report, "OffsetTimeOriginal", &zone) && !offset_seconds(zone, &offset))
    offset = 0;  // "   :  " or another unknown: as if none were stated
  long nanoseconds = 0;
  std::string fraction;
  if (string_field(report, "SubSecTimeOriginal", &fraction)) {
    long scale = 100000000;
    for (size_t i = 0; i < fraction.size() && scale > 0 && fraction[i] >= '0' && fraction[i] <= '9';
         ++i, scale /= 10)
      nanoseconds += (fraction[i] - '0') * scale;
  }
  when->tv_sec = static_cast<time_t>(days_from_civil(y, mo, d) * 86400LL + h * 3600LL +
                                     mi * 60LL + s - offset);
  when->tv_nsec = nanoseconds;
  return true;
}

bool output_times(TimeRule rule, const char *path, FileTimes *times) {
  if (rule == TimeRule::now || !source_times(path, times)) return false;
  std::string report;
  timespec when;
  if (rule == TimeRule::capture && exif_all_report(path, &report) &&
      capture_time_of(report, &when))
    times->at[1] = when;
  return true;
}
