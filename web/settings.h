// The web application's settings file (default /etc/zavorin/web.conf):
// `key = value` lines, `#` comment lines.
#pragma once

#include <string>

namespace web {

inline constexpr const char* kDefaultSettingsPath = "/etc/zavorin/web.conf";

struct Settings {
  std::string database;         // libpq connection string or service=NAME, never a password
  std::string listen_host = "127.0.0.1";
  int listen_port = 8080;
  bool cookie_secure = true;    // the session cookie only over HTTPS
  int session_minutes = 60;     // idle timeout
  std::string trusted_proxy;    // address whose X-Forwarded-For/-Proto are believed; empty: none
  int stale_minutes = 15;       // a station's sync silent this long is "not in contact"
  int days_cache_mb = 64;       // the days page's rendered stations kept, at most; 0: none
};

// Reads `path` over the defaults in `*settings`.  False with `*error`
// ("FILE:LINE: key 'K': why") on a malformed line, an unknown key or a bad
// value, or when the file cannot be read.
bool read_settings(const std::string& path, Settings* settings, std::string* error);

// "HOST:PORT", "[V6]:PORT" into its parts.
bool parse_listen(const std::string& text, std::string* host, int* port);

}  // namespace web
