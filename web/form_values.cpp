#include "web/form_values.h"

#include <cctype>
#include <cstdio>

#include "attendance/local_time.h"

namespace web {

namespace {

bool digits(const std::string& text, std::size_t from, std::size_t count) {
  for (std::size_t i = from; i < from + count; ++i)
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
  return true;
}

int number(const std::string& text, std::size_t from, std::size_t count) {
  int n = 0;
  for (std::size_t i = from; i < from + count; ++i) n = n * 10 + (text[i] - '0');
  return n;
}

}  // namespace

int parse_date(const std::string& s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-' || !digits(s, 0, 4) || !digits(s, 5, 2) || !digits(s, 8, 2)) return 0;
  const int y = number(s, 0, 4), m = number(s, 5, 2), d = number(s, 8, 2);
  if (y < 1 || m < 1 || m > 12 || d < 1) return 0;
  const int64_t days = attendance::days_from_civil(y, m, d);
  if (attendance::days_from_civil(m == 12 ? y + 1 : y, m == 12 ? 1 : m + 1, 1) <= days) return 0;
  return (y * 100 + m) * 100 + d;
}

bool within_a_year(int from, int to) {
  constexpr int64_t kLongestRangeDays = 366;
  return attendance::days_from_civil(to / 10000, to / 100 % 100, to % 100) -
             attendance::days_from_civil(from / 10000, from / 100 % 100, from % 100) <=
         kLongestRangeDays;
}

int parse_clock(const std::string& s) {
  if ((s.size() != 5 && s.size() != 8) || s[2] != ':' || !digits(s, 0, 2) || !digits(s, 3, 2)) return -1;
  if (s.size() == 8 && (s[5] != ':' || !digits(s, 6, 2))) return -1;
  const int h = number(s, 0, 2), m = number(s, 3, 2), sec = s.size() == 8 ? number(s, 6, 2) : 0;
  if (h > 23 || m > 59 || sec > 59) return -1;
  return (h * 60 + m) * 60 + sec;
}

int parse_staff(const std::string& s) {
  if (s.empty() || s.size() > 3 || !digits(s, 0, s.size())) return -1;
  const int n = number(s, 0, s.size());
  return n <= 255 ? n : -1;
}

long long parse_id(const std::string& s) {
  if (s.empty() || s.size() > 18 || !digits(s, 0, s.size())) return -1;
  long long n = 0;
  for (const char c : s) n = n * 10 + (c - '0');
  return n;
}

std::string url_encoded(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '.' || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    }
  }
  return out;
}

}  // namespace web
