// The web application on the real server and a real database: sign-in,
// sessions, form tokens, roles, escaping, and the pages' figures against
// the report's.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <ctime>
#include <regex>

#include "central/migrations.h"
#include "support/postgres/pg_server.h"
#include "web/settings.h"
#include "web/throttle.h"
#include "web/web_client.h"
#include "web/web_site.h"

namespace {

using webtest::Client;
using webtest::Site;

// Each case is one whole settings file, written out, read back and judged by the error text beside
// it. An empty error marks the one good file, which sets every key the table knows to be valid. To
// cover a new key, add it to that file with a value unlike its default, and add a bad value of its
// own.
TEST(WebSettings, ReadsEveryKeyAndNamesFileLineAndKeyOfABadOne) {
  const std::string path = "/tmp/zavorin-web-settings-test.conf";
  struct Case {
    std::string text, error;  // error: empty when the file is good
  } cases[] = {
      {"# all of them\ndatabase = service=central\nlisten = [::1]:9000\ncookie_secure = off\n"
       "session_minutes = 30\ntrusted_proxy = 127.0.0.1\nstale_minutes = 5\ndays_cache_mb = 0\n", ""},
      {"database = host=db password=secret\n", ":1: key 'database': the connection string holds a password"},
      {"\n\nlisten = 8080\n", ":3: key 'listen': '8080' is not ADDRESS:PORT"},
      {"listen = localhost:8080\n", ":1: key 'listen'"},
      {"listen = 127.0.0.1:70000\n", ":1: key 'listen'"},
      {"cookie_secure = maybe\n", ":1: key 'cookie_secure'"},
      {"session_minutes = 0\n", ":1: key 'session_minutes'"},
      {"stale_minutes = ten\n", ":1: key 'stale_minutes'"},
      {"days_cache_mb = -1\n", ":1: key 'days_cache_mb': '-1' is not a number of megabytes from 0 to 65536"},
      {"days_cache_mb = 65537\n", ":1: key 'days_cache_mb'"},
      {"trusted_proxy = proxy.example\n", ":1: key 'trusted_proxy'"},
      {"colour = blue\n", ":1: key 'colour': unknown key"},
      {"just words\n", ":1: not a 'key = value' line"},
  };
  for (const Case& c : cases) {
    { std::ofstream(path) << c.text; }
    // A fresh Settings for each case, so that nothing read from an earlier file can stand in for a
    // value this one failed to set. The stream above was a temporary, so the text is flushed and
    // the file closed before it is read.
    web::Settings s;
    std::string error;
    const bool ok = web::read_settings(path, &s, &error);
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << error;
      // The listen address was written as [::1]:9000: the brackets part the host from the port and
      // must be gone from listen_host. Several values here differ from the defaults checked at the
      // end (port 9000 against 8080, cookie off against on, cache 0 against 64), so a key that was
      // skipped would show.
      EXPECT_EQ(s.database, "service=central");
      EXPECT_EQ(s.listen_host, "::1");
      EXPECT_EQ(s.listen_port, 9000);
      EXPECT_FALSE(s.cookie_secure);
      EXPECT_EQ(s.session_minutes, 30);
      EXPECT_EQ(s.trusted_proxy, "127.0.0.1");
      EXPECT_EQ(s.stale_minutes, 5);
      EXPECT_EQ(s.days_cache_mb, 0);
    } else {
      EXPECT_FALSE(ok) << c.text;
      // Position 0 means the message begins with the path and the expected text; what follows is
      // free. So a case may give the whole message or stop after the key, as the one for port
      // 70000 does.
      EXPECT_EQ(error.find(path + c.error), 0u) << "got: " << error;
    }
  }
  // An object no file has touched: the server listens on loopback alone and marks its cookie
  // Secure unless the settings say otherwise.
  web::Settings defaults;
  EXPECT_EQ(defaults.listen_host + ":" + std::to_string(defaults.listen_port), "127.0.0.1:8080");
  EXPECT_TRUE(defaults.cookie_secure);
  EXPECT_EQ(defaults.days_cache_mb, 64);
  std::remove(path.c_str());
}

// The wait is what remains of a delay of 30 s at the fifth failure, doubled by each further one
// and capped at 900 s, less the time since the latest. Seven failures give 30 * 2 * 2 = 120 s, and
// 10 s after the latest 110 remain. Ten would give 960 and are cut to 900.
TEST(SignInThrottle, FiveFailuresAreFreeThenTheWaitDoublesUpToTheWindow) {
  // Any moment will do, as long as it is later than the largest latest_ago: the function is given
  // both the latest failure and now, so the test needs no clock and no sleeping.
  const int64_t t = 1000000;
  struct Case {
    int failures;
    int64_t latest_ago, wait;
  } cases[] = {
      {0, 0, 0}, {4, 0, 0},       {5, 0, 30},   {5, 29, 1},  {5, 30, 0},
      {6, 0, 60}, {7, 10, 110},   {10, 0, 900}, {40, 0, 900},
  };
  // The case of 40 failures guards the doubling itself: 30 * 2^35 seconds does not fit in 32 bits,
  // so the cap has to hold without an overflow on the way. The case 30 s after the fifth failure
  // shows the wait ending at exactly 0, neither 1 nor below zero.
  for (const Case& c : cases)
    EXPECT_EQ(web::sign_in_wait(c.failures, t - c.latest_ago, t), c.wait)
        << c.failures << " failures, the latest " << c.latest_ago << " s ago";
}

// Gives each test a Site of its own, so that counts such as "one session" or "no corrections" can
// be checked exactly. SetUp makes the site but starts no server: a test first ships records and
// adds users as it needs, then calls start(), or site().start() with settings of its own.
class WebApp : public ::testing::Test {
 protected:
  // The Site is named after the running test, in lower case and cut to 40 characters; with the
  // prefix that makes at most 44, within the 63 bytes PostgreSQL keeps of a name. The suite's name
  // is no part of it, so two tests must differ within their first 40 characters, those of derived
  // fixtures included.
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::string db;
    // std::tolower is defined for values of unsigned char and EOF, and a plain char may be
    // negative; hence the cast before the call.
    for (char c : name) db += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    site_ = std::make_unique<Site>("web_" + db.substr(0, 40));
    // A fatal failure in SetUp makes GoogleTest skip the test's body, so a body may take it that
    // site_ is there and usable.
    ASSERT_TRUE(site_->ok()) << site_->failure();
  }
  // The admin "root" is made before the server runs, and many tests below sign in as that user. A
  // test that calls site().start() itself, to pass extra settings or to change the database first,
  // has to add the user on its own.
  void start() {
    ASSERT_TRUE(site_->add_user("root", "admin", {}, "admin-password")) << site_->failure();
    ASSERT_TRUE(site_->start()) << site_->failure();
  }
  Site& site() { return *site_; }
  std::unique_ptr<Site> site_;
};

// The table picks answers of different origin: a page, a redirect, an unknown path, a refused
// sign-in, a static file and a form refused for want of a session. A header set in the page code
// alone would be absent from some of them.
TEST_F(WebApp, EveryAnswerCarriesTheSecurityHeaders) {
  start();
  Client c(site().port());
  struct Case {
    const char* method;
    const char* path;
    int status;
  } cases[] = {{"GET", "/login", 200}, {"GET", "/", 303},         {"GET", "/no/such/page", 404},
               {"POST", "/login", 401}, {"GET", "/static/web.css", 200}, {"POST", "/logout", 403}};
  for (const Case& k : cases) {
    // The same form goes to both POST paths. At /login it is a wrong name and password, hence 401;
    // at /logout its fields mean nothing, and the answer is 403 because no session and no token
    // come with it.
    auto r = std::string(k.method) == "GET" ? c.get(k.path) : c.post(k.path, {{"name", "x"}, {"password", "y"}});
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, k.status) << k.method << " " << k.path;
    EXPECT_EQ(r->get_header_value("Content-Security-Policy"), "default-src 'self'; frame-ancestors 'none'") << k.path;
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff") << k.path;
    EXPECT_EQ(r->get_header_value("Referrer-Policy"), "same-origin") << k.path;
  }
}

// Follows one browser from the form through two refusals to a session, then signs in from a second
// client. The order matters to the last checks, which read the audit log as one sequence.
TEST_F(WebApp, SignInGivesANewSessionWhoseIdTheDatabaseKeepsOnlyAsAHash) {
  start();
  Client c(site().port());
  auto page = c.get("/login");
  ASSERT_TRUE(page);
  for (const char* label : {">User name</label>", ">Password</label>", ">Sign in</button>"})
    EXPECT_NE(page->body.find(label), std::string::npos) << label;

  // The same answer whether or not the user exists.
  auto unknown = c.post("/login", {{"name", "nobody"}, {"password", "admin-password"}}, false);
  // The last argument false sends the form just as it is given. Where it is left out, as in later
  // tests, the client adds the token of its session.
  auto wrong = c.post("/login", {{"name", "root"}, {"password", "wrong-password"}}, false);
  ASSERT_TRUE(unknown && wrong);
  EXPECT_EQ(unknown->status, 401);
  // The bodies are compared byte for byte: one different word would tell a stranger which user
  // names exist. That no cookie was set is checked below, before the sign-in that succeeds.
  EXPECT_EQ(unknown->body, wrong->body);
  EXPECT_NE(wrong->body.find("User name or password is wrong."), std::string::npos);
  EXPECT_TRUE(c.cookie().empty());

  auto r = c.post("/login", {{"name", "root"}, {"password", "admin-password"}}, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(r->get_header_value("Location"), "/");
  // regex_match must cover the whole header, so an attribute more, one missing or another order
  // fails. The id is 64 hexadecimal digits, which is 32 bytes.
  const std::string set = r->get_header_value("Set-Cookie");
  EXPECT_TRUE(std::regex_match(set, std::regex("kadrun_session=[0-9a-f]{64}; HttpOnly; SameSite=Strict; Path=/")))
      << set;  // no Secure: this site has cookie_secure = off
  const std::string first = c.cookie();
  // The cookie's value must not be found as id_hash. The count on the next line belongs to this
  // check: without a row in the table, the 0 here would prove nothing.
  EXPECT_EQ(site().query("SELECT count(*) FROM web_sessions WHERE id_hash = '" + first + "'"), "0");
  EXPECT_EQ(site().query("SELECT count(*) FROM web_sessions"), "1");
  auto home = c.get("/");
  ASSERT_TRUE(home);
  EXPECT_EQ(home->status, 200);
  EXPECT_NE(home->body.find("<h1>Present now</h1>"), std::string::npos);

  // A second client signs in as the same user while the first session still stands; its id must be
  // a new one.
  Client again(site().port());
  ASSERT_TRUE(again.sign_in("root", "admin-password")) << again.last_answer();
  EXPECT_NE(again.cookie(), first);
  // Read in the order of the ids: the user added by start(), the unknown name, the wrong password,
  // then the two sign-ins. Both failures are logged alike, whether or not the user exists.
  EXPECT_EQ(site().query("SELECT string_agg(action, ',' ORDER BY id) FROM audit"),
            "add user,failed sign-in,failed sign-in,sign in,sign in");
  // The passwords tried above all contain this word, so the search finds one that slipped into the
  // log's detail.
  EXPECT_EQ(site().query("SELECT count(*) FROM audit WHERE detail LIKE '%password%'"), "0");
}

// Starts the server itself, to hand it one more settings line than start() does. The search
// includes the separator "; ", so that it finds an attribute and not part of a value.
TEST_F(WebApp, SecureCookieUnlessTurnedOff) {
  ASSERT_TRUE(site().add_user("root", "admin", {}, "admin-password"));
  ASSERT_TRUE(site().start("cookie_secure = on\n")) << site().failure();
  Client c(site().port());
  auto r = c.post("/login", {{"name", "root"}, {"password", "admin-password"}}, false);
  ASSERT_TRUE(r);
  EXPECT_NE(r->get_header_value("Set-Cookie").find("; Secure"), std::string::npos);
}

// The newest version's row is taken out after the user is added, so the database looks one version
// behind while its tables are as they were. The server must still start: it answers 503 and puts
// the remedy in its log, where the operator looks.
TEST_F(WebApp, ADatabaseNotYetBroughtUpToThisProgramsVersionIsSaidRatherThanFailingPageByPage) {
  const std::string known = std::to_string(central::known_schema_version());
  ASSERT_TRUE(site().add_user("root", "admin", {}, "admin-password"));
  ASSERT_TRUE(site().exec("DELETE FROM kadrun_schema_version WHERE version = " + known));
  ASSERT_TRUE(site().start()) << site().failure();
  Client c(site().port());
  auto r = c.post("/login", {{"name", "root"}, {"password", "admin-password"}}, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  // The number is taken from the program and not written out, so a new migration needs no change
  // here. The text stops inside the command, which leaves the rest of the message free.
  EXPECT_NE(site().server_log().find("this program needs version " + known + " (kadrun web --create-schema"),
            std::string::npos)
      << site().server_log();
}

// The list mixes pages for everyone with those for admins and a CSV download. All send a stranger
// to the same place, so the answer does not tell which paths need a higher role.
TEST_F(WebApp, NoOneSignedInIsSentToSignIn) {
  start();
  Client c(site().port());
  for (const char* path : {"/", "/days", "/days.csv", "/exceptions", "/stations", "/users", "/audit"}) {
    auto r = c.get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 303) << path;
    EXPECT_EQ(r->get_header_value("Location"), "/login") << path;
  }
  // 64 times 'a' has the form of a real session id, hexadecimal digits and the right length. What
  // is tested is therefore an id that no session has, not a malformed one.
  c.set_cookie(std::string(64, 'a'));
  auto forged = c.get("/");
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 303);
}

// One form is sent four ways, and the token is the one thing that differs: none, another
// session's, a GET in place of a POST, and the right one. The success at the end shows that the
// earlier refusals were not for the form's contents.
TEST_F(WebApp, AStateChangeNeedsAPostWithTheSessionsToken) {
  start();
  Client admin(site().port());
  ASSERT_TRUE(admin.sign_in("root", "admin-password")) << admin.last_answer();
  // Reading a page gives the client the token that its later posts carry; without this the post
  // with a token at the end would have none to send.
  ASSERT_TRUE(admin.get("/users"));
  const httplib::Params add = {{"name", "eve"}, {"role", "viewer"}, {"stations", ""}, {"password", "eve-password"}};
  auto no_token = admin.post("/users/add", add, false);
  ASSERT_TRUE(no_token);
  EXPECT_EQ(no_token->status, 403);
  // Another session's token is no good either.
  Client other(site().port());
  ASSERT_TRUE(other.sign_in("root", "admin-password")) << other.last_answer();
  ASSERT_TRUE(other.get("/users"));
  // A copy, so that the form in add stays without a token for the last post, where the client puts
  // in its own. The other session belongs to the same user, which shows that the token is bound to
  // the session and not to the user.
  httplib::Params foreign = add;
  foreign.emplace("token", other.token());
  auto wrong_token = admin.post("/users/add", foreign, false);
  ASSERT_TRUE(wrong_token);
  EXPECT_EQ(wrong_token->status, 403);
  // Nor does a GET change anything.
  auto by_get = admin.get("/logout");
  ASSERT_TRUE(by_get);
  EXPECT_EQ(by_get->status, 404);
  EXPECT_EQ(site().query("SELECT count(*) FROM web_users WHERE name = 'eve'"), "0");
  EXPECT_EQ(admin.get("/")->status, 200);

  auto with_token = admin.post("/users/add", add);
  ASSERT_TRUE(with_token);
  EXPECT_EQ(with_token->status, 303);
  EXPECT_EQ(site().query("SELECT role FROM web_users WHERE name = 'eve'"), "viewer");
}

// Two stations with one employee present at each, and a viewer allowed to see the first. ANNA must
// appear and BORIS must not, on the pages that name a station and on the home page that names
// none.
TEST_F(WebApp, AStationTheUserMayNotSeeIsNotFoundLikeOneThatDoesNotExist) {
  auto& a = site().station("door-a");
  auto& b = site().station("door-b");
  // webtest::moment(n) is the time n seconds before now, so both came in an hour ago and count as
  // present on the home page.
  a.append("ANNA", webtest::record(3, "ANNA", "R&D", 1, webtest::moment(3600)));
  b.append("BORIS", webtest::record(4, "BORIS", "R&D", 1, webtest::moment(3600)));
  ASSERT_EQ(site().ship(a), 0);
  ASSERT_EQ(site().ship(b), 0);
  ASSERT_TRUE(site().add_user("va", "viewer", {"door-a"}, "viewer-password"));
  start();
  Client v(site().port());
  ASSERT_TRUE(v.sign_in("va", "viewer-password")) << v.last_answer();
  auto own = v.get("/days?station=door-a");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200);
  EXPECT_NE(own->body.find("ANNA"), std::string::npos);
  auto home = v.get("/");
  ASSERT_TRUE(home);
  EXPECT_NE(home->body.find("ANNA"), std::string::npos);
  EXPECT_EQ(home->body.find("BORIS"), std::string::npos);
  EXPECT_EQ(home->body.find("door-b"), std::string::npos);
  // The page for a station that does not exist is the yardstick. The answers below must equal it
  // byte for byte, so the viewer cannot tell a hidden station, or a page for admins, from one that
  // was never there.
  const std::string missing = v.get("/days?station=door-x")->body;
  for (const char* path : {"/days?station=door-b", "/days.csv?station=door-b", "/exceptions?station=door-b",
                           "/days?station=door-x", "/users", "/audit"}) {
    auto r = v.get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_EQ(r->body, missing) << path;
    EXPECT_EQ(r->body.find("BORIS"), std::string::npos) << path;
  }
  // The client adds its own good token here, so the post is refused for the user's role and not
  // for its form.
  auto forged = v.post("/users/add", {{"name", "mallory"}, {"role", "admin"}, {"password", "mallory-password"}});
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 404);
  EXPECT_EQ(site().query("SELECT count(*) FROM web_users WHERE name = 'mallory'"), "0");
}

TEST_F(WebApp, AfterFiveWrongPasswordsEvenTheRightOneIsRefused) {
  start();
  // A new client for each try: the count has to follow the user or the address and not a cookie,
  // or a fresh browser would start again from nothing. Five is the number at which the throttle
  // first makes anyone wait.
  for (int i = 0; i < 5; ++i) {
    Client c(site().port());
    EXPECT_FALSE(c.sign_in("root", "wrong-" + std::to_string(i)));
  }
  Client c(site().port());
  auto r = c.post("/login", {{"name", "root"}, {"password", "admin-password"}}, false);
  ASSERT_TRUE(r);
  // The answer is 429 and not 401, and it comes although the password is right. No cookie is set
  // and no session row written, so the refusal happens before a session is made.
  EXPECT_EQ(r->status, 429);
  EXPECT_TRUE(c.cookie().empty());
  EXPECT_EQ(site().query("SELECT count(*) FROM web_sessions"), "0");
  // Once the wait is over (the failures moved back in time), the right one passes.
  site().exec("UPDATE web_sign_in_failures SET at = at - interval '20 minutes'");
  EXPECT_TRUE(c.sign_in("root", "admin-password")) << c.last_answer();
}

// Four ways for a session to end, one after the other on the same user: sign-out, idle time, a new
// password and disabling. Each begins with a session shown to work, so that its end is the doing
// of the step between.
TEST_F(WebApp, SignOutDisablingAndANewPasswordEndSessionsAndTheIdleTimeoutHolds) {
  ASSERT_TRUE(site().add_user("vera", "viewer", {}, "vera-password"));
  start();
  // Returns a client whose session has just answered a page with 200. EXPECT is used because
  // ASSERT needs a function that returns nothing.
  auto signed_in = [&] {
    auto c = std::make_unique<Client>(site().port());
    EXPECT_TRUE(c->sign_in("vera", "vera-password")) << c->last_answer();
    EXPECT_EQ(c->get("/")->status, 200);
    return c;
  };
  // An ended session shows as the redirect to the sign-in page. A request that got no answer at
  // all counts as not gone, so a server that has died does not pass for a signed-out user.
  auto gone = [&](Client& c) {
    auto r = c.get("/");
    return r && r->status == 303;
  };
  auto out = signed_in();
  EXPECT_EQ(out->post("/logout", {})->status, 303);
  EXPECT_TRUE(gone(*out));

  auto idle = signed_in();
  // Moves the last use of every session back rather than waiting an hour. The server must compare
  // last_seen with the database's time at the next request.
  site().exec("UPDATE web_sessions SET last_seen = now() - interval '61 minutes'");
  EXPECT_TRUE(gone(*idle));

  auto before_passwd = signed_in();
  // The command runs as a process of its own beside the running server, with the new password on
  // its standard input. The server therefore learns of the change through the database alone, and
  // must look there at the next request.
  const auto r = webtest::run({KADRUN_WEB_BINARY, "--config", site().config(), "user", "passwd", "vera"},
                              "another-password\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(gone(*before_passwd));
  Client c(site().port());
  // One failed sign-in with the old password, well under the five that make the throttle wait; so
  // the right one can follow at once.
  EXPECT_FALSE(c.sign_in("vera", "vera-password"));
  EXPECT_TRUE(c.sign_in("vera", "another-password")) << c.last_answer();

  const auto d = webtest::run({KADRUN_WEB_BINARY, "--config", site().config(), "user", "disable", "vera"});
  ASSERT_EQ(d.status, 0) << d.err;
  // The client that signed in with the new password is the one that must lose its session here,
  // and the last lines show that disabling also bars a new sign-in.
  EXPECT_TRUE(gone(c));
  Client after(site().port());
  EXPECT_FALSE(after.sign_in("vera", "another-password"));
}

// Names with markup, quotes and a byte outside ASCII go the whole way from the station's records
// to two pages. Both the right text is looked for and the raw tag ruled out, since a page could
// hold the two side by side.
TEST_F(WebApp, NamesFromTheRegisterAreShownAsText) {
  auto& st = site().station("door-1");
  // In these literals the hexadecimal escape must be followed by a letter that is no hexadecimal
  // digit, or the compiler takes it into the number; the L after \x81 ends it. Keep that in mind
  // when changing a name.
  const std::vector<std::pair<std::string, std::string>> staff = {
      {"3", "<script>"}, {"4", "A<B&C"}, {"5", "O'NEIL \"JR\""}, {"6", "M\x81LLER"}};
  st.set_register(staff);
  for (const auto& [no, name] : staff)
    st.append(name, webtest::record(std::stoi(no), name, "R&D", 1, webtest::moment(600)));
  ASSERT_EQ(site().ship(st), 0);
  start();
  Client c(site().port());
  ASSERT_TRUE(c.sign_in("root", "admin-password")) << c.last_answer();
  for (const char* path : {"/", "/days"}) {
    // The two pages get at names by different ways, the board of those present and the table of
    // days, so both are checked. The raw-tag check also means that neither page may have a plain
    // script tag of its own.
    const std::string body = c.get(path)->body;
    EXPECT_NE(body.find("&lt;script&gt;"), std::string::npos) << path;
    EXPECT_EQ(body.find("<script>"), std::string::npos) << path;
    EXPECT_NE(body.find("A&lt;B&amp;C"), std::string::npos) << path;
    EXPECT_NE(body.find("O&#39;NEIL &quot;JR&quot;"), std::string::npos) << path;
    EXPECT_NE(body.find("M\xc3\xbcLLER"), std::string::npos) << path;  // CP437 0x81 is u-umlaut
  }
}

// Three employees for three outcomes: ANNA in two hours ago and present, BORIS in and out again,
// CLARA in 17 hours ago. The count and the list are both checked, as one could be right without
// the other.
TEST_F(WebApp, PresentNowListsTheInsAndLetsTheOutsGo) {
  auto& st = site().station("door-1");
  st.set_register({{"3", "ANNA"}, {"4", "BORIS"}, {"5", "CLARA"}});
  st.append("ANNA", webtest::record(3, "ANNA", "R&D", 1, webtest::moment(7200)));
  st.append("BORIS", webtest::record(4, "BORIS", "OFF", 1, webtest::moment(7200)) +
                         webtest::record(4, "BORIS", "OFF", 2, webtest::moment(3600)));
  // An in older than the longest shift is no longer presence.
  st.append("CLARA", webtest::record(5, "CLARA", "R&D", 1, webtest::moment(17 * 3600)));
  ASSERT_EQ(site().ship(st), 0);
  start();
  Client c(site().port());
  ASSERT_TRUE(c.sign_in("root", "admin-password")) << c.last_answer();
  std::string body = c.get("/")->body;
  EXPECT_NE(body.find("<span class=\"present-count\">1</span> present"), std::string::npos) << body;
  EXPECT_NE(body.find("<td>ANNA</td><td class=\"n\">3</td>"), std::string::npos);
  EXPECT_EQ(body.find("BORIS"), std::string::npos);
  EXPECT_EQ(body.find("CLARA"), std::string::npos);
  // The board reloads itself every 30 seconds, so a screen by the door stays current with nobody
  // touching it.
  EXPECT_NE(body.find("http-equiv=\"refresh\" content=\"30\""), std::string::npos);

  // Her out is shipped while the server runs and the same session looks again. The count must fall
  // to 0 at once, so presence may not come from something kept since the earlier page.
  st.append("ANNA", webtest::record(3, "ANNA", "R&D", 2, webtest::moment(10)));
  ASSERT_EQ(site().ship(st), 0);
  body = c.get("/")->body;
  EXPECT_NE(body.find("<span class=\"present-count\">0</span> present"), std::string::npos);
  EXPECT_EQ(body.find("ANNA"), std::string::npos);
}

TEST_F(WebApp, PresentNowCountsTheCorrectedPunches) {
  auto& st = site().station("door-1");
  st.set_register({{"3", "ANNA"}, {"4", "BORIS"}, {"5", "CLARA"}});
  st.append("ANNA", webtest::record(3, "ANNA", "R&D", 1, webtest::moment(7200)));
  st.append("BORIS", webtest::record(4, "BORIS", "OFF", 1, webtest::moment(3600)));
  st.append("CLARA", webtest::record(5, "CLARA", "R&D", 1, webtest::moment(7200)) +
                         webtest::record(5, "CLARA", "R&D", 2, webtest::moment(3600)));
  ASSERT_EQ(site().ship(st), 0);
  // ANNA forgot her out, BORIS's in was another employee's badge, CLARA's
  // out was punched by mistake: the board follows the corrections.
  ASSERT_TRUE(site().add_user("tina", "timekeeper", {"door-1"}, "timekeeper-password")) << site().failure();
  // Gives the present time on the station's own clock, as records have it. The punch added below
  // is placed 30 minutes before it, hence after ANNA's in of two hours ago.
  const std::string station_now = "(SELECT web_station_now(time_zone) FROM stations WHERE station = 'door-1')";
  // The corrections are made by calling the database's own functions, before a server runs, in the
  // name of a timekeeper of that station. The comparison with 0 makes the result a plain yes or
  // no.
  ASSERT_EQ(site().query("SELECT kadrun_add_punch('tina', 'test', 'door-1', 3, " + station_now +
                         " - interval '30 minutes', 2, '', 'forgot to punch out') > 0"),
            "t");
  // Each text completes the WHERE clause: a staff number and the status of the one punch to void.
  // BORIS is left without an in, and CLARA without her out, so her in of two hours ago stands
  // again.
  for (const char* staff_and_status : {"4 AND status = 1", "5 AND status = 2"})
    ASSERT_EQ(site().query(std::string("SELECT kadrun_void_event('tina', 'test', 'door-1', log, generation, "
                                       "byte_offset, 'not this employee') > 0 FROM events "
                                       "WHERE station = 'door-1' AND staff_no = ") + staff_and_status),
              "t");
  start();
  Client c(site().port());
  ASSERT_TRUE(c.sign_in("root", "admin-password")) << c.last_answer();
  const auto board = c.get("/");
  ASSERT_TRUE(board) << site().server_log();
  const std::string& body = board->body;
  // By the records as shipped ANNA and BORIS would be present and CLARA not; with the corrections
  // it is the other way round. A board that left them out would show 2.
  EXPECT_NE(body.find("<span class=\"present-count\">1</span> present"), std::string::npos) << body;
  EXPECT_NE(body.find("<td>CLARA</td><td class=\"n\">5</td>"), std::string::npos) << body;
  EXPECT_EQ(body.find("ANNA"), std::string::npos);
  EXPECT_EQ(body.find("BORIS"), std::string::npos);
}

// The command-line report is the yardstick: for several ranges the download must equal its output
// byte for byte. Then the page made from the same rows is checked piece by piece, by figures
// worked out by hand.
TEST_F(WebApp, DaysAndTheirCsvAreTheReportsRows) {
  auto& st = site().station("door-1", "status_in = 1\nstatus_out = 2\nmax_shift_hours = 12\n");
  // The comma in ANNA's name is on purpose: it makes the name a CSV field that needs quoting, in
  // the download and in the report alike.
  st.set_register({{"3", "ANNA, MARIA"}, {"17", "CLERK"}});
  // Records are written time first, then day/month/year. ANNA comes in at 22:00 on the 4th and
  // leaves at 6:30 on the 5th, 8 hours 30 later and inside the 12 of max_shift_hours. Her in on
  // the 6th never gets an out.
  st.append("ANNA, MARIA", webtest::record(3, "ANNA, MARIA", "R&D", 1, "22:0:0|4/3/2024") +
                               webtest::record(3, "ANNA, MARIA", "R&D", 2, "6:30:0|5/3/2024") +
                               webtest::record(3, "ANNA, MARIA", "R&D", 1, "8:0:0|6/3/2024"));
  // The CLERK punches in twice within 19 seconds, leaves at 16:45:02, and on the 7th has an out
  // with no in before it. With ANNA's open in that makes the three open items checked on the
  // Exceptions page.
  st.append("CLERK", webtest::record(17, "CLERK", "OFF", 1, "8:2:11|5/3/2024") +
                         webtest::record(17, "CLERK", "OFF", 1, "8:2:30|5/3/2024") +
                         webtest::record(17, "CLERK", "OFF", 2, "16:45:2|5/3/2024") +
                         webtest::record(17, "CLERK", "OFF", 2, "9:0:0|7/3/2024"));
  ASSERT_EQ(site().ship(st), 0);
  start();
  Client c(site().port());
  ASSERT_TRUE(c.sign_in("root", "admin-password")) << c.last_answer();
  struct Case {
    std::string query;
    std::vector<std::string> flags;
  } cases[] = {
      {"from=2024-03-04&to=2024-03-10", {"--from", "2024-03-04", "--to", "2024-03-10"}},
      {"from=2024-03-05&to=2024-03-05", {"--from", "2024-03-05", "--to", "2024-03-05"}},
      {"from=2024-03-01&to=2024-03-31&staff=17", {"--from", "2024-03-01", "--to", "2024-03-31", "--staff", "17"}},
      {"from=2025-01-01&to=2025-01-07", {"--from", "2025-01-01", "--to", "2025-01-07"}},
  };
  // The query and the flags ask for the same days in the two forms. The range of the 5th alone is
  // the hard one, for ANNA's out that morning ends a shift begun outside it; the range in 2025
  // holds no records.
  for (const Case& k : cases) {
    std::vector<std::string> argv = {KADRUN_BINARY, "report", "days", "--database", site().owner_conninfo(),
                                     "--station", "door-1", "--format", "csv"};
    argv.insert(argv.end(), k.flags.begin(), k.flags.end());
    const auto report = webtest::run(argv);
    ASSERT_EQ(report.status, 0) << report.err;
    auto csv = c.get("/days.csv?station=door-1&" + k.query);
    ASSERT_TRUE(csv);
    EXPECT_EQ(csv->status, 200);
    EXPECT_EQ(csv->get_header_value("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(csv->body, report.out) << k.query;
  }
  // The whole range, for the checks by hand. The download link must carry the same station and
  // dates, its ampersands escaped as an attribute needs, so that the file shows what the page
  // shows.
  const std::string page = c.get("/days?station=door-1&from=2024-03-04&to=2024-03-10")->body;
  EXPECT_NE(page.find("<h1>Days</h1>"), std::string::npos);
  EXPECT_NE(page.find("href=\"/days.csv?station=door-1&amp;from=2024-03-04&amp;to=2024-03-10\">Download CSV</a>"),
            std::string::npos);
  // ANNA's night counts for the 4th; the CLERK's repeat is named, not paired.
  EXPECT_NE(page.find("<td>2024-03-04</td><td class=\"n\">3</td><td>ANNA, MARIA</td><td>22:00:00</td><td>22:00:00</td>"
                      "<td class=\"n\">1</td><td class=\"n\">8:30</td>"),
            std::string::npos);
  EXPECT_NE(page.find("status 1 repeated at 08:02:30"), std::string::npos);
  // The timeline, minutes across 1440 units: ANNA's night a bar from 22:00
  // to midnight and on from midnight to 06:30; her in of the 6th without out
  // a mark at 08:00; the CLERK's paired day a bar and his repeat a mark.
  const std::string svg = "<svg class=\"timeline\" viewBox=\"0 0 1440 10\" preserveAspectRatio=\"none\" role=\"img\" ";
  for (const char* timeline : {"aria-label=\"first 22:00:00, last 22:00:00\"><path class=\"bar\" d=\"M1320 5h120\"/></svg>",
                               "aria-label=\"first 06:30:00, last 06:30:00\"><path class=\"bar\" d=\"M0 5h390\"/></svg>",
                               "aria-label=\"first 08:00:00, last 08:00:00\"><path class=\"mark\" d=\"M477 5h6\"/></svg>",
                               "aria-label=\"first 08:02:11, last 16:45:02\"><path class=\"bar\" d=\"M482 5h522\"/>"
                               "<path class=\"mark\" d=\"M479 5h6\"/></svg>"})
    EXPECT_NE(page.find(svg + timeline), std::string::npos) << timeline;
  // Totals: ANNA 8:30 over three days (the 6th has an in without out).
  EXPECT_NE(page.find("<tr><td class=\"n\">3</td><td>ANNA, MARIA</td><td class=\"n\">3</td><td class=\"n\">3</td>"
                      "<td class=\"n\">8:30</td></tr>"),
            std::string::npos);
  for (const char* bad : {"from=2024-02-30", "from=yesterday", "staff=256", "staff=-1", "from=2024-03-10&to=2024-03-01",
                          "from=2020-01-01&to=2024-01-01"}) {
    // Each is refused with 400 rather than mended: a day the calendar lacks, a word, staff numbers
    // just outside 0 to 255, From after To, and a range of four years.
    auto r = c.get(std::string("/days?station=door-1&") + bad);
    ASSERT_TRUE(r) << bad;
    EXPECT_EQ(r->status, 400) << bad;
  }

  const std::string exceptions = c.get("/exceptions?station=door-1&from=2024-03-04&to=2024-03-10")->body;
  EXPECT_NE(exceptions.find("<h1>Exceptions</h1>"), std::string::npos);
  EXPECT_NE(exceptions.find("door-1: 3 open"), std::string::npos) << exceptions;
  for (const char* kind : {"<td>repeat</td>", "<td>in without out</td>", "<td>out without in</td>"})
    EXPECT_NE(exceptions.find(kind), std::string::npos) << kind;
  // That an out ends a shift begun the day before is a remark on the day, not something left to
  // put right. ANNA's out on the 5th must therefore not be listed.
  EXPECT_EQ(exceptions.find("ends the shift begun"), std::string::npos);
}

// The navigation's count is the Exceptions page's for the week, and follows
// a new record, a correction and a changed rule at the next look.
TEST_F(WebApp, TheNavigationCountsTheWeeksOpenItemsAsTheExceptionsPageDoes) {
  // Moments of this week (UTC, as the server): after now early on a Monday.
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  // The early case is the first half hour of a Monday. tm_wday counts from Sunday as 0, so
  // (tm_wday + 6) % 7 makes Monday 0. UTC is used on both sides, or the week would begin at
  // another hour for the test than for the server.
  gmtime_r(&t, &tm);
  const bool early = (tm.tm_wday + 6) % 7 == 0 && tm.tm_hour == 0 && tm.tm_min < 30;
  // Gives moments that grow with s and stay inside one week. Normally they start 20 minutes ago:
  // at(60) is 1140 s before now, at(120) is 1080. Early on a Monday that could reach into Sunday,
  // so there they start now and run ahead.
  auto at = [early](long s) { return webtest::moment(early ? -s : 1200 - s); };  // s seconds on
  auto& a = site().station("door-a");
  auto& b = site().station("door-b");
  // The start has two open items, ANNA's in and CLARA's in, both without out. BORIS has a whole
  // pair and adds none until his out is voided.
  a.append("ANNA", webtest::record(3, "ANNA", "R&D", 1, at(60)));
  a.append("BORIS", webtest::record(4, "BORIS", "OFF", 1, at(60)) + webtest::record(4, "BORIS", "OFF", 2, at(120)));
  b.append("CLARA", webtest::record(5, "CLARA", "R&D", 1, at(60)));
  ASSERT_EQ(site().ship(a), 0);
  ASSERT_EQ(site().ship(b), 0);
  start();
  Client c(site().port());
  ASSERT_TRUE(c.sign_in("root", "admin-password")) << c.last_answer();
  const std::regex nav("Exceptions <span class=\"count\">([0-9]+)</span>"), open(": ([0-9]+) open</h2>");
  // The steps build on one another, and each count is what stands after all the steps up to it: 2,
  // then 1 with CLARA's out, 2 with ANNA's repeat, 3 without BORIS's out, and 4 once status 2 no
  // longer ends CLARA's shift. Moving a step changes the counts after it.
  struct Step {
    std::string what;
    std::function<void()> change;
    int count;
  } steps[] = {
      {"as shipped", [] {}, 2},
      {"CLARA's out at door-b", [&] {
         b.append("CLARA", webtest::record(5, "CLARA", "R&D", 2, at(180)));
         ASSERT_EQ(site().ship(b), 0);
       }, 1},
      {"ANNA's in again at door-a, a repeat", [&] {
         a.append("ANNA", webtest::record(3, "ANNA", "R&D", 1, at(70)));
         ASSERT_EQ(site().ship(a), 0);
       }, 2},
      {"BORIS's out voided", [&] {
         // One value holds log, offset and date, parted by bars; the first bar and the last are
         // found, and the offset is what lies between. The date is read from the record rather
         // than taken from the clock, so the form names the right day even close to midnight.
         const std::string key = site().query("SELECT log || '|' || byte_offset || '|' || to_char(local_time, "
                                              "'YYYY-MM-DD') FROM events WHERE station = 'door-a' AND staff_no = 4 "
                                              "AND status = 2");
         const auto bar = key.find('|'), bar2 = key.rfind('|');
         auto r = c.post("/corrections/void", {{"station", "door-a"}, {"staff", "4"}, {"date", key.substr(bar2 + 1)},
                                               {"log", key.substr(0, bar)}, {"generation", "0"},
                                               {"offset", key.substr(bar + 1, bar2 - bar - 1)},
                                               {"reason", "not his badge"}});
         ASSERT_TRUE(r);
         ASSERT_EQ(r->status, 303) << r->body;
       }, 3},
      {"door-b's out status no longer an out", [&] {
         ASSERT_TRUE(site().exec("UPDATE stations SET status_out = '{9}' WHERE station = 'door-b'"));
       }, 4},
  };
  for (const Step& step : steps) {
    step.change();
    // An ASSERT within a step's function leaves that function alone, not the test. Without this
    // check the loop would go on to compare counts after a change that did not happen.
    if (HasFatalFailure()) return;
    const std::string home = c.get("/")->body;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(home, m, nav)) << step.what << "\n" << home;
    EXPECT_EQ(std::stoi(m[1]), step.count) << step.what;
    // Asks for all stations, where each station's heading has its own count. Their sum must equal
    // the figure in the navigation, which is one number over all the user's stations.
    const std::string page = c.get("/exceptions?station=*")->body;
    int listed = 0;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), open); it != std::sregex_iterator(); ++it)
      listed += std::stoi((*it)[1]);
    EXPECT_EQ(listed, step.count) << step.what << "\n" << page;
  }
}

// "All stations": each of the user's stations, each by its own rules, and
// none of another user's; the CSV is one header and the stations' rows.
TEST_F(WebApp, AllStationsShowEachOfTheUsersStationsByItsOwnRules) {
  // The two stations use different numbers for in and out, so pairing door-b by door-a's rules, or
  // both by one rule, gives other times. door-c is there to be absent: it has records, but the
  // user has no right to it.
  auto& a = site().station("door-a", "status_in = 1\nstatus_out = 2\n");
  auto& b = site().station("door-b", "status_in = 3\nstatus_out = 4\n");
  auto& other = site().station("door-c");
  a.append("ANNA", webtest::record(3, "ANNA", "OFF", 1, "8:0:0|5/3/2024") +
                       webtest::record(3, "ANNA", "OFF", 2, "12:0:0|5/3/2024"));
  // 9:00 to 10:30 by door-b's statuses 3 and 4 is 1:30. Status 1 at 11:00 is neither in nor out
  // there, so it adds nothing to the time worked but still counts as an event and as the day's
  // last.
  b.append("BORIS", webtest::record(4, "BORIS", "OFF", 3, "9:0:0|5/3/2024") +
                        webtest::record(4, "BORIS", "OFF", 4, "10:30:0|5/3/2024") +
                        webtest::record(4, "BORIS", "OFF", 1, "11:0:0|5/3/2024"));
  other.append("CLARA", webtest::record(5, "CLARA", "OFF", 1, "8:0:0|5/3/2024"));
  for (auto* st : {&a, &b, &other}) ASSERT_EQ(site().ship(*st), 0);
  ASSERT_TRUE(site().add_user("tk", "timekeeper", {"door-a", "door-b"}, "timekeeper-password"));
  start();
  Client c(site().port());
  ASSERT_TRUE(c.sign_in("tk", "timekeeper-password")) << c.last_answer();
  const std::string range = "from=2024-03-04&to=2024-03-10";
  const std::string page = c.get("/days?station=*&" + range)->body;
  EXPECT_NE(page.find("<option selected value=\"*\">All stations</option>"), std::string::npos) << page;
  // door-b pairs 3 with 4 (1:30) and names its status 1 alone; door-a pairs 1 with 2.
  for (const char* part : {"<h2>door-a, 2024-03-04 to 2024-03-10</h2>", "<h2>door-b, 2024-03-04 to 2024-03-10</h2>",
                           "<td>ANNA</td><td>08:00:00</td><td>12:00:00</td><td class=\"n\">2</td><td class=\"n\">4:00</td>",
                           "<td>BORIS</td><td>09:00:00</td><td>11:00:00</td><td class=\"n\">3</td><td class=\"n\">1:30</td>"})
    EXPECT_NE(page.find(part), std::string::npos) << part << "\n" << page;
  // The sections must come in this order, the same as the rows of the CSV below.
  EXPECT_LT(page.find("<h2>door-a,"), page.find("<h2>door-b,"));
  EXPECT_EQ(page.find("CLARA"), std::string::npos);
  EXPECT_EQ(page.find("door-c"), std::string::npos);
  // The whole file is compared, which also shows that the header comes once and not again before
  // door-b. Lines end in CR LF, and a day without remarks still has its last comma.
  const std::string csv = c.get("/days.csv?station=*&" + range)->body;
  EXPECT_EQ(csv,
            "station,date,staff_no,name,first,last,events,worked,remarks\r\n"
            "door-a,2024-03-05,3,ANNA,08:00:00,12:00:00,2,4:00,\r\n"
            "door-b,2024-03-05,4,BORIS,09:00:00,11:00:00,3,1:30,\r\n");
  EXPECT_NE(c.get("/exceptions?station=*&" + range)->body.find("door-a: 0 open"), std::string::npos);
  // A viewer of one station asking for all sees that one.
  ASSERT_TRUE(site().add_user("va", "viewer", {"door-a"}, "viewer-password"));
  // The same query as before, by a user with one station: the star means the user's stations and
  // not those of the database.
  Client v(site().port());
  ASSERT_TRUE(v.sign_in("va", "viewer-password")) << v.last_answer();
  const std::string own = v.get("/days?station=*&" + range)->body;
  EXPECT_NE(own.find("<td>ANNA</td>"), std::string::npos);
  EXPECT_EQ(own.find("door-b"), std::string::npos);
}

// The server runs by UTC; a station in Berlin is paired by Berlin's clock,
// by the page and by `kadrun report --database` alike, whatever TZ says.
TEST_F(WebApp, ANightAcrossAClockChangeIsPairedByTheStationsOwnZone) {
  // Both nights run from 22:00 to 6:00, 8 hours on the wall. Over the change in March an hour is
  // skipped and 7:00 were worked; in October one is repeated and it is 9:00.
  auto& st = site().station("berlin", "status_in = 1\nstatus_out = 2\nmax_shift_hours = 12\n");
  st.set_register({{"4", "NIGHT"}, {"5", "EARLY"}});
  st.append("NIGHT", webtest::record(4, "NIGHT", "OFF", 1, "22:0:0|30/3/2024") +
                         webtest::record(4, "NIGHT", "OFF", 2, "6:0:0|31/3/2024") +
                         webtest::record(4, "NIGHT", "OFF", 1, "22:0:0|26/10/2024") +
                         webtest::record(4, "NIGHT", "OFF", 2, "6:0:0|27/10/2024"));
  // 2:30 comes twice on that day. Taken as the first of the two, it lies 8:30 before 10:00; by the
  // second, or by plain subtraction, it would be 7:30.
  st.append("EARLY", webtest::record(5, "EARLY", "OFF", 1, "2:30:0|27/10/2024") +
                         webtest::record(5, "EARLY", "OFF", 2, "10:0:0|27/10/2024"));
  // A station whose zone has a name no time zone data knows. It shows that pairing goes on by UTC
  // with a word about it, rather than failing or giving no page.
  auto& lost = site().station("nowhere");
  lost.append("NIGHT", webtest::record(4, "NIGHT", "OFF", 1, "22:0:0|30/3/2024"));
  ASSERT_EQ(site().ship(st), 0);
  ASSERT_EQ(site().ship(lost), 0);
  // The zones are set in the database after both stations have shipped, so the rows are there to
  // change. Neither update touches the records, which hold the local time as punched.
  ASSERT_TRUE(site().exec("UPDATE stations SET time_zone = 'Europe/Berlin' WHERE station = 'berlin';"
                          "UPDATE stations SET time_zone = 'Mars/Olympus_Mons' WHERE station = 'nowhere'"));
  start();
  Client c(site().port());
  ASSERT_TRUE(c.sign_in("root", "admin-password")) << c.last_answer();
  const std::string range = "from=2024-03-25&to=2024-11-03";
  const std::string page = c.get("/days?station=berlin&" + range)->body;
  // An hour short in spring, an hour long in autumn; 02:30 of the change
  // back is the first of the two.
  for (const char* row : {"<td>2024-03-30</td><td class=\"n\">4</td><td>NIGHT</td><td>22:00:00</td><td>22:00:00</td>"
                          "<td class=\"n\">1</td><td class=\"n\">7:00</td>",
                          "<td>2024-10-26</td><td class=\"n\">4</td><td>NIGHT</td><td>22:00:00</td><td>22:00:00</td>"
                          "<td class=\"n\">1</td><td class=\"n\">9:00</td>",
                          "<td>2024-10-27</td><td class=\"n\">5</td><td>EARLY</td><td>02:30:00</td><td>10:00:00</td>"
                          "<td class=\"n\">2</td><td class=\"n\">8:30</td>"})
    EXPECT_NE(page.find(row), std::string::npos) << row << "\n" << page;
  // The note about UTC belongs to the station with the unknown zone alone; it must not appear
  // where the zone is known.
  EXPECT_EQ(page.find("paired as UTC"), std::string::npos);
  // env sets TZ for the report's process, so the hours of Berlin cannot come from the machine's
  // own setting. The page's download must then give the same bytes.
  const auto report = webtest::run({"/usr/bin/env", "TZ=UTC", KADRUN_BINARY, "report", "days", "--database",
                                    site().owner_conninfo(), "--station", "berlin", "--format", "csv", "--from",
                                    "2024-03-25", "--to", "2024-11-03"});
  ASSERT_EQ(report.status, 0) << report.err;
  EXPECT_EQ(c.get("/days.csv?station=berlin&" + range)->body, report.out);
  // The doubtful time is the one open item, of its own kind.
  const std::string exceptions = c.get("/exceptions?station=berlin&" + range)->body;
  EXPECT_NE(exceptions.find("berlin: 1 open"), std::string::npos) << exceptions;
  EXPECT_NE(exceptions.find("<td>clock change</td><td>02:30:00 occurs twice (clock change): the earlier taken</td>"),
            std::string::npos) << exceptions;
  // A zone this server does not know: paired by UTC, and the page says so.
  EXPECT_NE(c.get("/days?station=nowhere&" + range)->body.find(
                "Times of nowhere are paired as UTC: its time zone &#39;Mars/Olympus_Mons&#39; is unknown here"),
            std::string::npos);
}

// One report over stations of different rules and zones, made by a process
// in UTC: each station pairs by its own rules and clock, as its own report
// and its page do; one without rules, or with a zone unknown here, says so.
TEST_F(WebApp, TheCentralReportPairsEachStationByItsOwnRulesAndZone) {
  // Four stations that differ in what pairing depends on: berlin and york in statuses and in the
  // date of the clock change, plain without rules, nowhere with rules but an unknown zone. One
  // process reports on them together, so rules or a zone carried over from one station to the next
  // would show.
  auto& berlin = site().station("berlin", "status_in = 1\nstatus_out = 2\nmax_shift_hours = 12\n");
  berlin.append("NIGHT", webtest::record(4, "NIGHT", "OFF", 1, "22:0:0|30/3/2024") +
                             webtest::record(4, "NIGHT", "OFF", 2, "6:0:0|31/3/2024"));
  // Ins and outs of other numbers, and the clocks change three weeks earlier.
  auto& york = site().station("york", "status_in = 3\nstatus_out = 4\n");
  // The night of 9 to 10 March crosses the change in New York, hence 7:00 and not 8:00. The
  // punches of the 30th have statuses 1 and 2, which are in and out in berlin but not here, so
  // that day has two events and 0:00.
  york.append("NIGHT", webtest::record(4, "NIGHT", "OFF", 3, "22:0:0|9/3/2024") +
                           webtest::record(4, "NIGHT", "OFF", 4, "6:0:0|10/3/2024") +
                           webtest::record(4, "NIGHT", "OFF", 1, "8:0:0|30/3/2024") +
                           webtest::record(4, "NIGHT", "OFF", 2, "9:0:0|30/3/2024"));
  auto& plain = site().station("plain", "");
  plain.append("DAY", webtest::record(7, "DAY", "OFF", 1, "8:0:0|30/3/2024") +
                          webtest::record(7, "DAY", "OFF", 2, "16:0:0|30/3/2024"));
  auto& lost = site().station("nowhere");
  lost.append("DAY", webtest::record(7, "DAY", "OFF", 1, "8:0:0|30/3/2024") +
                         webtest::record(7, "DAY", "OFF", 2, "16:0:0|30/3/2024"));
  for (auto* st : {&berlin, &york, &plain, &lost}) ASSERT_EQ(site().ship(*st), 0);
  ASSERT_TRUE(site().exec("UPDATE stations SET time_zone = 'Europe/Berlin' WHERE station IN ('berlin', 'plain');"
                          "UPDATE stations SET time_zone = 'America/New_York' WHERE station = 'york';"
                          "UPDATE stations SET time_zone = 'Mars/Olympus_Mons' WHERE station = 'nowhere'"));
  auto report = [&](std::vector<std::string> flags) {
    std::vector<std::string> argv = {"/usr/bin/env", "TZ=UTC", KADRUN_BINARY, "report", "--database",
                                     site().owner_conninfo(), "--from", "2024-03-01", "--to", "2024-03-31"};
    // The flags go in after the first four arguments, right behind "report", because the first of
    // them is the kind of report and has to follow that word. Those after it may stand anywhere
    // before the rest.
    argv.insert(argv.begin() + 4, flags.begin(), flags.end());
    return webtest::run(argv);
  };
  // Where the notes go depends on the format. In a CSV they would spoil the rows, so this one is
  // expected on the standard error stream there, and among the output in the plain report.
  const std::string unpaired = "Worked time is not computed for station 'plain': status_in and status_out are not set "
                               "in its settings as shipped.";
  const std::string unknown_zone = "station 'nowhere': its time zone 'Mars/Olympus_Mons' is unknown here";
  // The parts are looked for one by one, in no order, so a case names the lines that matter and
  // leaves the rest alone. The events report shows the zone as an offset: +01:00 the evening
  // before Berlin's change and +02:00 the morning after.
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> out, err;  // lines (or parts of them) each must hold
  } cases[] = {
      {{"days", "--format", "csv"},
       {"york,2024-03-09,4,NIGHT,22:00:00,22:00:00,1,7:00,\r\n",  // an hour short in New York
        "berlin,2024-03-30,4,NIGHT,22:00:00,22:00:00,1,7:00,\r\n",  // and in Berlin
        "york,2024-03-30,4,NIGHT,08:00:00,09:00:00,2,0:00,\r\n",  // 1 and 2 are no ins and outs there
        "plain,2024-03-30,7,DAY,08:00:00,16:00:00,2,,\r\n", "nowhere,2024-03-30,7,DAY,08:00:00,16:00:00,2,8:00,\r\n"},
       {unpaired, unknown_zone}},
      {{"days"}, {unpaired, "berlin   2024-03-31      4  NIGHT  06:00:00  06:00:00       1    0:00  out 06:00:00 ends the shift begun "
                           "2024-03-30\n"}, {unknown_zone}},
      {{"events", "--format", "csv", "--station", "berlin", "--station", "york"},
       {"berlin,2024-03-30,22:00:00,4,NIGHT,OFF,1,NIGHT,0,+01:00\r\n",
        "berlin,2024-03-31,06:00:00,4,NIGHT,OFF,2,NIGHT,", ",+02:00\r\n", "york,2024-03-10,06:00:00,4,NIGHT,OFF,4,NIGHT,",
        ",-04:00\r\n"},
       {}},
      {{"totals", "--format", "csv", "--station", "berlin"}, {",berlin,4,NIGHT,1,7.00,7:00,"}, {}},
  };
  for (const Case& k : cases) {
    const auto r = report(k.flags);
    std::string name;
    for (const auto& f : k.flags) name += f + " ";
    EXPECT_EQ(r.status, 0) << name << r.err;
    for (const std::string& part : k.out) EXPECT_NE(r.out.find(part), std::string::npos) << name << part << "\n" << r.out;
    for (const std::string& part : k.err) EXPECT_NE(r.err.find(part), std::string::npos) << name << part << "\n" << r.err;
    // A case without expected notes demands silence: berlin and york have rules and known zones,
    // so a warning there would be a false one.
    if (k.err.empty()) EXPECT_EQ(r.err, "") << name;
  }
  // --dir means nothing beside --database, and says so.
  const auto with_dir = report({"days", "--format", "csv", "--station", "berlin", "--dir", "/nonexistent"});
  EXPECT_EQ(with_dir.status, 0);
  EXPECT_NE(with_dir.err.find("--dir '/nonexistent' is not read with --database"), std::string::npos) << with_dir.err;
  // Each station's page gives the same bytes.
  start();
  Client c(site().port());
  ASSERT_TRUE(c.sign_in("root", "admin-password")) << c.last_answer();
  // The same comparison for each station alone, with the web server as the other side. It includes
  // the two stations that have something to say, whose notes must not get into the CSV.
  for (const char* station : {"berlin", "york", "plain", "nowhere"}) {
    const auto r = report({"days", "--format", "csv", "--station", station});
    EXPECT_EQ(c.get(std::string("/days.csv?station=") + station + "&from=2024-03-01&to=2024-03-31")->body, r.out)
        << station;
  }
}

TEST_F(WebApp, AnAdminChangesUsersOnTheWebAndEachChangeIsAudited) {
  auto& a = site().station("door-a");
  auto& b = site().station("door-b");
  a.append("ANNA", webtest::record(3, "ANNA", "R&D", 1, webtest::moment(600)));
  b.append("BORIS", webtest::record(4, "BORIS", "R&D", 1, webtest::moment(600)));
  ASSERT_EQ(site().ship(a), 0);
  ASSERT_EQ(site().ship(b), 0);
  start();
  Client admin(site().port());
  ASSERT_TRUE(admin.sign_in("root", "admin-password")) << admin.last_answer();
  ASSERT_TRUE(admin.get("/users"));
  EXPECT_EQ(admin.post("/users/add", {{"name", "tom"}, {"role", "timekeeper"}, {"stations", "door-a"},
                                      {"password", "tom-password"}})->status, 303);
  Client tom(site().port());
  ASSERT_TRUE(tom.sign_in("tom", "tom-password")) << tom.last_answer();
  EXPECT_EQ(tom.get("/days?station=door-b")->status, 404);
  // The new list takes effect in tom's running session: the next request for door-b is answered,
  // with no new sign-in between.
  EXPECT_EQ(admin.post("/users/stations", {{"name", "tom"}, {"stations", "door-a door-b"}})->status, 303);
  EXPECT_EQ(tom.get("/days?station=door-b")->status, 200);
  // Bad input is refused and changes nothing.
  struct Case {
    const char* path;
    httplib::Params form;
  } bad[] = {
      {"/users/add", {{"name", "bad name"}, {"role", "viewer"}, {"password", "long-enough"}}},
      {"/users/add", {{"name", "eve"}, {"role", "root"}, {"password", "long-enough"}}},
      {"/users/add", {{"name", "eve"}, {"role", "viewer"}, {"password", "short"}}},
      {"/users/add", {{"name", "tom"}, {"role", "viewer"}, {"password", "long-enough"}}},
      {"/users/stations", {{"name", "tom"}, {"stations", "door-a <b>"}}},
      {"/users/disable", {{"name", "root"}}},
  };
  // The size of the audit log before the bad forms. Comparing it afterwards shows that a refused
  // change leaves no entry, just as the log has one for each that was made.
  const std::string before = site().query("SELECT count(*) FROM audit");
  for (const Case& k : bad) {
    auto r = admin.post(k.path, k.form);
    ASSERT_TRUE(r) << k.path;
    // httplib::Params is sorted by key, and "name" comes before "password", "role" and "stations";
    // so the first value is the user's name, which tells the cases apart. The check below is for
    // the case whose station name holds a tag.
    EXPECT_EQ(r->status, 400) << k.path << " " << k.form.begin()->second;
    EXPECT_EQ(r->body.find("<b>"), std::string::npos);
  }
  EXPECT_EQ(site().query("SELECT count(*) FROM audit"), before);
  EXPECT_EQ(site().query("SELECT role FROM web_users WHERE name = 'tom'"), "timekeeper");
  EXPECT_EQ(admin.post("/users/disable", {{"name", "tom"}})->status, 303);
  EXPECT_EQ(tom.get("/")->status, 303);
  const std::string audit = admin.get("/audit")->body;
  const auto disable = audit.find("disable user"), stations = audit.find("set stations"), add = audit.find("add user");
  // Newest first means the latest action stands earliest in the page. Since npos is the largest
  // value there is, the chain of comparisons with the last test on add also shows that all three
  // were found.
  EXPECT_TRUE(disable < stations && stations < add && add != std::string::npos) << "newest first";
  EXPECT_EQ(site().query("SELECT actor || ' ' || address || ' ' || detail FROM audit WHERE action = 'set stations'"),
            "root 127.0.0.1 user tom: door-a door-b");
}

TEST_F(WebApp, TheClientsAddressIsTheTrustedProxysWordForItAndNoOneElses) {
  ASSERT_TRUE(site().add_user("root", "admin", {}, "admin-password"));
  ASSERT_TRUE(site().start("trusted_proxy = 127.0.0.1\n")) << site().failure();
  // The plain httplib client is used because the test has to set a header of its own.
  httplib::Client c("127.0.0.1", site().port());
  const httplib::Params wrong = {{"name", "root"}, {"password", "wrong-password"}};
  // The header may hold a list, and the last entry is the one taken: a proxy adds the address it
  // saw at the end, while what stands before it came from the client.
  ASSERT_TRUE(c.Post("/login", {{"X-Forwarded-For", "198.51.100.7, 203.0.113.9"}}, wrong));
  // With no address in the header, the audit falls back to the one the connection came from, here
  // the proxy's own.
  ASSERT_TRUE(c.Post("/login", {{"X-Forwarded-For", "not an address"}}, wrong));
  EXPECT_EQ(site().query("SELECT string_agg(address, ' ' ORDER BY id) FROM audit WHERE action = 'failed sign-in'"),
            "203.0.113.9 127.0.0.1");
  // The same site again without a trusted proxy. The header names a good address this time and
  // must still be ignored, or anyone could choose what the log and the throttle see.
  site().stop();
  ASSERT_TRUE(site().start()) << site().failure();  // no proxy trusted: the header is anyone's
  httplib::Client d("127.0.0.1", site().port());
  ASSERT_TRUE(d.Post("/login", {{"X-Forwarded-For", "203.0.113.10"}}, wrong));
  EXPECT_EQ(site().query("SELECT address FROM audit WHERE action = 'failed sign-in' ORDER BY id DESC LIMIT 1"),
            "127.0.0.1");
}

TEST_F(WebApp, StationsShowTheirHealthAndOneWithoutPairingSettingsSaysWhy) {
  auto& fresh = site().station("door-1");
  // Empty settings take the place of the usual ones, so door-2 ships records but has not said
  // which statuses mean in and out.
  auto& quiet = site().station("door-2", "");
  fresh.set_register({{"3", "ANNA"}, {"4", "BORIS"}});
  fresh.append("ANNA", webtest::record(3, "ANNA", "R&D", 1, webtest::moment(120)) +
                           webtest::record(3, "ANNA", "R&D", 2, webtest::moment(60)));
  quiet.append("CLARA", webtest::record(5, "CLARA", "R&D", 1, webtest::moment(300)));
  ASSERT_EQ(site().ship(fresh), 0);
  ASSERT_EQ(site().ship(quiet), 0);
  // door-2's sync was last heard of 20 minutes ago: more than stale_minutes.
  ASSERT_TRUE(site().exec("UPDATE stations SET last_contact = now() - interval '20 minutes' WHERE station = 'door-2'"));
  start();
  Client c(site().port());
  ASSERT_TRUE(c.sign_in("root", "admin-password")) << c.last_answer();
  const std::string body = c.get("/stations")->body;
  EXPECT_NE(body.find("<h1>Stations</h1>"), std::string::npos);
  // The rows are cut out of the page so that each is judged alone; "not in contact" somewhere in
  // the body would not say of which station. The first cut relies on door-1's row standing before
  // door-2's.
  const auto row1 = body.find("<tr><td>door-1</td>"), row2 = body.find("<tr><td>door-2</td>");
  ASSERT_NE(row1, std::string::npos);
  ASSERT_NE(row2, std::string::npos);
  const std::string one = body.substr(row1, row2 - row1), two = body.substr(row2, body.find("</tr>", row2) - row2);
  EXPECT_EQ(one.find("not in contact"), std::string::npos) << one;
  EXPECT_NE(two.find("not in contact"), std::string::npos) << two;
  // Records today (both, unless the test began in the first minutes of the
  // day), employees in the register.
  if (std::time(nullptr) % 86400 > 300) {
    EXPECT_NE(one.find("<td class=\"n\">2</td><td class=\"n\">2</td>"), std::string::npos) << one;
  }
  // No pairing settings: the events are shown, worked time empty, and why.
  const std::string days = c.get("/days?station=door-2")->body;
  // The employee is still listed, and the page gives the reason for the missing hours; a blank
  // column alone would look like nobody had worked.
  EXPECT_NE(days.find("Worked time is not computed"), std::string::npos);
  EXPECT_NE(days.find("<td>CLARA</td>"), std::string::npos);
  EXPECT_NE(c.get("/")->body.find("has not said which statuses are in and out"), std::string::npos);
}

// Asks the database itself, under the login the application uses, so the rule holds even if a page
// had a mistake in it. Reading must succeed; a change to a record, the register or the log must
// not.
TEST_F(WebApp, TheApplicationsRoleCannotChangeARecordOrTheAuditLog) {
  auto& st = site().station("door-1");
  st.append("ANNA", webtest::record(3, "ANNA", "R&D", 1, webtest::moment(60)));
  ASSERT_EQ(site().ship(st), 0);
  start();
  Client c(site().port());
  ASSERT_TRUE(c.sign_in("root", "admin-password")) << c.last_answer();
  struct Case {
    const char* sql;
    // 42501 is PostgreSQL's code for insufficient privilege. Comparing the code and not just
    // failure matters: a statement with a wrong column would fail too, and prove nothing.
    const char* state;  // SQLSTATE expected; "" for allowed
  } cases[] = {
      {"SELECT count(*) FROM events", ""},
      {"UPDATE events SET status = 2", "42501"},
      {"DELETE FROM events", "42501"},
      {"INSERT INTO events (station, log, byte_offset, length, raw, staff_no, name, bay, status, local_time) "
       "VALUES ('door-1', 'X', 0, 1, 'a', 1, 'X', ' ', 1, now())", "42501"},
      {"DELETE FROM employees", "42501"},
      {"UPDATE audit SET actor = 'someone else'", "42501"},
      {"DELETE FROM audit", "42501"},
      {"TRUNCATE audit", "42501"},
  };
  for (const Case& k : cases) EXPECT_EQ(site().sqlstate_as("web_login", k.sql), k.state) << k.sql;
  // Not even the owner rewrites the audit log.
  EXPECT_FALSE(site().exec("DELETE FROM audit"));
  EXPECT_FALSE(site().exec("UPDATE audit SET actor = 'x'"));
}


// A station with one day to correct: ANNA's in of 2024-03-05 without out,
// BORIS's day whole; a timekeeper of the station, a viewer of it, and a
// second station with a timekeeper of its own.
class WebCorrections : public WebApp {
 protected:
  // The base class runs first and makes the site. Its ASSERT leaves its own function alone, so the
  // check after it is needed, or the next lines would use a site that failed. The server starts
  // last, with the records shipped and the users in place.
  void SetUp() override {
    WebApp::SetUp();
    if (HasFatalFailure()) return;
    door1_ = &site().station("door-1");
    door1_->set_register({{"3", "ANNA"}, {"4", "BORIS"}});
    door1_->append("ANNA", webtest::record(3, "ANNA", "R&D", 1, "8:2:11|5/3/2024"));
    door1_->append("BORIS", webtest::record(4, "BORIS", "OFF", 1, "7:0:0|5/3/2024") +
                                webtest::record(4, "BORIS", "OFF", 2, "15:0:0|5/3/2024"));
    door2_ = &site().station("door-2");
    door2_->append("CLARA", webtest::record(5, "CLARA", "R&D", 1, "9:0:0|5/3/2024"));
    ASSERT_EQ(site().ship(*door1_), 0);
    ASSERT_EQ(site().ship(*door2_), 0);
    ASSERT_TRUE(site().add_user("tina", "timekeeper", {"door-1"}, "timekeeper-password")) << site().failure();
    ASSERT_TRUE(site().add_user("tom", "timekeeper", {"door-2"}, "timekeeper-password")) << site().failure();
    ASSERT_TRUE(site().add_user("vera", "viewer", {"door-1"}, "viewer-password")) << site().failure();
    start();
  }
  // Signed in, with the form token of a page read.
  std::unique_ptr<Client> as(const std::string& name, const std::string& password) {
    // The page read after signing in gives the client its form token, which its later posts carry.
    // The failures are EXPECTs because a function that returns a value cannot hold an ASSERT.
    auto c = std::make_unique<Client>(site().port());
    EXPECT_TRUE(c->sign_in(name, password)) << name << ": " << c->last_answer();
    EXPECT_EQ(c->get("/")->status, 200);
    return c;
  }
  // The command-line report of the fixture's week for door-1, read from the database anew at each
  // call. Tests compare downloads with it, or keep an early copy to compare with after a change;
  // extra takes further flags, such as --raw.
  std::string report_csv(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {KADRUN_BINARY, "report", "days", "--database", site().owner_conninfo(),
                                     "--station", "door-1", "--format", "csv",
                                     "--from", "2024-03-04", "--to", "2024-03-10"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const auto r = webtest::run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  // Returns what identifies a record, its log, generation and offset, parted by bars, in the form
  // void_form takes apart. The time is the full local time, date and seconds included, since that
  // is what the query compares.
  std::string key_of(const std::string& station, int staff, const std::string& time) {
    return site().query("SELECT log || '|' || generation || '|' || byte_offset FROM events WHERE station = '" + station +
                        "' AND staff_no = " + std::to_string(staff) + " AND local_time = '" + time + "'");
  }
  // A missing punch for ANNA on the 5th, the day her out is lacking, with no bay. Tests change one
  // field of the result through find, which works because each key stands in it once.
  static httplib::Params add_form(const std::string& time, const std::string& status, const std::string& reason) {
    return {{"station", "door-1"}, {"staff", "3"}, {"date", "2024-03-05"}, {"time", time},
            {"status", status},    {"bay", ""},    {"reason", reason}};
  }
  // Splits the key at its first and last bar: "A|0|30" gives log A, generation 0 and offset 30.
  // Staff number and date are those of ANNA's day, so for another employee's record the caller has
  // to replace the staff number.
  static httplib::Params void_form(const std::string& station, const std::string& key, const std::string& reason) {
    const auto bar = key.find('|'), bar2 = key.rfind('|');
    return {{"station", station},
            {"staff", "3"},
            {"date", "2024-03-05"},
            {"log", key.substr(0, bar)},
            {"generation", key.substr(bar + 1, bar2 - bar - 1)},
            {"offset", key.substr(bar2 + 1)},
            {"reason", reason}};
  }
  static constexpr const char* kWeek = "/days?station=door-1&from=2024-03-04&to=2024-03-10";
  webtest::StationDir* door1_ = nullptr;
  webtest::StationDir* door2_ = nullptr;
};

TEST_F(WebCorrections, AnAddedOutGivesTheDayItsWorkedTimeOnThePageInTheCsvAndInTheReport) {
  // Kept from before the correction, to compare with the report made with --raw at the end: a
  // correction is an entry of its own and never alters a record.
  const std::string shipped = report_csv();
  auto tina = as("tina", "timekeeper-password");
  const std::string day = tina->get("/day?station=door-1&date=2024-03-05&staff=3")->body;
  EXPECT_NE(day.find("<h1>Day</h1>"), std::string::npos);
  EXPECT_NE(day.find(">Add a missing punch</button>"), std::string::npos) << day;
  EXPECT_NE(day.find(">Void this punch</button>"), std::string::npos);
  // The station's out status is offered first after an in.
  EXPECT_NE(day.find("<select id=\"add-status\" name=\"status\"><option value=\"2\">out</option>"
                     "<option value=\"1\">in</option></select>"),
            std::string::npos);
  // The reason has blanks at both ends; the remark looked for below is without them. From 8:02:11
  // to 17:00:00 is 8:57:49, shown as 8:57, since seconds are dropped and not rounded.
  auto added = tina->post("/corrections/add", add_form("17:00:00", "2", "  forgot to punch out "));
  ASSERT_TRUE(added);
  ASSERT_EQ(added->status, 303) << added->body;
  EXPECT_EQ(added->get_header_value("Location"), "/day?station=door-1&date=2024-03-05&staff=3");
  // The same punch once more (a form sent twice), or one the records hold: refused.
  for (const auto& [time, status] : {std::pair{"17:00:00", "2"}, std::pair{"08:02:11", "1"}}) {
    auto again = tina->post("/corrections/add", add_form(time, status, "forgot to punch out"));
    ASSERT_TRUE(again);
    // 409 says the form was well made but the day already has such a punch. It holds for one added
    // by hand and for one the station recorded, so a form sent twice cannot count twice.
    EXPECT_EQ(again->status, 409) << time;
    EXPECT_NE(again->body.find(std::string("The day has ") + (status[0] == '2' ? "out " : "in ") + time + " already."),
              std::string::npos)
        << again->body;
  }
  EXPECT_EQ(site().query("SELECT count(*) FROM corrections"), "1");

  const std::string remark = "out 17:00:00 added by tina: forgot to punch out";
  const std::string page = tina->get(kWeek)->body;
  EXPECT_NE(page.find("<td>2024-03-05</td><td class=\"n\">3</td><td>ANNA</td><td>08:02:11</td><td>17:00:00</td>"
                      "<td class=\"n\">2</td><td class=\"n\">8:57</td>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<td>" + remark + "</td>"), std::string::npos);
  const std::string csv = tina->get("/days.csv?station=door-1&from=2024-03-04&to=2024-03-10")->body;
  // The download and the report come from different programs and must agree on corrected days as
  // well, down to the words of the remark.
  EXPECT_EQ(csv, report_csv());
  EXPECT_NE(csv.find(",08:02:11,17:00:00,2,8:57," + remark + "\r\n"), std::string::npos) << csv;
  EXPECT_EQ(report_csv({"--raw"}), shipped);  // the records as shipped are untouched
  EXPECT_EQ(tina->get("/exceptions?station=door-1&from=2024-03-04&to=2024-03-10")->body.find("without out"),
            std::string::npos);
  EXPECT_EQ(site().query("SELECT actor || ' ' || address || ' ' || action FROM audit WHERE action = 'add punch'"),
            "tina 127.0.0.1 add punch");
  EXPECT_NE(tina->get("/day?station=door-1&date=2024-03-05&staff=3")->body.find(
                "<td>added out 17:00:00</td><td>forgot to punch out</td><td>stands</td>"),
            std::string::npos);
}

TEST_F(WebCorrections, AVoidedPunchIsNamedInTheRemarksUntilItsVoidIsWithdrawn) {
  auto tina = as("tina", "timekeeper-password");
  // The page as it was, to be compared byte for byte once the void is withdrawn: no trace of the
  // correction may stay in the day's figures or remarks.
  const std::string before = tina->get(kWeek)->body;
  // A reason in words that name an open item is still no open item.
  auto voided = tina->post("/corrections/void", void_form("door-1", key_of("door-1", 3, "2024-03-05 08:02:11"),
                                                          "another employee's badge, in without out"));
  ASSERT_TRUE(voided);
  ASSERT_EQ(voided->status, 303) << voided->body;
  const std::string remark = "in 08:02:11 voided by tina: another employee&#39;s badge, in without out";
  const std::string page = tina->get(kWeek)->body;
  // The day stays in the list with no events and no time, though its one punch no longer counts.
  // If it went away, nobody would see that something had been voided.
  EXPECT_NE(page.find("<td class=\"n\">0</td><td class=\"n\">0:00</td><td>"), std::string::npos) << page;
  EXPECT_NE(page.find(remark), std::string::npos) << page;
  EXPECT_EQ(tina->get("/days.csv?station=door-1&from=2024-03-04&to=2024-03-10")->body, report_csv());
  // The reason was chosen to contain "in without out", the name of an open item. The page must
  // count by what pairing found and not by searching the remarks for words.
  EXPECT_NE(tina->get("/exceptions?station=door-1&from=2024-03-04&to=2024-03-10")->body.find("door-1: 0 open"),
            std::string::npos);
  // Voided once only.
  auto again = tina->post("/corrections/void", void_form("door-1", key_of("door-1", 3, "2024-03-05 08:02:11"),
                                                         "once more"));
  ASSERT_TRUE(again);
  // A void that stands bars a second one for the same record; so one withdrawal is enough to bring
  // the punch back.
  EXPECT_EQ(again->status, 409);

  const std::string id = site().query("SELECT id FROM corrections WHERE kind = 'void'");
  const httplib::Params withdraw = {{"station", "door-1"}, {"staff", "3"}, {"date", "2024-03-05"},
                                    {"correction", id},    {"reason", "it was her badge after all"}};
  auto withdrawn = tina->post("/corrections/withdraw", withdraw);
  ASSERT_TRUE(withdrawn);
  ASSERT_EQ(withdrawn->status, 303) << withdrawn->body;
  EXPECT_EQ(tina->get(kWeek)->body, before);
  // The same withdrawal again is a conflict and not a silent success. The history on the day's
  // page still shows the void and who took it back, though the week's page no longer does.
  EXPECT_EQ(tina->post("/corrections/withdraw", withdraw)->status, 409);  // withdrawn already
  const std::string day = tina->get("/day?station=door-1&date=2024-03-05&staff=3")->body;
  EXPECT_NE(day.find("<td>voided in 08:02:11</td>"), std::string::npos) << day;
  EXPECT_NE(day.find("withdrawn by tina"), std::string::npos);
  EXPECT_EQ(site().query("SELECT string_agg(action, ',' ORDER BY id) FROM audit WHERE actor = 'tina' "
                         "AND action NOT LIKE 'sign%'"),
            "void punch,withdraw correction");
}

TEST_F(WebCorrections, AnApprovedPeriodRefusesCorrectionsUntilAnAdminReopensItAndALateRecordFlagsIt) {
  auto tina = as("tina", "timekeeper-password");
  EXPECT_NE(tina->get(kWeek)->body.find(">Approve period</button>"), std::string::npos);
  // The whole of March is approved by the timekeeper. The three events kept with the approval are
  // ANNA's in and BORIS's pair; CLARA's belongs to door-2 and is not counted.
  auto approved = tina->post("/approvals/approve", {{"station", "door-1"}, {"from", "2024-03-01"}, {"to", "2024-03-31"}});
  ASSERT_TRUE(approved);
  ASSERT_EQ(approved->status, 303) << approved->body;
  const std::string id = site().query("SELECT id FROM approvals");
  EXPECT_EQ(site().query("SELECT approved_by || ' ' || events FROM approvals"), "tina 3");

  // Refused, saying which approval stands in the way.
  auto refused = tina->post("/corrections/add", add_form("17:00:00", "2", "forgot to punch out"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  EXPECT_NE(refused->body.find("station door-1 is approved from 2024-03-01 to 2024-03-31 (approval " + id + ", by tina"),
            std::string::npos)
      << refused->body;
  EXPECT_NE(tina->get(kWeek)->body.find("Approved from 2024-03-01 to 2024-03-31 by tina"), std::string::npos);
  // The two periods share one day, the 31st, and that is enough: the end of an approval belongs to
  // it.
  EXPECT_EQ(tina->post("/approvals/approve", {{"station", "door-1"}, {"from", "2024-03-31"}, {"to", "2024-04-02"}})->status,
            409);  // overlaps the standing one
  EXPECT_EQ(site().query("SELECT count(*) FROM corrections"), "0");

  // A station that was offline ships a record of the approved days.
  EXPECT_EQ(tina->get("/approvals")->body.find("changed since approval"), std::string::npos);
  // An approval stops corrections but not records: a station that ships late is still taken in.
  // The record is of the 6th, inside the period, and the pages must say that the approved figures
  // have changed.
  door1_->append("BORIS", webtest::record(4, "BORIS", "OFF", 1, "7:0:0|6/3/2024"));
  ASSERT_EQ(site().ship(*door1_), 0);
  EXPECT_NE(tina->get("/approvals")->body.find("changed since approval</strong> (1 record arrived after it)"),
            std::string::npos);
  EXPECT_NE(tina->get(kWeek)->body.find("Changed since approval:</strong> 1 record"), std::string::npos);

  // Only an admin reopens, with a reason.
  const httplib::Params reopen = {{"approval", id}, {"reason", "BORIS's late record"}};
  // The timekeeper may approve but not reopen, and is answered as if the page did not exist. The
  // admin's first try shows that the reason is checked here too, as "x" is too short.
  EXPECT_EQ(tina->post("/approvals/reopen", reopen)->status, 404);
  auto root = as("root", "admin-password");
  EXPECT_EQ(root->post("/approvals/reopen", {{"approval", id}, {"reason", "x"}})->status, 400);
  auto reopened = root->post("/approvals/reopen", reopen);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->status, 303) << reopened->body;
  EXPECT_EQ(root->post("/approvals/reopen", reopen)->status, 409);
  EXPECT_NE(root->get("/approvals")->body.find("reopened by root at "), std::string::npos);
  // The form refused above now passes unchanged, so the approval was the one thing in its way. Of
  // the refused tries, none appears in the log read below.
  EXPECT_EQ(tina->post("/corrections/add", add_form("17:00:00", "2", "forgot to punch out"))->status, 303);
  EXPECT_EQ(site().query("SELECT string_agg(actor || ' ' || action, ',' ORDER BY id) FROM audit "
                         "WHERE action NOT LIKE '%sign%' AND action <> 'add user'"),
            "tina approve period,root reopen period,tina add punch");
}

TEST_F(WebCorrections, NoOneButATimekeeperOfTheStationOrAnAdminChangesItsDays) {
  auto vera = as("vera", "viewer-password");
  auto tom = as("tom", "timekeeper-password");
  // A viewer sees the day, without a control.
  for (const std::string path : {std::string("/day?station=door-1&date=2024-03-05&staff=3"), std::string(kWeek),
                                 std::string("/exceptions?station=door-1&from=2024-03-04&to=2024-03-10"),
                                 std::string("/approvals")}) {
    auto r = vera->get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    for (const char* control : {"Add a missing punch", "Void this punch", ">Withdraw<", "Approve period", "Reopen period",
                                ">Correct<"})
      EXPECT_EQ(r->body.find(control), std::string::npos) << path << ": " << control;
  }
  // The keys are read straight from the database, so the forms below are right in everything but
  // the user's rights. A refusal can then not be put down to a bad key.
  const std::string anna = key_of("door-1", 3, "2024-03-05 08:02:11"), clara = key_of("door-2", 5, "2024-03-05 09:00:00");
  auto clara_void = void_form("door-2", clara, "not here");
  // void_form fills in ANNA's staff number, and CLARA's is 5.
  clara_void.find("staff")->second = "5";
  struct Case {
    Client* who;
    const char* path;
    httplib::Params form;
  } cases[] = {
      {vera.get(), "/corrections/add", add_form("17:00:00", "2", "forgot to punch out")},
      {vera.get(), "/corrections/void", void_form("door-1", anna, "not her badge")},
      {vera.get(), "/corrections/withdraw", {{"station", "door-1"}, {"staff", "3"}, {"date", "2024-03-05"},
                                            {"correction", "1"}, {"reason", "no reason"}}},
      {vera.get(), "/approvals/approve", {{"station", "door-1"}, {"from", "2024-03-01"}, {"to", "2024-03-31"}}},
      {vera.get(), "/approvals/approve", {{"station", "*"}, {"from", "2024-03-01"}, {"to", "2024-03-31"}}},
      // A timekeeper of door-2: door-1's record by its own station, and by door-2's name for it.
      {tom.get(), "/corrections/void", void_form("door-1", anna, "not her badge")},
      {tom.get(), "/corrections/void", void_form("door-2", anna, "not her badge")},
      {tom.get(), "/corrections/add", add_form("17:00:00", "2", "forgot to punch out")},
      {tom.get(), "/approvals/approve", {{"station", "door-1"}, {"from", "2024-03-01"}, {"to", "2024-03-31"}}},
      {tom.get(), "/approvals/reopen", {{"approval", "1"}, {"reason", "not mine"}}},
  };
  // As for stations a viewer may not see, the page of one that does not exist is the yardstick.
  // The refusals must equal it, so they do not tell whether the station, the record or the
  // approval is there.
  const std::string missing = vera->get("/days?station=door-x")->body;
  for (const Case& k : cases) {
    auto r = k.who->post(k.path, k.form);
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, 404) << k.path << " " << k.form.find("station")->second;
    EXPECT_EQ(r->body, missing) << k.path;
  }
  // The tables must be empty as well as the answers right: a page could say "not found" after it
  // had already written the change.
  EXPECT_EQ(site().query("SELECT count(*) FROM corrections") + " " + site().query("SELECT count(*) FROM approvals"), "0 0");
  // His own station's record he may void.
  EXPECT_EQ(tom->post("/corrections/void", clara_void)->status, 303);
}

TEST_F(WebCorrections, ABadQuerySaysWhatIsWrongAndTheFirstOfARepeatedParameterCounts) {
  auto tina = as("tina", "timekeeper-password");
  // The audit log and the corrections counted as one text. Reading pages, even with a bad query,
  // must add to neither, and this is compared at the end.
  const std::string before = site().query("SELECT count(*) FROM audit") + "/" + site().query("SELECT count(*) FROM corrections");
  // The limit of a year is tested on both sides: from 2023-01-01 the 2nd of January 2024 is 366
  // days on and passes, the 3rd is 367 and does not. An empty text is found in any page, so those
  // cases check the status alone.
  struct Case {
    std::string path;
    int status;
    const char* says;  // in the page; "" for none
  } cases[] = {
      {"/days?station=door-1&from=2024-02-30", 400, "From: &#39;2024-02-30&#39; is not a date YYYY-MM-DD"},
      {"/days.csv?station=door-1&to=2024-6-1", 400, "To: &#39;2024-6-1&#39; is not a date YYYY-MM-DD"},
      {"/days?station=door-1&from=%3Cb%3E", 400, "From: &#39;&lt;b&gt;&#39; is not a date"},
      {"/days?station=door-1&from=2024-03-10&to=2024-03-01", 400, "From lies after To"},
      {"/days?station=door-1&from=0001-01-01&to=9999-12-31", 400, "at most a year at once"},
      {"/exceptions?station=*&from=2023-01-01&to=2024-01-03", 400, "at most a year at once"},
      {"/exceptions?station=*&from=2023-01-01&to=2024-01-02", 200, ""},
      {"/days?station=door-1&staff=256", 400, "Staff number: &#39;256&#39; is not a number from 0 to 255"},
      {"/days.csv?station=door-1&staff=1e9", 400, "is not a number from 0 to 255"},
      {"/payroll/file?station=door-1&from=2024-03-01&to=2024-03-31&format=exe", 400, "The format is csv or xlsx."},
      {"/day?station=door-1&date=2024-03-05&staff=999", 400, "The form names no day"},
      // Repeated, the first of them is the one read, for the check and the answer alike.
      {"/days?station=door-2&station=door-1", 404, ""},
      {"/days.csv?station=door-2&station=door-1", 404, ""},
      {"/days?station=door-1&station=door-2&from=2024-03-04&to=2024-03-10", 200, "<td>ANNA</td>"},
      {"/day?station=door-2&date=2024-03-05&staff=5", 404, ""},
  };
  for (const Case& k : cases) {
    auto r = tina->get(k.path);
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, k.status) << k.path;
    EXPECT_NE(r->body.find(k.says), std::string::npos) << k.path << "\n" << r->body.substr(0, 1500);
    // The user has no right to door-2. Its name must not come back in any answer, not even where
    // the query itself held it.
    EXPECT_EQ(r->body.find("door-2"), std::string::npos) << k.path;
  }
  EXPECT_EQ(site().query("SELECT count(*) FROM audit") + "/" + site().query("SELECT count(*) FROM corrections"), before);
}

TEST_F(WebCorrections, AnEmployeeKnownOnlyByTheRegisterGetsADayPageAndAMissingPunch) {
  // DORA is added to the register and shipped without a single record. So her name can come from
  // the register alone, and her number is known from there.
  door1_->set_register({{"3", "ANNA"}, {"4", "BORIS"}, {"9", "DORA"}});
  ASSERT_EQ(site().ship(*door1_), 0);
  auto tina = as("tina", "timekeeper-password");
  auto day = tina->get("/day?station=door-1&date=2024-03-05&staff=9");
  ASSERT_TRUE(day);
  ASSERT_EQ(day->status, 200) << day->body;
  EXPECT_NE(day->body.find("door-1: DORA, staff number 9, 2024-03-05"), std::string::npos) << day->body;
  EXPECT_NE(day->body.find(">Add a missing punch</button>"), std::string::npos);
  auto form = add_form("07:00:00", "1", "badge left at home");
  // The form is made for ANNA; with the number replaced it serves for DORA here and for the
  // unknown number further down.
  form.find("staff")->second = "9";
  auto added = tina->post("/corrections/add", form);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->status, 303) << added->body;
  // A punch added by hand gives her a row in the week, though the station never recorded anything
  // of her.
  EXPECT_NE(tina->get(kWeek)->body.find("<td>2024-03-05</td><td class=\"n\">9</td><td>DORA</td><td>07:00:00</td>"),
            std::string::npos);
  // A staff number neither the records nor the register know: a page without a name, and no punch.
  auto unknown = tina->get("/day?station=door-1&date=2024-03-05&staff=200");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 200) << unknown->body;
  form.find("staff")->second = "200";
  // The page for an unknown number opens, but a punch for it is refused: it would count hours for
  // someone neither records nor register have heard of. The query below shows that DORA's is the
  // one correction made.
  EXPECT_EQ(tina->post("/corrections/add", form)->status, 404);
  EXPECT_EQ(site().query("SELECT string_agg(staff_no::text, ',') FROM corrections"), "9");
}

TEST_F(WebCorrections, ATimekeeperDisabledOrMovedDuringTheirSessionChangesNothingMore) {
  ASSERT_TRUE(site().add_user("tess", "timekeeper", {"door-1"}, "timekeeper-password")) << site().failure();
  auto tina = as("tina", "timekeeper-password");
  auto tess = as("tess", "timekeeper-password");
  auto root = as("root", "admin-password");
  // Both changes are made after the two timekeepers have signed in and read a page. What they hold
  // was good a moment ago, so the rights have to be looked up at each request and not kept with
  // the session.
  ASSERT_EQ(root->get("/users")->status, 200);
  ASSERT_EQ(root->post("/users/disable", {{"name", "tina"}})->status, 303);
  ASSERT_EQ(root->post("/users/stations", {{"name", "tess"}, {"stations", "door-2"}})->status, 303);
  // Each still holds its cookie and the token of a page read before.
  auto disabled = tina->post("/corrections/add", add_form("17:00:00", "2", "forgot to punch out"));
  ASSERT_TRUE(disabled);
  // Disabling ended the session, so her post is answered 403 and her next page leads to the
  // sign-in. A user moved to another station keeps the session and gets 404 for the old station,
  // as the lines below show.
  EXPECT_EQ(disabled->status, 403);
  EXPECT_EQ(tina->get("/days?station=door-1")->status, 303);
  auto moved = tess->post("/corrections/add", add_form("17:00:00", "2", "forgot to punch out"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 404);
  EXPECT_EQ(tess->post("/approvals/approve", {{"station", "door-1"}, {"from", "2024-03-01"}, {"to", "2024-03-31"}})->status,
            404);
  EXPECT_EQ(tess->get(kWeek)->status, 404);
  // Her new station opens at once, so the move took her rights to door-1 and gave those to door-2
  // in one step.
  EXPECT_EQ(tess->get("/days?station=door-2&from=2024-03-04&to=2024-03-10")->status, 200);
  EXPECT_EQ(site().query("SELECT count(*) FROM corrections") + " " + site().query("SELECT count(*) FROM approvals"), "0 0");
}

TEST_F(WebCorrections, EveryFormCarriesTheTokenAndAReasonIsCheckedAndShownAsText) {
  auto root = as("root", "admin-password");
  const std::string odd = "<b>late</b> & \"O'NEIL\"";
  // The odd reason is entered in two places, a correction and a reopened approval, so that the
  // pages below have it to show. A time without seconds is taken as well.
  ASSERT_EQ(root->post("/corrections/add", add_form("17:00", "2", odd))->status, 303);
  ASSERT_EQ(root->post("/approvals/approve", {{"station", "door-2"}, {"from", "2024-03-01"}, {"to", "2024-03-31"}})->status,
            303);
  ASSERT_EQ(root->post("/approvals/reopen", {{"approval", site().query("SELECT id FROM approvals")}, {"reason", odd}})->status,
            303);
  // The earlier approval has been reopened, so this one does not collide with it. It stands, which
  // gives the approvals page a form to show.
  ASSERT_EQ(root->post("/approvals/approve", {{"station", "door-2"}, {"from", "2024-03-01"}, {"to", "2024-03-07"}})->status,
            303);
  // The number of forms is a lower bound. Without one, a page that lost its forms would pass, as
  // none of them would lack a token.
  struct Page {
    std::string path;
    bool shows_reason;
    std::size_t forms;  // at least: sign-out and the page's own
  } pages[] = {{"/day?station=door-1&date=2024-03-05&staff=3", true, 4},
               {kWeek, true, 2},
               {"/exceptions?station=door-2&from=2024-03-04&to=2024-03-10", false, 1},
               {"/approvals", true, 3},
               {"/audit", true, 1}};
  for (const Page& p : pages) {
    const std::string body = root->get(p.path)->body;
    EXPECT_EQ(body.find("<b>"), std::string::npos) << p.path;
    if (p.shows_reason)
      EXPECT_NE(body.find("&lt;b&gt;late&lt;/b&gt; &amp; &quot;O&#39;NEIL&quot;"), std::string::npos) << p.path;
    std::size_t forms = 0, tokens = 0;
    // Walks through the page from one post form to the next and looks for the hidden token between
    // its start and its end tag. In the end both counts must agree, so a single form without a
    // token fails the page.
    for (auto at = body.find("method=\"post\""); at != std::string::npos; at = body.find("method=\"post\"", at + 1)) {
      ++forms;
      const auto end = body.find("</form>", at);
      if (body.substr(at, end - at).find("name=\"token\" value=\"" + root->token() + "\"") != std::string::npos) ++tokens;
    }
    EXPECT_GE(forms, p.forms) << p.path;
    EXPECT_EQ(tokens, forms) << p.path;
  }
  // The forms are sound but for one field. The reasons are tested at their edges: two letters
  // padded with blanks count as two, and 201 characters are one too many.
  struct Case {
    httplib::Params form;
    const char* message;
  } bad[] = {
      {add_form("17:00:00", "2", "ab"), "A reason has 3 to 200 characters."},
      {add_form("17:00:00", "2", "   ab   "), "A reason has 3 to 200 characters."},
      {add_form("17:00:00", "2", std::string(201, 'x')), "A reason has 3 to 200 characters."},
      {add_form("17:00:00", "2", "two\nlines"), "A reason is one line of text."},
      {add_form("17:00:00", "2", "late; in 08:00:00 without out"), "it separates the remarks of a day"},
      {add_form("17:00:00", "2", "bad \xff byte"), "not UTF-8"},
      {add_form("17:00:00", "2", "over\xc0\xaflong"), "not UTF-8"},
      {add_form("17:00:00", "2", "half \xed\xa0\x80 a pair"), "not UTF-8"},
      {add_form("17:00:00", "2", "next\xc2\x85line"), "A reason is one line of text."},
      {add_form("17:00:00", "2", "line\xe2\x80\xa8separator"), "A reason is one line of text."},
      {add_form("17:00:00", "2", "escape \x1b[31m red"), "A reason is one line of text."},
      {add_form("25:00:00", "2", "forgot to punch out"), "is not a time HH:MM:SS"},
      {add_form("17:00:00", "7", "forgot to punch out"), "is none of the station"},
      {add_form("17:00:00", "", "forgot to punch out"), "is none of the station"},
  };
  const std::string before = site().query("SELECT count(*) FROM corrections");
  // Three of the reasons are no valid UTF-8: a stray byte, an overlong form and half of a
  // surrogate pair. Others are valid but hide a line break or a control character: U+0085, U+2028
  // and an escape sequence for terminals. A reason ends up in a remark on one CSV line, where each
  // would do harm.
  for (const Case& k : bad) {
    auto r = root->post("/corrections/add", k.form);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << k.message;
    EXPECT_NE(r->body.find(k.message), std::string::npos) << r->body.substr(0, 2000);
  }
  // Texts that are no bay, among them one in its escaped form: the field takes the spelling of the
  // records, R&D, and not that of a page's source. The last lines of the test send that one and
  // find it stored as typed.
  for (const char* bay : {"XYZ", "2", "256", "R&amp;D"}) {
    auto form = add_form("17:00:00", "2", "forgot to punch out");
    form.find("bay")->second = bay;
    EXPECT_EQ(root->post("/corrections/add", form)->status, 400) << bay;
  }
  auto no_day = add_form("17:00:00", "2", "forgot to punch out");
  no_day.find("date")->second = "2024-02-30";
  EXPECT_EQ(root->post("/corrections/add", no_day)->status, 400);
  // The count is taken from before the bad forms, since one correction was already made above. It
  // is compared again after the bad periods.
  EXPECT_EQ(site().query("SELECT count(*) FROM corrections"), before);
  const std::string approvals = site().query("SELECT count(*) FROM approvals");
  // Two faults with two messages: a period that runs backwards or has a day the calendar lacks,
  // and one that is too long. From 2024-01-01 to 2025-01-02 is 367 days, as 2024 is a leap year.
  struct Period {
    const char *from, *to, *message;
  } periods[] = {
      {"2024-03-31", "2024-03-01", "to the same or a later one"},
      {"2024-02-30", "2024-03-31", "to the same or a later one"},
      {"0001-01-01", "9999-12-31", "at most a year"},
      {"2024-01-01", "2025-01-02", "at most a year"},
  };
  for (const Period& p : periods) {
    auto r = root->post("/approvals/approve", {{"station", "door-1"}, {"from", p.from}, {"to", p.to}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << p.from << " " << p.to;
    EXPECT_NE(r->body.find(p.message), std::string::npos) << p.from << " " << p.to;
  }
  EXPECT_EQ(root->post("/approvals/approve", {{"station", "door-1"}, {"from", "2025-01-01"}, {"to", "2025-12-31"}})->status,
            303);  // a year whole
  // One more than before the periods: the whole year of 2025 was taken, and none of the refused
  // ones left a row.
  EXPECT_EQ(site().query("SELECT count(*) FROM approvals"), std::to_string(std::stoi(approvals) + 1));
  EXPECT_EQ(site().query("SELECT count(*) FROM corrections"), before);
  // A bay of the records' spelling is taken as it is.
  auto with_bay = add_form("16:00:00", "2", "left early");
  with_bay.find("bay")->second = "R&D";
  EXPECT_EQ(root->post("/corrections/add", with_bay)->status, 303);
  EXPECT_EQ(site().query("SELECT added_bay FROM corrections ORDER BY id DESC LIMIT 1"), "R&D");
}

}  // namespace

namespace {

// Builds a database as the first migration alone leaves it, fills it with events, and lets the
// command bring it up to date. The checks after that look at old data in the new tables, which a
// database made new in the other tests never shows.
TEST(WebSchema, KadrunWebCreateSchemaBringsAVersionOneDatabaseUpKeepingEveryRecord) {
  pgtest::Server& pg = pgtest::shared_server();
  ASSERT_TRUE(pg.ok()) << pg.failure();
  const std::string db = pg.create_database("web_upgrade_from_1");
  std::string why;
  // Just the first migration's SQL is run, by hand, so that the records below are there before the
  // later ones do their work on them.
  ASSERT_TRUE(pg.exec(db, std::string(central::migrations()[0].sql), &why)) << why;
  // A hundred records, n from 0 to 99, an hour and 30 bytes apart. The status is 1 + n % 2, so
  // even ones are ins and odd ones outs. The figures expected below all follow from these rules.
  ASSERT_TRUE(pg.exec(db,
                      "INSERT INTO events (station, log, byte_offset, length, raw, staff_no, name, bay, status, local_time) "
                      "SELECT 'door-1', 'CLERK', n * 30, 3, 'abc', 17, 'CLERK', 'R&D', 1 + n % 2, "
                      "       timestamp '2024-03-04 08:00' + n * interval '1 hour' FROM generate_series(0, 99) n",
                      &why))
      << why;
  const std::string conf = "/tmp/zavorin-web-upgrade.conf";
  std::ofstream(conf) << "database = " << pg.conninfo(db) << "\n";
  // The command is run twice: the first time it brings the version up, the second it finds nothing
  // to do, says so and succeeds. It can therefore be run again without harm to the data checked
  // afterwards.
  for (int round = 0; round < 2; ++round) {
    const auto r = webtest::run({KADRUN_WEB_BINARY, "--config", conf, "--create-schema"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(round == 0 ? "from version 1 to " : "already"), std::string::npos) << r.err;
  }
  EXPECT_EQ(pg.query_value(db, "SELECT max(version) FROM kadrun_schema_version"),
            std::to_string(central::known_schema_version()));
  // Besides the number, the sum of the offsets shows that the records are the same ones: 30 * (0 +
  // 1 + ... + 99) = 30 * 4950 = 148500.
  EXPECT_EQ(pg.query_value(db, "SELECT count(*) || ' ' || sum(byte_offset) FROM events"), "100 148500");
  // Presence reads each employee's newest record of each status, found
  // among those already there: the last in (n = 98) and the last out.
  EXPECT_EQ(pg.query_value(db, "SELECT string_agg(status || ' ' || byte_offset || ' ' || local_time, ', ' ORDER BY status) "
                               "FROM newest_punches"),
            "1 2940 2024-03-08 10:00:00, 2 2970 2024-03-08 11:00:00");
  EXPECT_EQ(pg.query_value(db, "SELECT count(*) FROM pg_roles WHERE rolname = 'kadrun_web'"), "1");
  // The upgraded database must also serve the next step of setting up, adding the first admin; the
  // password is given on the standard input.
  const auto add = webtest::run({KADRUN_WEB_BINARY, "--config", conf, "user", "add", "root", "--role", "admin"},
                                "admin-password\n");
  EXPECT_EQ(add.status, 0) << add.err;
  std::remove(conf.c_str());
}

}  // namespace
