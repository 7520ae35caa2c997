/*
 * Turns the settings file into a Settings, one line at a time: each line is trimmed, split into
 * key and value, and checked by the branch for its key before that value is stored. Reading stops
 * at the first bad line, with file, line number and key in the error. Lines before it have already
 * changed the caller's Settings, so after a false return the struct may be partly filled.
 */
#include "web/settings.h"

#include <arpa/inet.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>

#include "central/database.h"

namespace web {

namespace {

// The set has no \n, since getline removes it; \r is there so that files with CRLF line ends read
// the same.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\v\f";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// from_chars takes no leading blank or plus sign and stops at the first character that does not
// fit; the ptr test then refuses "80x". A number too big for int fails through ec.
std::optional<int> whole_number(std::string_view s, int lo, int hi) {
  int value = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size() || value < lo || value > hi) return std::nullopt;
  return value;
}

// Parses the text only, with no name lookup, so "localhost" is refused. An IPv6 address needs the
// 16 bytes of buf.
bool is_address(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

bool parse_listen(const std::string& text, std::string* host, int* port) {
  std::string h;
  std::string_view rest;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos) return false;
    h = text.substr(1, close - 1);
    rest = std::string_view(text).substr(close + 1);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    h = text.substr(0, colon);
    // The colon stays in rest so that one check serves both forms: "[::1]:8080" leaves "::1" and
    // ":8080".
    rest = std::string_view(text).substr(colon);
  }
  if (rest.size() < 2 || rest[0] != ':' || !is_address(h)) return false;
  const auto p = whole_number(rest.substr(1), 1, 65535);
  // The outputs are written only past this point, so a refused text leaves them as they were.
  if (!p) return false;
  *host = h;
  *port = *p;
  return true;
}

bool read_settings(const std::string& path, Settings* settings, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = path + ": cannot read the settings file: " + std::strerror(errno);
    return false;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::string where = path + ":" + std::to_string(number) + ": ";
    const std::string_view text = trim(line);
    if (text.empty() || text[0] == '#') continue;
    // Splits at the first '=', so a connection string such as "host=db dbname=x" keeps its own.
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) {
      *error = where + "not a 'key = value' line";
      return false;
    }
    const std::string key(trim(text.substr(0, eq)));
    const std::string value(trim(text.substr(eq + 1)));
    auto bad = [&](const std::string& why) {
      *error = where + "key '" + key + "': " + why;
      return false;
    };
    for (const char c : value)
      if (static_cast<unsigned char>(c) < 32 || c == 127) return bad("the value holds a control character");
    // A key given twice is no error: the later line wins.
    if (key == "database") {
      std::string why;
      if (!central::check_conninfo(value, &why)) return bad(why);
      settings->database = value;
    } else if (key == "listen") {
      if (!parse_listen(value, &settings->listen_host, &settings->listen_port))
        return bad("'" + value + "' is not ADDRESS:PORT (such as 127.0.0.1:8080 or [::1]:8080)");
    } else if (key == "cookie_secure") {
      if (value == "on") settings->cookie_secure = true;
      else if (value == "off") settings->cookie_secure = false;
      else return bad("'" + value + "' is neither on nor off");
    } else if (key == "session_minutes") {
      const auto v = whole_number(value, 1, 7 * 24 * 60);
      if (!v) return bad("'" + value + "' is not a number of minutes from 1 to 10080");
      settings->session_minutes = *v;
    } else if (key == "stale_minutes") {
      const auto v = whole_number(value, 1, 7 * 24 * 60);
      if (!v) return bad("'" + value + "' is not a number of minutes from 1 to 10080");
      settings->stale_minutes = *v;
    } else if (key == "days_cache_mb") {
      const auto v = whole_number(value, 0, 65536);
      if (!v) return bad("'" + value + "' is not a number of megabytes from 0 to 65536");
      settings->days_cache_mb = *v;
    } else if (key == "trusted_proxy") {
      if (!value.empty() && !is_address(value)) return bad("'" + value + "' is not an IP address");
      settings->trusted_proxy = value;
    } else {
      *error = where + "key '" + key + "': unknown key";
      return false;
    }
  }
  return true;
}

}  // namespace web
