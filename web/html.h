// The pages' HTML: every value written into a page goes through escape(),
// and every page has the same frame (navigation, sign-out form).
#pragma once

#include <string>
#include <string_view>

namespace web {

// `text` with & < > " ' as entities: safe in element text and in quoted attributes.
std::string escape(std::string_view text);

struct Frame {
  std::string title;        // the page's one h1 heading, also its <title>
  std::string user;         // signed-in user; empty on the sign-in page
  bool admin = false;
  bool payroll = false;     // may make payroll files (admins and timekeepers)
  std::string token;        // the session's form token
  std::string current;      // path of the page, for aria-current in the navigation
  int exceptions = -1;      // open items, shown beside "Exceptions" (-1: not known)
  bool refresh = false;     // reloads itself every 30 s
};

// A whole page: the frame around `body` (HTML already escaped).
std::string page(const Frame& frame, const std::string& body);
// A hidden input with the form token.
std::string token_field(const std::string& token);

// The stylesheet, served as /static/web.css.
extern const char kStylesheet[];

}  // namespace web
