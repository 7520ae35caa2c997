// The values a page's query or form carries, read strictly, and a value
// made safe for a URL.
#pragma once

#include <string>

namespace web {

// YYYY-MM-DD as a date key YYYYMMDD; 0 when it is none.
int parse_date(const std::string& text);
// Whether the date keys from..to (from <= to) span at most a year: the
// longest range a page reads, or an approval covers, at once.
bool within_a_year(int from, int to);
// HH:MM or HH:MM:SS as seconds of the day; -1 when it is none.
int parse_clock(const std::string& text);
// A staff number, 0 to 255; -1 when it is none.
int parse_staff(const std::string& text);
// A whole number of at most 18 digits; -1 when it is none.
long long parse_id(const std::string& text);
// Letters, digits, '.', '_', '-' as they are; every other byte as %XX.
std::string url_encoded(const std::string& text);

}  // namespace web
