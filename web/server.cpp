/*
 * Serves the web pages over HTTP. serve() binds the socket, installs App's routes and listens
 * until a signal stops it. A request for a page passes signed_in, which leases a database
 * connection, finds the session's user, checks the form token of a POST and the role, and hands a
 * Context to the page's method. That method gathers its data and sends one page in a frame.
 * Helpers that answer the request themselves return false, and their caller must then return at
 * once. The connection pool, the counts of open items and the cache of day sections are shared by
 * the server's threads.
 */
#include "web/server.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <thread>

#include "attendance/local_time.h"
#include "messages/messages.h"
#include "report/command.h"
#include "report/formats.h"
#include "report/pairing.h"
#include "stationdir/exit_status.h"
#include "web/accounts.h"
#include "web/attendance_views.h"
#include "web/correction_pages.h"
#include "web/days_cache.h"
#include "web/form_values.h"
#include "web/html.h"
#include "web/open_items.h"
#include "web/payroll_pages.h"
#include "web/secrets.h"

namespace web {

namespace {

// Both cookie() and cookie_value() use this name; after a change of it, browsers' present cookies
// are no longer found and everyone has to sign in again.
constexpr const char* kCookie = "kadrun_session";
constexpr std::size_t kMaxBody = 64 * 1024;
// Threads that serve connections: a client that sends slowly holds one
// until its read times out, so there are many more than the database
// connections they share.
constexpr int kThreads = 96;
// A signed-in request holds one of these until its handler returns, and a payroll file may hold up
// to kPayrollConnections, so this number bounds how many such requests run at once.
constexpr std::size_t kDatabaseConnections = 16;
// The Station filter's value for every station of the user: no station id
// has a '*'.
constexpr const char* kAllStations = "*";
// The most days of stations one request for all stations reads: ten
// stations for a year, or a hundred for five weeks.
constexpr int64_t kMostStationDays = 3700;
// Connections one payroll file may read on at once.
constexpr std::size_t kPayrollConnections = 6;

// The buffer's 16 bytes are what inet_pton writes for an IPv6 address, the larger of the two. Text
// with a port or with blanks around it is refused.
bool is_address(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// A date key is year * 10000 + month * 100 + day: 20240305 divides into 2024, 3 and 5 and gives
// 2024-03-05, the form that date inputs and the links' queries use.
std::string date_text(int key) {
  char b[16];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d", key / 10000, key / 100 % 100, key % 100);
  return b;
}

// Monday and Sunday of the current week, by the server's clock.
std::pair<int, int> this_week() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  const int64_t today = attendance::days_from_civil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  // tm_wday counts from Sunday as 0, so (tm_wday + 6) % 7 is the number of days since Monday:
  // Wednesday, 3, gives 2; Sunday, 0, gives 6 and so still belongs to the week that began the
  // Monday before.
  const int64_t monday = today - (tm.tm_wday + 6) % 7;
  return {attendance::civil_from_days(monday).date_key(), attendance::civil_from_days(monday + 6).date_key()};
}

// Hours are not wrapped at 24, as totals run over many days: 1505 minutes give 25:05.
std::string hm_text(long minutes) {
  char b[32];
  std::snprintf(b, sizeof b, "%ld:%02ld", minutes / 60, minutes % 60);
  return b;
}

// What one signed-in request hands to its page's method. The references belong to the request and
// to the lease held in signed_in, so a Context must not be kept after the handler returns.
struct Context {
  const httplib::Request& req;
  httplib::Response& res;
  central::Database& db;
  User user;
  std::string session_id;
  std::string address;
  // The token is worked out from the session id each time, so pages can put it in their forms
  // without storing it. The payroll flag follows the same rule as payroll(), which refuses
  // viewers. The count of exceptions is not set here; the pages that show it add it themselves.
  Frame frame(const std::string& title, const std::string& current) const {
    Frame f;
    f.title = title;
    f.user = user.name;
    f.admin = user.role == Role::admin;
    f.payroll = user.role != Role::viewer;
    f.token = form_token(session_id);
    f.current = current;
    return f;
  }
  Actor actor() const { return {user.name, address}; }
  Asker asker(const std::vector<Station>& stations) const { return {user, actor(), form_token(session_id), stations}; }
};

// The routes' lambdas capture `this`, and the server runs them on many threads at once. The App
// must therefore live until listening has ended, and a new member needs its own locking if
// requests change it.
class App {
 public:
  // The cache's size is given in megabytes and shifted into bytes: 64 becomes 67,108,864. The
  // settings are kept by reference and must outlive the App.
  explicit App(const Settings& s)
      : settings_(s), pool_(s.database, kDatabaseConnections), open_items_(pool_),
        days_cache_(static_cast<std::size_t>(s.days_cache_mb) << 20) {}

  // Limits and handlers for all requests are set first, then the routes. A request meets the
  // pre-routing handler, then its route; the error handler comes last, for a status of 400 or
  // more.
  void install(httplib::Server& svr) {
    // Under this policy the browser refuses inline scripts and style attributes in a page, so the
    // look of new markup has to come from the stylesheet.
    svr.set_default_headers({
        {"Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "same-origin"},
        {"Cache-Control", "no-store"},
    });
    svr.set_payload_max_length(kMaxBody);
    svr.set_tcp_nodelay(true);  // a page goes out whole at once, not after the delayed ACK
    // Timeouts in seconds. Each open connection holds a thread, even while it idles between
    // requests, so short waits and a limit of 100 requests a connection give threads back to other
    // clients.
    svr.set_read_timeout(5, 0);
    svr.set_write_timeout(5, 0);
    svr.set_keep_alive_timeout(5);
    svr.set_keep_alive_max_count(100);
    svr.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
    // Fills in a page where the answer has no body, such as an unknown path or the bare 405 below.
    // Answers that wrote their own text keep it. No session is looked up here, so the frame names
    // no user.
    svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.body.empty()) {
        Frame f;
        f.title = res.status == 404 ? "Not found" : "Error " + std::to_string(res.status);
        res.set_content(page(f, "<p><a href=\"/\">Present now</a></p>\n"), "text/html; charset=utf-8");
      }
    });
    svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      res.status = 500;
      res.set_content("internal error\n", "text/plain; charset=utf-8");
    });
    // Runs before any route, so a request refused here takes no database connection. rfind with
    // position 0 compares the start alone: a type followed by "; charset=UTF-8" still passes.
    svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
      // Forms come URL-encoded; nothing here takes uploads.
      if (req.method == "POST" &&
          req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) != 0) {
        res.status = 415;
        return httplib::Server::HandlerResponse::Handled;
      }
      if (req.method != "GET" && req.method != "HEAD" && req.method != "POST") {
        res.status = 405;
        return httplib::Server::HandlerResponse::Handled;
      }
      // A form's fields go in its body: in the address a token or a
      // password would end up in proxies' and browsers' logs.
      if (req.method == "POST" && req.target.find('?') != std::string::npos) {
        res.status = 400;
        res.set_content("A form's fields go in its body, not in the address.\n", "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });

    // This route and the two for /login are the ones not wrapped in signed_in: a visitor needs
    // them before there is a session.
    svr.Get("/static/web.css", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "max-age=3600");
      res.set_content(kStylesheet, "text/css; charset=utf-8");
    });
    svr.Get("/login", [this](const auto& req, auto& res) { login_page(req, res, ""); });
    svr.Post("/login", [this](const auto& req, auto& res) { login(req, res); });
    // signed_in checks the form token for POST alone, so a route that changes data has to be
    // registered with Post, and its form has to carry the token.
    svr.Post("/logout", signed_in([this](Context& c) { logout(c); }));
    svr.Get("/", signed_in([this](Context& c) { present(c); }));
    svr.Get("/days", signed_in([this](Context& c) { days(c, false); }));
    svr.Get("/days.csv", signed_in([this](Context& c) { days(c, true); }));
    svr.Get("/exceptions", signed_in([this](Context& c) { exceptions(c); }));
    svr.Get("/stations", signed_in([this](Context& c) { stations(c); }));
    svr.Get("/day", signed_in([this](Context& c) { correction_page(c, day_page, "/days"); }));
    svr.Post("/corrections/add", signed_in([this](Context& c) { correction_page(c, add_punch, "/days"); }));
    svr.Post("/corrections/void", signed_in([this](Context& c) { correction_page(c, void_punch, "/days"); }));
    svr.Post("/corrections/withdraw", signed_in([this](Context& c) { correction_page(c, withdraw_correction, "/days"); }));
    svr.Get("/approvals", signed_in([this](Context& c) { correction_page(c, approvals_page, "/approvals"); }));
    svr.Post("/approvals/approve", signed_in([this](Context& c) { correction_page(c, approve_period, "/approvals"); }));
    svr.Post("/approvals/reopen", signed_in([this](Context& c) { correction_page(c, reopen_period, "/approvals"); }));
    svr.Get("/users", admin_only([this](Context& c) { users(c, ""); }));
    svr.Post("/users/add", admin_only([this](Context& c) { user_add(c); }));
    svr.Post("/users/stations", admin_only([this](Context& c) { user_stations(c); }));
    svr.Post("/users/disable", admin_only([this](Context& c) { user_disable(c); }));
    svr.Get("/audit", admin_only([this](Context& c) { audit_page(c); }));
    svr.Get("/payroll", signed_in([this](Context& c) { payroll(c, false); }));
    svr.Get("/payroll/file", signed_in([this](Context& c) { payroll(c, true); }));
    svr.Get("/employees", admin_only([this](Context& c) { employees(c, ""); }));
    svr.Post("/employees/payroll", admin_only([this](Context& c) { employee_payroll(c); }));
  }

 private:
  using Handler = std::function<void(Context&)>;

  // The header is read only when the connection itself comes from the configured proxy, since any
  // client can send such a header. From "a, b" the entry b is taken and its blanks are trimmed.
  // When that is not an IPv4 or IPv6 address, the connection's own address is used.
  std::string client_address(const httplib::Request& req) const {
    if (!settings_.trusted_proxy.empty() && req.remote_addr == settings_.trusted_proxy) {
      // The proxy appends the address it saw: the last entry is the one to believe.
      std::string forwarded = req.get_header_value("X-Forwarded-For");
      const auto comma = forwarded.rfind(',');
      if (comma != std::string::npos) forwarded = forwarded.substr(comma + 1);
      const auto first = forwarded.find_first_not_of(' ');
      forwarded = first == std::string::npos ? "" : forwarded.substr(first, forwarded.find_last_not_of(' ') - first + 1);
      if (is_address(forwarded)) return forwarded;
    }
    return req.remote_addr;
  }

  // Goes through the header's parts between semicolons and returns the value of the first with the
  // right name, or empty text when there is none. Name and "=" are compared together, so a cookie
  // called kadrun_session2 does not match.
  static std::string cookie_value(const httplib::Request& req) {
    const std::string header = req.get_header_value("Cookie");
    std::size_t pos = 0;
    while (pos < header.size()) {
      auto end = header.find(';', pos);
      if (end == std::string::npos) end = header.size();
      std::string part = header.substr(pos, end - pos);
      // Moved on before the `continue` below: a blank part would otherwise be read again without
      // end.
      pos = end + 1;
      const auto first = part.find_first_not_of(' ');
      if (first == std::string::npos) continue;
      part = part.substr(first);
      const std::string prefix = std::string(kCookie) + "=";
      if (part.rfind(prefix, 0) == 0) return part.substr(prefix.size());
    }
    return {};
  }

  // A browser replaces or drops a cookie only under the same name and path, so setting and
  // clearing share this one text; Max-Age=0 makes it drop the cookie. Secure depends on the
  // settings, as a cookie with it is not sent back over plain HTTP.
  std::string cookie(const std::string& value, bool clear) const {
    std::string c = std::string(kCookie) + "=" + value + "; HttpOnly; SameSite=Strict; Path=/";
    if (settings_.cookie_secure) c += "; Secure";
    if (clear) c += "; Max-Age=0";
    return c;
  }

  // The reason goes to the program's own messages, while the visitor sees a general text without
  // details of the database. It takes no Context, because it is also needed before a connection or
  // a user is known.
  static void unavailable(httplib::Response& res, const std::string& why) {
    messages::say(why);
    res.status = 503;
    Frame f;
    f.title = "The database cannot be reached";
    res.set_content(page(f, "<p>Try again in a minute.</p>\n"), "text/html; charset=utf-8");
  }

  // Also the answer for a page or station that exists but is not the user's, so that the reply
  // does not tell the two cases apart.
  static void not_found(httplib::Response& res) {
    res.status = 404;
    Frame f;
    f.title = "Not found";
    res.set_content(page(f, "<p><a href=\"/\">Present now</a></p>\n"), "text/html; charset=utf-8");
  }

  // The order of the checks matters: the lease first, as the session is looked up in the database,
  // then the user, the token and the role. The lease is a local of the lambda, so the connection
  // stays the request's own until the handler has returned.
  httplib::Server::Handler signed_in(Handler handler, bool admin = false) {
    return [this, handler, admin](const httplib::Request& req, httplib::Response& res) {
      std::string why;
      auto lease = pool_.take(&why);
      if (!lease) return unavailable(res, why);
      // Filled in the order of Context's members; the empty braces are the user, whom session_user
      // fills in below.
      Context c{req, res, *lease, {}, cookie_value(req), client_address(req)};
      if (!session_user(c.db, c.session_id, settings_.session_minutes, &c.user, &why)) {
        // session_user returns false both when there is no valid session and when the lookup
        // failed; text in `why` marks the failure, which must not send a signed-in user to the
        // sign-in page.
        if (!why.empty()) return unavailable(res, why);
        // A GET can be led to the sign-in page, but a redirected POST would silently lose its
        // form's fields, so it is told with a 403 instead.
        if (req.method == "POST") {
          res.status = 403;
          res.set_content("Not signed in.\n", "text/plain; charset=utf-8");
        } else {
          res.set_redirect("/login", 303);
        }
        return;
      }
      // The token derives from the session id in an HttpOnly cookie, which another site cannot
      // read, so a form posted from there cannot carry the right one. This comes before the
      // handler, so nothing has been changed when it fails.
      if (req.method == "POST" && !same_secret(req.get_param_value("token"), form_token(c.session_id))) {
        res.status = 403;
        res.set_content("The form's token is missing or wrong: reload the page and try again.\n",
                        "text/plain; charset=utf-8");
        return;
      }
      // A page only admins have answers as one that does not exist.
      if (admin && c.user.role != Role::admin) return not_found(res);
      handler(c);
    };
  }
  httplib::Server::Handler admin_only(Handler handler) { return signed_in(std::move(handler), true); }

  // The status is left alone: a caller that wants something other than success sets c.res.status
  // before this call.
  void send(Context& c, const Frame& f, const std::string& body) {
    // The page is moved into the answer, not copied (a month of days is
    // most of a megabyte).
    c.res.body = page(f, body);
    // set_header adds a header beside one of the same name rather than replacing it, so an earlier
    // type is taken out first.
    c.res.headers.erase("Content-Type");
    c.res.set_header("Content-Type", "text/html; charset=utf-8");
  }

  // login() calls this too, after a refused attempt, with the reason as `error` and the status
  // already set. The password is not written back into the form.
  void login_page(const httplib::Request&, httplib::Response& res, const std::string& error) {
    Frame f;
    f.title = "Sign in";
    std::string body;
    if (!error.empty()) body += "<p class=\"error\" role=\"alert\">" + escape(error) + "</p>\n";
    body +=
        "<form class=\"stack\" method=\"post\" action=\"/login\">\n"
        "<label for=\"name\">User name</label>\n"
        "<input id=\"name\" name=\"name\" autocomplete=\"username\" required maxlength=\"64\" autofocus>\n"
        "<label for=\"password\">Password</label>\n"
        "<input id=\"password\" name=\"password\" type=\"password\" autocomplete=\"current-password\" required>\n"
        "<button type=\"submit\">Sign in</button>\n</form>\n";
    res.set_content(page(f, body), "text/html; charset=utf-8");
  }

  // Sign-in has no session yet, so no form token: a browser's Origin
  // header tells instead whether the form came from this site's own page,
  // so that another site cannot sign a visitor in as someone else.
  static bool from_another_site(const httplib::Request& req) {
    const std::string origin = req.get_header_value("Origin");
    if (origin.empty() || origin == "null") return false;
    const auto scheme_end = origin.find("://");
    const std::string host = scheme_end == std::string::npos ? origin : origin.substr(scheme_end + 3);
    return host != req.get_header_value("Host");
  }

  void login(const httplib::Request& req, httplib::Response& res) {
    if (from_another_site(req)) {
      res.status = 403;
      res.set_content("Sign in from this site's own sign-in page.\n", "text/plain; charset=utf-8");
      return;
    }
    const std::string name = req.get_param_value("name"), password = req.get_param_value("password");
    // These checks cost nothing and come before a connection is taken or a password is hashed. The
    // answer is the same as for a wrong password, so it does not tell that the name could not
    // exist.
    if (!valid_name(name) || password.empty() || password.size() > 1024) {
      res.status = 401;
      return login_page(req, res, "User name or password is wrong.");
    }
    std::string why, id;
    auto lease = pool_.take(&why);
    if (!lease) return unavailable(res, why);
    switch (sign_in(*lease, name, password, client_address(req), &id, &why)) {
      case SignIn::ok:
        res.set_header("Set-Cookie", cookie(id, false));
        // With a 303 the browser fetches the start page with GET, so a reload there does not send
        // the password again.
        res.set_redirect("/", 303);
        return;
      case SignIn::wrong:
        res.status = 401;
        return login_page(req, res, "User name or password is wrong.");
      case SignIn::throttled:
        res.status = 429;
        return login_page(req, res, "Too many failed sign-ins: wait a few minutes, then try again.");
      case SignIn::failed:
        return unavailable(res, why);
    }
  }

  // The session is ended in the database before the cookie is cleared. If that fails, the browser
  // keeps its cookie and the user can sign out again, rather than seeming signed out while the
  // session lives on.
  void logout(Context& c) {
    std::string why;
    if (!sign_out(c.db, c.session_id, c.actor(), &why)) return unavailable(c.res, why);
    c.res.set_header("Set-Cookie", cookie("", true));
    c.res.set_redirect("/login", 303);
  }

  // The stations the user may see, with their rules; false after an answer was sent.
  bool stations_of(Context& c, std::vector<Station>* list) {
    std::string why;
    if (!visible_stations(c.db, c.user.role == Role::admin, c.user.stations, list, &why)) {
      unavailable(c.res, why);
      return false;
    }
    return true;
  }
  static std::vector<std::string> ids(const std::vector<Station>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.id);
    return out;
  }
  // The stations the query names: the one `station` names (404 when the
  // user may not see it), every one of the user's for kAllStations, or the
  // user's first when it names none; false after an answer was sent.
  bool chosen_stations(Context& c, const std::vector<Station>& list, std::vector<const Station*>* chosen) {
    // The pointers put into `*chosen` point into `list`, so the caller must keep that vector alive
    // and unchanged while it uses them.
    chosen->clear();
    const std::string id = c.req.get_param_value("station");
    if (id.empty() || id == kAllStations) {
      // Two titles are enough here, since employees() answers an empty list itself before it calls
      // this. After this check, front() below has a station to give.
      if (list.empty()) {
        send(c, c.frame(c.req.path == "/exceptions" ? "Exceptions" : "Days", c.req.path),
             "<p>No station is yours to see.</p>\n");
        return false;
      }
      if (id.empty()) chosen->push_back(&list.front());
      else
        for (const auto& s : list) chosen->push_back(&s);
      return true;
    }
    for (const auto& s : list)
      if (s.id == id) {
        chosen->push_back(&s);
        return true;
      }
    not_found(c.res);
    return false;
  }

  int exception_count(Context& c, const std::vector<Station>& list) {
    // The count is for the current week, whatever range the page shows, and for all the stations
    // the user may see, whichever are chosen; so it means the same on each page.
    const auto [monday, sunday] = this_week();
    return open_items_.look(c.db, list, monday, sunday);
  }

  // The days of the chosen stations; false after an answer was sent.
  bool read_days(Context& c, const std::vector<const Station*>& chosen, int from, int to, int staff, StationDays* days) {
    report::Selection range;
    range.from = from;
    range.to = to;
    // -1 stands for no filter and leaves the set empty; 0 is a valid staff number and must not be
    // taken for "none".
    if (staff >= 0) range.staff.insert(staff);
    std::string why;
    if (days->read(c.db, chosen, range, &why)) return true;
    unavailable(c.res, "days of " + (chosen.size() == 1 ? chosen.front()->id : std::string("all stations")) + ": " + why);
    return false;
  }

  void present(Context& c) {
    std::vector<Station> list;
    if (!stations_of(c, &list)) return;
    std::vector<Present> rows;
    std::string why;
    if (!present_now(c.db, ids(list), &rows, &why)) return unavailable(c.res, why);
    Frame f = c.frame("Present now", "/");
    f.refresh = true;
    f.exceptions = exception_count(c, list);
    std::string body;
    const std::time_t t = std::time(nullptr);
    char when[64];
    std::tm tm{};
    localtime_r(&t, &tm);
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    body += "<p>As of " + std::string(when) + ".</p>\n";
    if (list.empty()) body += "<p>No station is yours to see.</p>\n";
    // One index runs through the rows of all stations, so they have to come in the order of
    // `list`. A row out of that order would stop the index, and the stations after it would show
    // nobody.
    std::size_t i = 0;
    for (const auto& s : list) {
      std::string table;
      int count = 0;
      for (; i < rows.size() && rows[i].station == s.id; ++i, ++count)
        table += "<tr><td>" + escape(rows[i].name) + "</td><td class=\"n\">" + std::to_string(rows[i].staff) +
                 "</td><td>" + escape(rows[i].time_in) + "</td><td>" + escape(rows[i].bay) + "</td></tr>\n";
      body += "<section aria-labelledby=\"st-" + escape(s.id) + "\">\n<h2 id=\"st-" + escape(s.id) + "\">" +
              escape(s.id) + ": <span class=\"present-count\">" + std::to_string(count) + "</span> present</h2>\n";
      if (!s.has_rules) body += "<p>This station has not said which statuses are in and out.</p>\n";
      if (count > 0)
        body += "<div class=\"table-wrap\"><table class=\"present\" data-station=\"" + escape(s.id) +
                "\">\n<thead><tr><th scope=\"col\">Name</th><th scope=\"col\" class=\"n\">Staff number</th>"
                "<th scope=\"col\">Time in</th><th scope=\"col\">Bay</th></tr></thead>\n<tbody>\n" +
                table + "</tbody></table></div>\n";
      body += "</section>\n";
    }
    send(c, f, body);
  }

  // The filter form of Days and Exceptions.
  std::string filters(const char* action, const std::vector<Station>& list,
                      const std::vector<const Station*>& chosen, int from, int to, int staff, bool with_staff) {
    // Goes by the count of stations, not by the query. A user with a single station who asks for
    // all sees that station selected, which stands for the same data. front() is read only when
    // there is exactly one.
    const bool all = chosen.size() != 1;
    std::string out = std::string("<form class=\"filters\" method=\"get\" action=\"") + action + "\">\n" +
                      "<div><label for=\"station\">Station</label><select id=\"station\" name=\"station\">\n" +
                      "<option" + (all ? " selected" : "") + " value=\"" + kAllStations + "\">All stations</option>\n";
    for (const auto& st : list)
      out += "<option" + std::string(!all && st.id == chosen.front()->id ? " selected" : "") + " value=\"" +
             escape(st.id) + "\">" + escape(st.id) + "</option>\n";
    out += "</select></div>\n<div><label for=\"from\">From</label><input id=\"from\" name=\"from\" type=\"date\" value=\"" +
           date_text(from) + "\"></div>\n<div><label for=\"to\">To</label><input id=\"to\" name=\"to\" type=\"date\" value=\"" +
           date_text(to) + "\"></div>\n";
    // The pattern only helps whoever types in a browser; the query can hold anything, so
    // read_filters checks the number again.
    if (with_staff)
      out += "<div><label for=\"staff\">Staff number</label><input id=\"staff\" name=\"staff\" inputmode=\"numeric\" "
             "pattern=\"[0-9]{1,3}\" value=\"" + (staff >= 0 ? std::to_string(staff) : std::string()) + "\"></div>\n";
    out += "<div><button type=\"submit\">Show</button></div>\n</form>\n";
    return out;
  }

  // All stations at once are read whole for the page: a bound on how
  // much, so that no one request holds the server's memory.
  bool within_bound(Context& c, const std::vector<const Station*>& chosen, int from, int to) {
    // Both ends count, hence the + 1: Monday to Sunday is 7 days. 100 stations for 37 days make
    // 3,700 and pass; for 38 days they make 3,800 and get a 400. A single station passes at once,
    // as read_filters has already limited the range.
    const int64_t days = attendance::days_from_civil(to / 10000, to / 100 % 100, to % 100) -
                         attendance::days_from_civil(from / 10000, from / 100 % 100, from % 100) + 1;
    if (chosen.size() <= 1 || static_cast<int64_t>(chosen.size()) * days <= kMostStationDays) return true;
    c.res.status = 400;
    send(c, c.frame("Bad request", c.req.path),
         "<p class=\"error\">All stations at once: at most " + std::to_string(kMostStationDays) +
             " station-days (here " + std::to_string(chosen.size()) + " stations for " + std::to_string(days) +
             " days); choose a station or fewer days.</p>\n");
    return false;
  }

  // The range and staff number asked for; false after a 400 was sent.
  bool read_filters(Context& c, int* from, int* to, int* staff) {
    // Defaults come first, and an absent or empty field keeps its own. With only From given, as a
    // day after this Sunday, To is still this Sunday and the check of their order below refuses
    // the range.
    std::tie(*from, *to) = this_week();
    *staff = -1;
    // Sends the answer and returns false, so that a check can end the method with `return
    // bad(...)`. The text quotes what the user typed and is therefore escaped.
    auto bad = [&](const std::string& what) {
      c.res.status = 400;
      send(c, c.frame("Bad request", c.req.path), "<p class=\"error\">" + escape(what) + "</p>\n");
      return false;
    };
    // Named by the filter form's labels.
    for (auto [key, label, out] : {std::tuple{"from", "From", from}, std::tuple{"to", "To", to}}) {
      const std::string v = c.req.get_param_value(key);
      if (v.empty()) continue;
      *out = parse_date(v);
      if (*out == 0) return bad(std::string(label) + ": '" + v + "' is not a date YYYY-MM-DD");
    }
    if (*from > *to) return bad("From lies after To");
    if (!within_a_year(*from, *to)) return bad("at most a year at once");
    const std::string st = c.req.get_param_value("staff");
    if (!st.empty()) {
      // Length and digits are tested before std::stoi, which throws on text without a number and
      // on one too large. "255" and "007" pass, the latter as 7; "256", "-1" and "1000" do not.
      if (st.size() > 3 || st.find_first_not_of("0123456789") != std::string::npos || std::stoi(st) > 255)
        return bad("Staff number: '" + st + "' is not a number from 0 to 255");
      *staff = std::stoi(st);
    }
    return true;
  }

  // Serves both the page and the CSV, which share the filters and the checks. The cheap checks
  // come before any days are read. The CSV is read afresh and whole, while the page is put
  // together from sections that may come from the cache.
  void days(Context& c, bool as_csv) {
    std::vector<Station> list;
    if (!stations_of(c, &list)) return;
    int from, to, staff;
    if (!read_filters(c, &from, &to, &staff)) return;
    std::vector<const Station*> chosen;
    if (!chosen_stations(c, list, &chosen) || !within_bound(c, chosen, from, to)) return;
    // When the query names no station, the user's first is shown; its id then goes into the CSV
    // link and file name, so that the link names what is on the page.
    const bool all = c.req.get_param_value("station") == kAllStations;
    const std::string station_param = all ? std::string(kAllStations) : chosen.front()->id;
    if (as_csv) {
      StationDays days;
      if (!read_days(c, chosen, from, to, staff, &days)) return;
      std::string csv, why;
      if (!days.csv(&csv, &why)) return unavailable(c.res, "days: " + why);
      c.res.set_header("Content-Disposition", "attachment; filename=\"days-" + (all ? std::string("all") : station_param) +
                                                  "-" + date_text(from) + "-" + date_text(to) + ".csv\"");
      c.res.set_content(csv, "text/csv; charset=utf-8");
      return;
    }
    // Shared ownership keeps a section's text alive until this page is written, even if another
    // request makes the cache drop it meanwhile.
    std::vector<std::shared_ptr<const std::string>> parts;
    if (!days_parts(c, chosen, from, to, staff, &parts)) return;
    Frame f = c.frame("Days", "/days");
    f.exceptions = exception_count(c, list);
    // The link repeats the page's filters, so the file covers the same days. The station is
    // encoded for the address here, and the whole query is escaped once more when it goes into the
    // HTML attribute.
    std::string query = "station=" + url_encoded(station_param) + "&from=" + date_text(from) + "&to=" + date_text(to);
    if (staff >= 0) query += "&staff=" + std::to_string(staff);
    std::string body = filters("/days", list, chosen, from, to, staff, true);
    body += "<p class=\"noprint\"><a href=\"/days.csv?" + escape(query) + "\">Download CSV</a></p>\n";
    for (std::size_t n = 0; n < chosen.size(); ++n) {
      const Station& s = *chosen[n];
      std::string approved, why;
      // Approvals are read at each request and written outside the cached section, so a new
      // approval shows at once even where the section below it comes from the cache.
      if (!approval_notice(c.db, c.asker(list), s.id, from, to, &approved, &why)) return unavailable(c.res, why);
      body += "<h2>" + escape(s.id) + ", " + date_text(from) + " to " + date_text(to) + "</h2>\n";
      body += approved;
      body += *parts[n];
    }
    send(c, f, body);
  }

  // What a station's part of the days page is written from besides its
  // records and corrections: the range, the staff filter, whether the
  // user may correct it, and its rules and zone as this request read them
  // (they may have changed after that read and before the marks were).
  static std::string days_key(const Station& s, int from, int to, int staff, bool corrector) {
    // For station A, no staff filter and a user who may correct, the key's lines could be "A",
    // "20240304 20240310 -1 c", "UTC" and "12 60 0, 1,", the last with the in statuses before the
    // out statuses. The separators keep neighbouring numbers apart. Anything else that comes to
    // change a section's text must be added here, or one request is shown a section written under
    // other conditions.
    std::string key = s.id + '\n' + std::to_string(from) + ' ' + std::to_string(to) + ' ' + std::to_string(staff) +
                      (corrector ? " c\n" : " -\n") + s.time_zone + '\n' + std::to_string(s.rules.max_shift_hours) +
                      ' ' + std::to_string(s.rules.repeat_seconds);
    for (const auto* set : {&s.rules.in, &s.rules.out}) {
      key += ' ';
      for (std::size_t b = 0; b < set->size(); ++b)
        if (set->test(b)) key += std::to_string(b) + ',';
    }
    return key;
  }

  // The chosen stations' parts of the days page, in their order: those
  // the cache holds under their station's mark as it is now, the others
  // read in one go (and kept); false after an answer was sent.  The marks
  // are probed before the read, so that a change after the probe shows at
  // the next look.
  bool days_parts(Context& c, const std::vector<const Station*>& chosen, int from, int to, int staff,
                  std::vector<std::shared_ptr<const std::string>>* parts) {
    // Null marks a section still to be written. The cache fills what it can, and the last loop
    // fills the rest. With the cache off all stay null, so each station is read.
    parts->assign(chosen.size(), nullptr);
    std::vector<std::string> keys(chosen.size()), marks(chosen.size());
    if (days_cache_.on()) {
      // A station's records and corrections from the first day its pairs
      // reach back to (by its longest shift) make its days: one probe for
      // each such day among the stations, almost always one.
      std::map<int, std::vector<std::size_t>> by_since;
      for (std::size_t n = 0; n < chosen.size(); ++n) {
        report::Selection range;
        range.from = from;
        // Stations are grouped by the first day their reading needs: ten that start on the same
        // day share one probe, and an eleventh with a longer shift that reaches a day further back
        // adds a second.
        by_since[report::reading_range(range, chosen[n]->rules).from].push_back(n);
      }
      for (const auto& [since, which] : by_since) {
        std::vector<std::string> probed;
        for (const std::size_t n : which) probed.push_back(chosen[n]->id);
        std::map<std::string, std::string> now;
        std::string why;
        if (!station_marks(c.db, probed, since, &now, &why)) {
          unavailable(c.res, "days: " + why);
          return false;
        }
        // A station absent from the probe's result gets an empty mark here, and its section is
        // looked up and kept under that.
        for (const std::size_t n : which) marks[n] = now[chosen[n]->id];
      }
      for (std::size_t n = 0; n < chosen.size(); ++n) {
        keys[n] = days_key(*chosen[n], from, to, staff, may_correct(c.user, chosen[n]->id));
        (*parts)[n] = days_cache_.find(keys[n], marks[n]);
      }
    }
    // Keeps the order of `chosen`, on which the writing loop below relies.
    std::vector<const Station*> missed;
    for (std::size_t n = 0; n < chosen.size(); ++n)
      if (!(*parts)[n]) missed.push_back(chosen[n]);
    if (missed.empty()) return true;
    StationDays days;
    if (!read_days(c, missed, from, to, staff, &days)) return false;
    const auto& rows = days.rows();
    // Runs on through the rows from one section to the next: days_section leaves it at the first
    // row that is not its station's. This works because the loop visits the missed stations in the
    // order in which they were read.
    std::size_t i = 0;
    for (std::size_t n = 0; n < chosen.size(); ++n) {
      if ((*parts)[n]) continue;
      std::string part;
      days_section(&part, c.user, days, *chosen[n], rows, &i);
      // Stored under the mark probed before the read. A mark taken afterwards could belong to
      // newer records than the section shows, and the old text would be served until the next
      // change. It comes before the move below, which takes the text out of `part`.
      if (days_cache_.on()) days_cache_.keep(keys[n], marks[n], part);
      (*parts)[n] = std::make_shared<const std::string>(std::move(part));
    }
    return true;
  }

  // One station's part of the days page below its heading and approvals,
  // added to `*out`: its rows (from `*next` on, moved past them), the day
  // timelines and the totals per employee.  A month of a station is some
  // 1,500 rows: each is written straight into the page, piece by piece,
  // with no text of its own.
  static void days_section(std::string* out, const User& user, const StationDays& days, const Station& s,
                           const std::vector<StationDays::Row>& rows, std::size_t* next) {
    std::string& o = *out;
    const std::string id = escape(s.id);
    if (!s.zone_note.empty()) o += "<p>Times of " + id + " are paired as UTC: " + escape(s.zone_note) + ".</p>\n";
    if (!s.has_rules)
      o += "<p>Worked time is not computed: " + id +
           " has not said which statuses are in and out (status_in and status_out).</p>\n";
    struct Total {
      std::string name;
      int days = 0;
      long events = 0, minutes = 0;
    };
    // The map gives the totals their order. A staff number whose rows carry two names gets a line
    // for each.
    std::map<std::pair<int, std::string>, Total> totals;  // by staff number and name
    // The table's head goes first; with no rows it is taken back.
    const std::size_t table_at = o.size();
    o += "<div class=\"table-wrap\"><table class=\"days\">\n<thead><tr><th scope=\"col\">Date</th>"
         "<th scope=\"col\" class=\"n\">Staff number</th><th scope=\"col\">Name</th><th scope=\"col\">First</th>"
         "<th scope=\"col\">Last</th><th scope=\"col\" class=\"n\">Events</th><th scope=\"col\" class=\"n\">Worked</th>"
         "<th scope=\"col\">Timeline</th><th scope=\"col\">Remarks</th>" + correct_heading(user, s.id) +
         "</tr></thead>\n<tbody>\n";
    const std::size_t first_row = *next;
    // Room for some 600 bytes a row, counting all rows still left, those of later stations too, so
    // that the string is not moved again and again as it grows. 1,500 rows reserve about 900 KB.
    o.reserve(o.size() + 600 * (rows.size() - *next));
    char worked[24];
    // to_chars writes no terminating zero, so the text is taken up to the pointer it returns. 24
    // characters hold any 64-bit number with its sign.
    auto number = [&o](long n) {
      char digits[24];
      o.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
    };
    // Compares addresses, not ids: a row points to the Station object that was given to the read,
    // so `s` must be that same object and not a copy of it.
    for (; *next < rows.size() && rows[*next].station == &s; ++*next) {
      const StationDays::Row& r = rows[*next];
      const report::DayRow& day = *r.day;
      // put_worked returns how many characters it wrote into `worked`. With 0 the cell stays
      // empty, and the day adds no time to the total below.
      const std::size_t worked_n = r.days->put_worked(worked, day);
      const std::string first = day.events > 0 ? report::clock_text(day.first) : "",
                        last = day.events > 0 ? report::clock_text(day.last) : "";
      Total& t = totals[{r.employee->staff, *r.name}];
      if (t.days == 0) t.name = *r.name;
      ++t.days;
      t.events += day.events;
      // Each day is cut to whole minutes before it is added: two days of 8 hours and 40 seconds
      // total 16:00, not 16:01.
      if (worked_n > 0) t.minutes += static_cast<long>(day.worked / 60);
      o += "<tr><td>";
      o += report::date_text(day.date);
      o += "</td><td class=\"n\">";
      number(r.employee->staff);
      o += "</td><td>";
      report::put_html_text(o, *r.name);
      o += "</td><td>";
      o += first;
      o += "</td><td>";
      o += last;
      o += "</td><td class=\"n\">";
      number(day.events);
      o += "</td><td class=\"n\">";
      o.append(worked, worked_n);
      o += "</td><td><svg class=\"timeline\" viewBox=\"0 0 1440 10\" preserveAspectRatio=\"none\" role=\"img\" "
           "aria-label=\"first ";
      o += first;
      o += ", last ";
      o += last;
      o += "\">";
      // The day's bars (an in to its out) and marks (an event of no pair),
      // minutes of the day across 1440 units: each kind one path of
      // horizontal strokes along the middle, whose width the stylesheet
      // gives (the axis is the svg's background).  A month of a station is
      // some 1,500 rows: an element a bar would double the page.
      const auto marks = days.marks(r);
      // Called once for bars and once for marks; an end after the start tells a bar. The tag is
      // opened at the first stroke that fits and closed only if opened, so a day without any of a
      // kind gets no empty path. A pair from 08:00 to 16:30, seconds 28800 to 59400, becomes "M480
      // 5h510".
      const auto put_path = [&](const char* kind, bool bars) {
        bool open = false;
        for (const report::Mark& m : marks) {
          if ((m.end > m.start) != bars) continue;
          if (!open) {
            o += "<path class=\"";
            o += kind;
            o += "\" d=\"";
            open = true;
          }
          o += 'M';
          // A mark is a stroke 6 units long around its minute: an event at 08:00 starts at 477 and
          // ends at 483. One in the first three minutes of the day starts at 0, so that it does
          // not begin outside the drawing.
          number(bars ? m.start / 60 : std::max(0, m.start / 60 - 3));
          o += " 5h";
          // A pair of less than a minute divides to 0; it still gets a length of 1, as a stroke of
          // no length could not be seen.
          number(bars ? std::max(1, (m.end - m.start) / 60) : 6);
        }
        if (open) o += "\"/>";
      };
      put_path("bar", true);
      put_path("mark", false);
      o += "</svg></td><td>";
      report::put_html_text(o, r.days->remark_text(day));
      o += "</td>";
      // Asked with the same user and station as correct_heading above: the two have to agree, or
      // the rows have another number of cells than the head.
      o += correct_cell(user, s.id, day.date, r.employee->staff);
      o += "</tr>\n";
    }
    // No row belonged to this station. The string is cut back to where the table began, which
    // keeps the notes written before it, and the totals are left out.
    if (*next == first_row) {
      o.resize(table_at);
      o += "<p>No events.</p>\n";
      return;
    }
    o += "</tbody></table></div>\n";
    o += "<h2>Totals of " + id + "</h2>\n<div class=\"table-wrap\"><table class=\"totals\">\n<thead><tr>"
         "<th scope=\"col\" class=\"n\">Staff number</th><th scope=\"col\">Name</th><th scope=\"col\" class=\"n\">Days</th>"
         "<th scope=\"col\" class=\"n\">Events</th><th scope=\"col\" class=\"n\">Worked</th></tr></thead>\n<tbody>\n";
    // Without rules the worked total stays empty, since 0:00 would read as a computed result.
    for (const auto& [key, t] : totals)
      o += "<tr><td class=\"n\">" + std::to_string(key.first) + "</td><td>" + escape(t.name) + "</td><td class=\"n\">" +
           std::to_string(t.days) + "</td><td class=\"n\">" + std::to_string(t.events) + "</td><td class=\"n\">" +
           (s.has_rules ? hm_text(t.minutes) : std::string()) + "</td></tr>\n";
    o += "</tbody></table></div>\n";
  }

  void exceptions(Context& c) {
    std::vector<Station> list;
    if (!stations_of(c, &list)) return;
    int from, to, staff;
    if (!read_filters(c, &from, &to, &staff)) return;
    std::vector<const Station*> chosen;
    if (!chosen_stations(c, list, &chosen) || !within_bound(c, chosen, from, to)) return;
    StationDays days;
    // The -1 reads all employees: this page offers no staff filter.
    if (!read_days(c, chosen, from, to, -1, &days)) return;
    Frame f = c.frame("Exceptions", "/exceptions");
    f.exceptions = exception_count(c, list);
    std::string body = filters("/exceptions", list, chosen, from, to, -1, false);
    const auto& rows = days.rows();
    std::size_t i = 0;
    for (const Station* s : chosen) {
      // The rows are written apart because the heading before them needs their count. As on the
      // other pages, `i` runs on across the stations, so the rows have to come in the order of
      // `chosen`.
      std::string table;
      int count = 0;
      for (; i < rows.size() && rows[i].station == s; ++i) {
        const auto& r = rows[i];
        // A day can have several open items, and each becomes a line of its own, so the heading
        // counts items and not days.
        for (const report::RemarkItem* item : StationDays::open_items(r)) {
          ++count;
          table += "<tr><td>" + report::date_text(r.day->date) + "</td><td class=\"n\">" +
                   std::to_string(r.employee->staff) + "</td><td>" + escape(*r.name) + "</td><td>" +
                   open_item_kind(item->kind) + "</td><td>" + escape(item->text) + "</td>" +
                   correct_cell(c.user, s->id, r.day->date, r.employee->staff) + "</tr>\n";
        }
      }
      body += "<h2>" + escape(s->id) + ": " + std::to_string(count) + " open</h2>\n";
      if (count > 0)
        body += "<div class=\"table-wrap\"><table class=\"exceptions\">\n<thead><tr><th scope=\"col\">Date</th>"
                "<th scope=\"col\" class=\"n\">Staff number</th><th scope=\"col\">Name</th><th scope=\"col\">Kind</th>"
                "<th scope=\"col\">Remark</th>" + correct_heading(c.user, s->id) + "</tr></thead>\n<tbody>\n" + table +
                "</tbody></table></div>\n";
    }
    send(c, f, body);
  }

  // A page of correction_pages.h, in the frame.
  void correction_page(Context& c, Answer (*make)(central::Database&, const Asker&, const FormFields&),
                       const char* current) {
    // The functions behind the correction and approval routes decide everything and return an
    // Answer; this method alone turns it into a response. `current` is the menu entry the page
    // belongs to.
    std::vector<Station> list;
    if (!stations_of(c, &list)) return;
    // For a GET the parameters are the query's, for a POST the form's fields. The Answer is then
    // looked at in a fixed order: trouble gives a 503, then not_found a 404, then a location a
    // redirect, and only what is left is shown as a page with its own status.
    const Answer a = make(c.db, c.asker(list), c.req.params);
    if (!a.trouble.empty()) return unavailable(c.res, a.trouble);
    if (a.not_found) return not_found(c.res);
    if (!a.location.empty()) return c.res.set_redirect(a.location, 303);
    c.res.status = a.status;
    Frame f = c.frame(a.title, current);
    f.exceptions = exception_count(c, list);
    send(c, f, a.body);
  }

  void stations(Context& c) {
    std::vector<Station> list;
    if (!stations_of(c, &list)) return;
    std::vector<StationHealth> rows;
    std::string why;
    if (!station_health(c.db, ids(list), settings_.stale_minutes, &rows, &why)) return unavailable(c.res, why);
    Frame f = c.frame("Stations", "/stations");
    f.exceptions = exception_count(c, list);
    std::string body =
        "<div class=\"table-wrap\"><table class=\"stations\">\n<thead><tr><th scope=\"col\">Station</th>"
        "<th scope=\"col\">Last record (local time)</th><th scope=\"col\">Arrived</th><th scope=\"col\">Last contact</th>"
        "<th scope=\"col\" class=\"n\">Records today</th><th scope=\"col\" class=\"n\">Employees</th>"
        "<th scope=\"col\">Time zone</th><th scope=\"col\">Program</th></tr></thead>\n<tbody>\n";
    for (const auto& h : rows)
      body += "<tr><td>" + escape(h.id) + "</td><td>" + escape(h.last_record_local) + "</td><td>" +
              escape(h.last_record_at) + "</td><td>" + escape(h.last_contact) +
              (h.stale ? " <span class=\"stale\">not in contact</span>" : "") + "</td><td class=\"n\">" +
              std::to_string(h.records_today) + "</td><td class=\"n\">" + std::to_string(h.employees) + "</td><td>" +
              escape(h.time_zone) + "</td><td>" + escape(h.program_version) + "</td></tr>\n";
    body += "</tbody></table></div>\n";
    send(c, f, body);
  }

  // after_change calls this as well, after a refused change, so that the reason stands above the
  // current list.
  void users(Context& c, const std::string& message) {
    std::vector<User> all;
    std::string why;
    if (!list_users(c.db, &all, &why)) return unavailable(c.res, why);
    const Frame f = c.frame("Users", "/users");
    const std::string token = token_field(f.token);
    std::string body;
    if (!message.empty()) body += "<p class=\"error\" role=\"alert\">" + escape(message) + "</p>\n";
    body += "<div class=\"table-wrap\"><table class=\"users\">\n<thead><tr><th scope=\"col\">User</th><th scope=\"col\">Role</th>"
            "<th scope=\"col\">Stations</th><th scope=\"col\">State</th><th scope=\"col\">Change</th></tr></thead>\n<tbody>\n";
    int n = 0;
    for (const auto& u : all) {
      ++n;
      std::string stations;
      for (const auto& s : u.stations) stations += (stations.empty() ? "" : " ") + s;
      // A number ties each label to its input, so a user's name need not fit the form of an HTML
      // id. Admins are counted too, although they have no such input; the gaps do no harm.
      const std::string id = "u" + std::to_string(n);
      body += "<tr><td>" + escape(u.name) + "</td><td>" + role_name(u.role) + "</td><td>" + escape(stations) +
              "</td><td>" + (u.disabled ? "disabled" : "active") + "</td><td>";
      if (u.role != Role::admin)
        body += "<form method=\"post\" action=\"/users/stations\">" + token + "<input type=\"hidden\" name=\"name\" value=\"" +
                escape(u.name) + "\"><label for=\"" + id + "\">Stations of " + escape(u.name) + "</label> <input id=\"" + id +
                "\" name=\"stations\" value=\"" + escape(stations) + "\"> <button type=\"submit\">Set stations</button></form>";
      // The button also stands beside the admin's own name; user_disable refuses that case.
      if (!u.disabled)
        body += "<form method=\"post\" action=\"/users/disable\">" + token + "<input type=\"hidden\" name=\"name\" value=\"" +
                escape(u.name) + "\"><button type=\"submit\">Disable " + escape(u.name) + "</button></form>";
      body += "</td></tr>\n";
    }
    // The options have no value attribute, so the browser posts their text: each must be a name
    // that parse_role accepts.
    body += "</tbody></table></div>\n<h2>Add a user</h2>\n<form class=\"stack\" method=\"post\" action=\"/users/add\">" + token +
            "\n<label for=\"new-name\">User name</label><input id=\"new-name\" name=\"name\" required maxlength=\"64\">\n"
            "<label for=\"new-role\">Role</label><select id=\"new-role\" name=\"role\"><option>viewer</option>"
            "<option>timekeeper</option><option>admin</option></select>\n"
            "<label for=\"new-stations\">Stations (separated by blanks)</label><input id=\"new-stations\" name=\"stations\">\n"
            "<label for=\"new-password\">Password</label><input id=\"new-password\" name=\"password\" type=\"password\" "
            "autocomplete=\"new-password\" required>\n<button type=\"submit\">Add user</button>\n</form>\n";
    send(c, f, body);
  }

  // Blank-separated station ids; false (and a message) when one is malformed.
  static bool station_list(const std::string& text, std::vector<std::string>* out, std::string* message) {
    // Commas separate as blanks do: "A1, B2" gives A1 and B2, and text of separators alone gives
    // an empty list, which is valid. When an id is malformed, `*out` already holds the ones before
    // it, so the caller must drop the list.
    std::size_t pos = 0;
    while (pos < text.size()) {
      const auto start = text.find_first_not_of(" ,", pos);
      if (start == std::string::npos) break;
      auto end = text.find_first_of(" ,", start);
      if (end == std::string::npos) end = text.size();
      const std::string id = text.substr(start, end - start);
      if (!valid_name(id)) {
        *message = "'" + id + "' is not a station id (1 to 64 letters, digits, '.', '_', '-')";
        return false;
      }
      out->push_back(id);
      pos = end;
    }
    return true;
  }

  // Success ends in a redirect, so that a reload of the page does not repeat the change. Otherwise
  // the list is shown again with the reason and status 400.
  void after_change(Context& c, bool ok, const std::string& why) {
    if (ok) {
      c.res.set_redirect("/users", 303);
    } else {
      c.res.status = 400;
      users(c, why);
    }
  }

  void user_add(Context& c) {
    User u;
    u.name = c.req.get_param_value("name");
    std::string message;
    const std::string password = c.req.get_param_value("password");
    if (!valid_name(u.name)) return after_change(c, false, "A user name has 1 to 64 letters, digits, '.', '_', '-'.");
    if (!parse_role(c.req.get_param_value("role"), &u.role)) return after_change(c, false, "No such role.");
    // Counted in bytes. The upper limit is the one login() applies: a longer password could be set
    // here but would be refused at each sign-in.
    if (password.size() < 8 || password.size() > 1024) return after_change(c, false, "A password has at least 8 characters.");
    if (!station_list(c.req.get_param_value("stations"), &u.stations, &message)) return after_change(c, false, message);
    std::string why;
    // after_change takes `why` by reference, so it sees what add_user wrote there, whichever
    // argument is evaluated first.
    after_change(c, add_user(c.db, c.actor(), u, password, &why), why);
  }

  void user_stations(Context& c) {
    std::vector<std::string> list;
    std::string message, why;
    const std::string name = c.req.get_param_value("name");
    if (!station_list(c.req.get_param_value("stations"), &list, &message)) return after_change(c, false, message);
    after_change(c, valid_name(name) && set_stations(c.db, c.actor(), name, list, &why), why);
  }

  void user_disable(Context& c) {
    std::string why;
    const std::string name = c.req.get_param_value("name");
    // The admin who asks stays active, so a site with a single admin cannot end up with nobody
    // able to manage its users.
    if (name == c.user.name) return after_change(c, false, "You cannot disable yourself.");
    after_change(c, valid_name(name) && disable_user(c.db, c.actor(), name, &why), why);
  }

  void audit_page(Context& c) {
    // Sorted by id and not by time, so entries of the same second keep a fixed order. The limit
    // keeps the page's size steady however long the table grows.
    const Rows r = run(c.db,
                       "SELECT to_char(at, 'YYYY-MM-DD HH24:MI:SS TZH'), actor, address, action, detail FROM audit "
                       "ORDER BY id DESC LIMIT 500");
    if (!r.ok()) return unavailable(c.res, r.error());
    std::string body =
        "<p>The newest 500 entries, newest first.</p>\n<div class=\"table-wrap\"><table class=\"audit\">\n<thead><tr>"
        "<th scope=\"col\">When</th><th scope=\"col\">Who</th><th scope=\"col\">From</th><th scope=\"col\">What</th>"
        "<th scope=\"col\">Detail</th></tr></thead>\n<tbody>\n";
    for (int i = 0; i < r.count(); ++i)
      body += "<tr><td>" + escape(r.at(i, 0)) + "</td><td>" + escape(r.at(i, 1)) + "</td><td>" + escape(r.at(i, 2)) +
              "</td><td>" + escape(r.at(i, 3)) + "</td><td>" + escape(r.at(i, 4)) + "</td></tr>\n";
    body += "</tbody></table></div>\n";
    send(c, c.frame("Audit", "/audit"), body);
  }

  // The payroll file and its page: timekeepers and admins.
  void payroll(Context& c, bool file) {
    // The role is checked here because admin_only would shut out timekeepers too. A viewer gets
    // the answer of a page that does not exist, as on the admin pages.
    if (c.user.role == Role::viewer) return not_found(c.res);
    std::vector<Station> list;
    if (!stations_of(c, &list)) return;
    int from, to, staff;
    if (!read_filters(c, &from, &to, &staff)) return;
    const std::string station = c.req.get_param_value("station");
    // An empty station means all of the user's here, unlike chosen_stations, where it means the
    // first. The "*" of the other filters is no station's id and so ends in a 404.
    std::vector<std::string> chosen;
    for (const auto& s : list)
      if (station.empty() || s.id == station) chosen.push_back(s.id);
    if (!station.empty() && chosen.empty()) return not_found(c.res);
    std::string why;
    if (file) {
      const std::string format = c.req.get_param_value("format");
      if (format != "csv" && format != "xlsx") {
        c.res.status = 400;
        return send(c, c.frame("Bad request", c.req.path), "<p class=\"error\">The format is csv or xlsx.</p>\n");
      }
      // Many stations are read apart on more connections, as many as are
      // free now (never waiting for one), up to a few.
      std::vector<Pool::Lease> more;
      std::vector<central::Database*> connections = {&c.db};
      // A further connection is taken for each started group of 16 stations: 16 stay on the
      // request's own, 17 take a second, and 81 or more ask for all six. When none is free, the
      // file is read on those already held.
      while (connections.size() < kPayrollConnections && chosen.size() > connections.size() * kStationsPerConnection) {
        auto lease = pool_.take(&why, false);
        if (!lease) break;
        connections.push_back(&*lease);
        // The leases are kept to the end of the request. Left in the loop, each would end with its
        // turn and the pool could hand the connection to another request while this one reads on
        // it.
        more.push_back(std::move(lease));
      }
      // A month of a thousand stations is some 600 MB of days; a year of
      // them would be ten times that.
      const int64_t days = attendance::days_from_civil(to / 10000, to / 100 % 100, to % 100) -
                           attendance::days_from_civil(from / 10000, from / 100 % 100, from % 100) + 1;
      // 1,200 stations for 30 days make exactly 36,000 and pass; for 31 days they make 37,200 and
      // get a 400.
      if (static_cast<int64_t>(chosen.size()) * days > kMostPayrollStationDays) {
        c.res.status = 400;
        return send(c, c.frame("Bad request", c.req.path),
                    "<p class=\"error\">A payroll file holds at most " + std::to_string(kMostPayrollStationDays) +
                        " station-days (here " + std::to_string(chosen.size()) + " stations for " +
                        std::to_string(days) + " days); choose a station or fewer days.</p>\n");
      }
      PayrollFile out;
      if (!payroll_file(connections, chosen, station, from, to, format == "xlsx", &out, &why)) {
        // A failure has two kinds: a workbook with too many rows is a matter of the chosen range,
        // so the user is told why with a 400; anything else is reported as a 503.
        if (!out.too_large) return unavailable(c.res, why);
        c.res.status = 400;
        return send(c, c.frame("Bad request", c.req.path), "<p class=\"error\">" + escape(why) + "</p>\n");
      }
      // The name goes into the header as it stands, so it must hold no quotes or line breaks.
      c.res.set_header("Content-Disposition", "attachment; filename=\"" + out.name + "\"");
      c.res.set_content(std::move(out.bytes), out.content_type);
      return;
    }
    std::vector<ApprovalState> states;
    // The page shows approval states and reads no days, so the bound on station-days does not
    // apply to it.
    if (!approval_states(c.db, chosen, from, to, &states, &why)) return unavailable(c.res, why);
    Frame f = c.frame("Payroll file", "/payroll");
    f.exceptions = exception_count(c, list);
    send(c, f, payroll_body(list, station, from, to, states));
  }

  // employee_payroll calls this as well, with the reason for a refusal. The form's `station` field
  // has the same name as the query's, so the same station is shown again.
  void employees(Context& c, const std::string& message) {
    std::vector<Station> list;
    if (!stations_of(c, &list)) return;
    const Frame f = c.frame("Employees", "/employees");
    if (list.empty()) return send(c, f, "<p>There is no station yet.</p>\n");
    std::vector<const Station*> chosen;
    if (!chosen_stations(c, list, &chosen)) return;
    // The page lists one station at a time; when all are asked for, the first is taken.
    const Station* s = chosen.front();
    std::vector<EmployeeEntry> rows;
    std::string why;
    if (!station_employees(c.db, s->id, &rows, &why)) return unavailable(c.res, why);
    send(c, f, employees_body(list, *s, rows, f.token, message));
  }

  void employee_payroll(Context& c) {
    std::vector<Station> list;
    if (!stations_of(c, &list)) return;
    const std::string station = c.req.get_param_value("station"), staff = c.req.get_param_value("staff");
    const std::string number = c.req.get_param_value("payroll_no");
    // The station must be one that the user can see, so an unknown id ends in a 404 before
    // anything is written.
    bool known = false;
    for (const auto& s : list) known = known || s.id == station;
    if (!known) return not_found(c.res);
    auto refuse = [&](const std::string& message) {
      c.res.status = 400;
      employees(c, message);
    };
    // The same rule as in read_filters, except that an empty number is refused: there it means all
    // employees, while a change needs one. The length and digit tests also keep std::stoi from
    // throwing.
    if (staff.empty() || staff.size() > 3 || staff.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(staff) > 255)
      return refuse("Staff number: '" + staff + "' is not a number from 0 to 255.");
    if (!valid_payroll_no(number))
      return refuse("A payroll number has 1 to 32 letters, digits, '.', '_', '/', '-' (empty removes it).");
    std::string message;
    // `message` serves two outcomes: when refused it is shown to the user above the list, when
    // failed it goes to the program's messages and the user sees the general page.
    switch (set_payroll_number(c.db, c.user.name, c.address, station, std::stoi(staff), number, &message)) {
      case Change::done:
        return c.res.set_redirect("/employees?station=" + url_encoded(station), 303);
      case Change::refused:
        return refuse(message);
      case Change::not_found:
        return not_found(c.res);
      case Change::failed:
        return unavailable(c.res, message);
    }
  }

  // A reference to the object given to serve(), which has to outlive the App.
  const Settings& settings_;
  // Members are destroyed in reverse order, so the counts below end while the pool still exists.
  Pool pool_;
  OpenItemCounts open_items_;  // after the pool: it holds connections of it
  DaysCache days_cache_;
};

}  // namespace

// Blocks until the server has been stopped, then returns kExitDone; when libsodium or the
// listening socket cannot be set up, it returns kExitUsage without having served anything.
int serve(const Settings& settings) {
  if (!secrets_ready()) {
    messages::say("libsodium cannot start");
    return stationdir::kExitUsage;
  }
  // SIGINT and SIGTERM are taken by one thread that stops the server, so
  // no handler runs inside the library's threads.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocked before the first thread is started, as new threads inherit the mask. A thread without
  // it could receive the signal itself, and its default action would end the process in the middle
  // of a request.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A write to a connection that the client has closed would otherwise end the whole process;
  // ignored, the signal leaves just a failed write for the library to handle.
  signal(SIGPIPE, SIG_IGN);
  httplib::Server svr;
  App app(settings);
  app.install(svr);
  // The listening socket: SO_REUSEADDR only (not the library's
  // SO_REUSEPORT, under which a second server on the same port would
  // silently take half the connections), and a backlog for bursts of
  // clients connecting at once rather than the library's 5.
  int listening = -1;
  // The library calls this with the new socket before it binds it. The descriptor is remembered,
  // as the backlog can only be set once the socket is bound.
  svr.set_socket_options([&listening](int fd) {
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listening = fd;
  });
  const std::string where = settings.listen_host + ":" + std::to_string(settings.listen_port);
  if (!svr.bind_to_port(settings.listen_host, settings.listen_port)) {
    messages::say("cannot listen on " + where + ": " + std::strerror(errno));
    return stationdir::kExitUsage;
  }
  // A second listen() on a socket that already listens changes only its backlog; the system may
  // cap the number at its own limit.
  if (listening >= 0) ::listen(listening, 1024);
  // sigwait takes the blocked signal as an ordinary return, and stop() then makes the listening
  // call below return. The thread is started after the last early return above: destroying a
  // std::thread that was not joined ends the program.
  std::thread stopper([&] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    svr.stop();
  });
  messages::say("listening on " + where);
  // Returns after stop(), or when listening ends by itself.
  svr.listen_after_bind();
  // Ended by other means than a signal: wake the stopper with one of its own.
  pthread_kill(stopper.native_handle(), SIGTERM);
  // The stopper uses `svr` and `stop_signals` of this function, so it has to end before they go.
  stopper.join();
  return stationdir::kExitDone;
}

}  // namespace web
