// The web application in a real browser (Debian's chromium through
// chromium-driver and python3-selenium), on a database filled by the real
// `kadrun sync` from real station directories; and end to end, a frame
// from the logging unit to a running station on to "Present now".
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/x11_session.h"
#include "web/web_site.h"

namespace {

using webtest::Site;

// Runs one scenario of check.py against the site; "" when it holds.
std::string browse(const Site& site, const std::string& scenario, const std::vector<std::string>& args) {
  // The script takes its arguments by position: the site's address, the scenario, then the
  // name=value arguments in the caller's order.
  std::vector<std::string> argv = {"/usr/bin/python3", WEB_TESTS_DIR "/browser/check.py",
                                   "http://127.0.0.1:" + std::to_string(site.port()), scenario};
  argv.insert(argv.end(), args.begin(), args.end());
  // Only the exit status decides. The script's output is passed on to the test log, and its error
  // text goes into the returned string, so that a failed EXPECT_EQ against "" prints the reason by
  // itself.
  const auto r = webtest::run(argv);
  std::cout << r.out;
  if (r.status == 0) return "";
  return "status " + std::to_string(r.status) + ": " + r.err;
}

// Every test gets a site of its own, with door-a and door-b, the admin root and the viewer va, who
// may see door-a alone. The records are shipped and the users added before the server starts. A
// failed ASSERT in SetUp keeps the test's body from running.
class Browser : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::string db;
    // tolower is undefined for a negative char, hence the cast to unsigned char first.
    for (char c : name) db += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only the first 40 letters of the test's name are kept, so a new test must differ from the
    // others within them or it would share their site's name.
    site_ = std::make_unique<Site>("browser_" + db.substr(0, 40));
    ASSERT_TRUE(site_->ok()) << site_->failure();
    // The first reference is still used after the second station is made, so Site must not move a
    // station when it adds another.
    auto& a = site_->station("door-a");
    auto& b = site_->station("door-b");
    // Staff 3 is called <script> both in the register and in a record, so a page taking the name
    // from either place has to escape it. BORIS at door-b is in no register here and is named by
    // his record alone.
    a.set_register({{"3", "<script>"}, {"4", "ANNA"}});
    a.append("<script>", webtest::record(3, "<script>", "R&D", 1, webtest::moment(3600)));
    a.append("ANNA", webtest::record(4, "ANNA", "OFF", 1, webtest::moment(7200)));
    b.append("BORIS", webtest::record(5, "BORIS", "R&D", 1, webtest::moment(3600)));
    ASSERT_EQ(site_->ship(a), 0);
    ASSERT_EQ(site_->ship(b), 0);
    ASSERT_TRUE(site_->add_user("root", "admin", {}, "admin-password")) << site_->failure();
    ASSERT_TRUE(site_->add_user("va", "viewer", {"door-a"}, "viewer-password")) << site_->failure();
    ASSERT_TRUE(site_->start()) << site_->failure();
  }
  Site& site() { return *site_; }
  // ANNA's day page at door-a: her in of two hours ago.
  static std::string annas_day() {
    // The date is that of the moment two hours back, not today's: at 01:00 UTC her in was at 23:00
    // of the day before, and today's page would not show it. The 7200 must stay equal to the one
    // in ANNA's record.
    const std::time_t t = std::time(nullptr) - 7200;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
    // The result is a whole argument for check.py, "day=" included. A test that needs the bare
    // path cuts those four characters off with substr(4).
    return std::string("day=/day?station=door-a&date=") + date + "&staff=4";
  }
  std::unique_ptr<Site> site_;
};

TEST_F(Browser, SignInByTypingIntoTheLabelledFieldsAndWithTheKeyboardOnly) {
  EXPECT_EQ(browse(site(), "sign_in", {"name=va", "password=viewer-password"}), "");
}

// door-b exists and holds a record of BORIS, so the refusal comes from va's rights and not from a
// station that isn't there.
TEST_F(Browser, AViewerAskingForAnotherStationByUrlGetsNotFound) {
  EXPECT_EQ(browse(site(), "other_station", {"name=va", "password=viewer-password", "own=door-a", "other=door-b"}), "");
}

TEST_F(Browser, APostWithoutTheTokenIsRefusedAndSignOutEndsTheSession) {
  EXPECT_EQ(browse(site(), "token", {"name=va", "password=viewer-password"}), "");
}

// The failed tries stay with this test's own site, so they can't lock va out of another test.
TEST_F(Browser, AfterFiveWrongPasswordsTheSixthTryIsRefusedEvenWithTheRightOne) {
  EXPECT_EQ(browse(site(), "throttle", {"name=va", "password=viewer-password"}), "");
}

TEST_F(Browser, ANameScriptShowsAsText) {
  EXPECT_EQ(browse(site(), "script_name", {"name=root", "password=admin-password"}), "");
}

TEST_F(Browser, EveryInputIsLabelledHeadingsAreInOrderAndTheLanguageIsSet) {
  EXPECT_EQ(browse(site(), "accessibility", {"name=root", "password=admin-password", annas_day()}), "");
}

TEST_F(Browser, PrintedOnA4EveryColumnFitsThePaper) {
  // A day whose remark is long, as a corrected one is.
  const std::string day = annas_day().substr(4), date = day.substr(day.find("date=") + 5, 10);
  // 23:59:59 is the last second of that date, so the added out follows ANNA's in at whatever hour
  // the test runs.
  site().query("SELECT kadrun_add_punch('root', 'local', 'door-a', 4, '" + date +
               " 23:59:59', 2, '', 'forgot to punch out at the end of the late shift in the yard')");
  // The paths are joined by commas, so none of them may contain one. The days page is asked for
  // the one date that holds the long remark.
  EXPECT_EQ(browse(site(), "printed", {"name=root", "password=admin-password",
                                       "paths=/,/days?station=door-a&from=" + date + "&to=" + date + "," + day}),
            "");
}

TEST_F(Browser, OnA390PxPhoneNoPageScrollsSideways) {
  // The path reads like "/day?station=door-a&date=2024-03-05&staff=4". The date starts five
  // characters after the start of "date=" and is ten long, here "2024-03-05". The second variable
  // may use the first because declarators are evaluated in order.
  const std::string day = annas_day().substr(4), date = day.substr(day.find("date=") + 5, 10);
  site().query("SELECT kadrun_add_punch('root', 'local', 'door-a', 4, '" + date +
               " 23:59:59', 2, '', 'forgot to punch out at the end of the late shift in the yard')");
  // Present now (two stations), Days with its totals, Exceptions, Stations.
  EXPECT_EQ(browse(site(), "phone", {"name=root", "password=admin-password", "cards=6",
                                     "paths=/,/days?station=door-a&from=" + date + "&to=" + date +
                                         ",/exceptions?station=*,/stations",
                                     "scrolled=" + day + ",/approvals,/payroll,/employees,/users,/audit"}),
            "");
}

TEST_F(Browser, TheDaysPageAndItsCsvEqualTheReport) {
  // The server is already running when door-c is added and shipped, so its pages must take up a
  // new station without a restart.
  auto& st = site().station("door-c", "status_in = 1\nstatus_out = 2\n");
  // Dates in a record are day/month/year. The CLERK has two ins 19 seconds apart on 5 March, then
  // a night shift from 22:00 on the 6th to 06:00 on the 7th, so the comparison covers a repeated
  // punch and a pair across midnight.
  st.append("CLERK", webtest::record(17, "CLERK", "OFF", 1, "8:2:11|5/3/2024") +
                         webtest::record(17, "CLERK", "OFF", 1, "8:2:30|5/3/2024") +
                         webtest::record(17, "CLERK", "OFF", 2, "16:45:2|5/3/2024") +
                         webtest::record(17, "CLERK", "OFF", 1, "22:0:0|6/3/2024") +
                         webtest::record(17, "CLERK", "OFF", 2, "6:0:0|7/3/2024"));
  // An out with no in before it, so that the page and the report must also agree on an open day.
  st.append("ANNA", webtest::record(3, "ANNA", "R&D", 2, "9:0:0|6/3/2024"));
  ASSERT_EQ(site().ship(st), 0);
  const auto report = webtest::run({KADRUN_BINARY, "report", "days", "--database", site().owner_conninfo(),
                                    "--station", "door-c", "--dir", st.dir().string(), "--format", "csv", "--from",
                                    "2024-03-04", "--to", "2024-03-10"});
  ASSERT_EQ(report.status, 0) << report.err;
  const std::string csv = (site().scratch() / "report.csv").string();
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the browser script reads it. Binary mode keeps the line ends as the report wrote them.
  std::ofstream(csv, std::ios::binary) << report.out;
  EXPECT_EQ(browse(site(), "days", {"name=root", "password=admin-password", "station=door-c", "from=2024-03-04",
                                    "to=2024-03-10", "csv=" + csv}),
            "");
}



// The order matters: the browser scenario makes the corrections, the report is read after it from
// the same database, and only then is the month approved again and a late record shipped.
TEST_F(Browser, ATimekeeperFixesADayApprovesTheMonthAndAnAdminReopensIt) {
  auto& st = site().station("door-c", "status_in = 1\nstatus_out = 2\n");
  // 5 March has an in and no out, which is the day to fix. 6 March is a complete day of 8 hours
  // and serves as the next one.
  st.append("CLERK", webtest::record(17, "CLERK", "OFF", 1, "8:2:11|5/3/2024") +
                         webtest::record(17, "CLERK", "OFF", 1, "8:0:0|6/3/2024") +
                         webtest::record(17, "CLERK", "OFF", 2, "16:0:0|6/3/2024"));
  ASSERT_EQ(site().ship(st), 0);
  ASSERT_TRUE(site().add_user("tina", "timekeeper", {"door-c"}, "timekeeper-password")) << site().failure();
  const std::string csv = (site().scratch() / "corrected.csv").string();
  // The worked time follows from the out that tina adds at 17:00:00: from 8:02:11 it is 8:57:49,
  // shown as 8:57.
  EXPECT_EQ(browse(site(), "corrections",
                   {"name=tina", "password=timekeeper-password", "admin=root", "admin_password=admin-password",
                    "station=door-c", "from=2024-03-04", "to=2024-03-10", "date=2024-03-05", "next=2024-03-06",
                    "staff=17", "worked=8:57", "month_from=2024-03-01", "month_to=2024-03-31", "csv=" + csv}),
            "");
  // The page's CSV, downloaded at the end, is the report's of the corrected records.
  const auto report = webtest::run({KADRUN_BINARY, "report", "days", "--database", site().owner_conninfo(), "--station",
                                    "door-c", "--dir", st.dir().string(), "--format", "csv", "--from", "2024-03-04",
                                    "--to", "2024-03-10"});
  ASSERT_EQ(report.status, 0) << report.err;
  std::ifstream in(csv, std::ios::binary);
  const std::string downloaded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(downloaded, report.out);
  // Equal files alone would also pass if neither held the correction, so the added out is looked
  // for by itself.
  EXPECT_NE(report.out.find("out 17:00:00 added by tina: forgot to punch out"), std::string::npos) << report.out;
  // Sign-ins, sign-outs and the adding of users are filtered out. Ordered by id, the rest shows
  // that tina's last punch came after root had reopened the period.
  EXPECT_EQ(site().query("SELECT string_agg(actor || ' ' || action, ',' ORDER BY id) FROM audit WHERE action NOT LIKE "
                         "'%sign%' AND action <> 'add user'"),
            "tina add punch,tina void punch,tina withdraw correction,tina approve period,root reopen period,tina add punch");

  // Approved again; then a record of those days arrives late.
  ASSERT_NE(site().query("SELECT kadrun_approve_period('tina', 'test', 'door-c', '2024-03-01', '2024-03-31')")
                .rfind("error", 0),
            0u);
  // 7 March lies inside both the approved month and the range looked at. The record must be
  // shipped after the approval, or it would be no change to it.
  st.append("CLERK", webtest::record(17, "CLERK", "OFF", 2, "16:0:0|7/3/2024"));
  ASSERT_EQ(site().ship(st), 0);
  EXPECT_EQ(browse(site(), "approval_changed", {"name=tina", "password=timekeeper-password", "station=door-c",
                                               "from=2024-03-04", "to=2024-03-10", "month_from=2024-03-01"}),
            "");
}

// door-a is va's own station and the day has a record, so controls can't be absent merely because
// the page is empty or refused.
TEST_F(Browser, AViewerSeesNoControlToCorrectOrApprove) {
  EXPECT_EQ(browse(site(), "no_controls", {"name=va", "password=viewer-password", "station=door-a", annas_day()}), "");
}

TEST_F(Browser, AFrameFromTheLoggingUnitReachesPresentNowAndItsOutTakesTheEmployeeOff) {
  testing_host::X11Session x(640, 480);
  ASSERT_TRUE(x.ok());
  auto& st = site().station("door-e");
  st.set_register({{"17", "CLERK"}});
  // This puts the station and its register into the database before the browser looks. Later
  // records are carried by the sync process started below.
  ASSERT_EQ(site().ship(st), 0);
  const std::string log = (site().scratch() / "station.err").string();
  // The station and the sync both run with TZ=UTC, so that they read local times alike whatever
  // the machine's zone is.
  testing_host::Program station(x.display(), {"/usr/bin/env", "SDL_VIDEODRIVER=x11", "TZ=UTC", KADRUN_BINARY, "--dir",
                                              st.dir().string()},
                                log);
  // The running station makes kadrun.pty in its directory, so its presence tells that the station
  // is up before the logging unit is pointed at that directory.
  ASSERT_TRUE(testing_host::eventually([&] { return webtest::fs::exists(st.dir() / "kadrun.pty"); }, 30));
  testing_host::Program sync(x.display(), {"/usr/bin/env", "TZ=UTC", KADRUN_BINARY, "sync", "--dir", st.dir().string()},
                             (site().scratch() / "sync.err").string());
  EXPECT_EQ(browse(site(), "present", {"name=root", "password=admin-password", "unit=" KADRUN_UNIT_BINARY,
                                       "dir=" + st.dir().string(), "staff=17", "in=1", "out=2", "employee=CLERK"}),
            "");
  // EXPECT_EQ above does not leave the test, so both processes get their signal even when the
  // scenario failed. The sync is told first, while its station is still there.
  kill(sync.pid(), SIGTERM);
  kill(station.pid(), SIGTERM);
}

// Not a test: makes the pictures of docs/web.md into $ZAVORIN_SCREENSHOTS, run with
// web_tests --gtest_also_run_disabled_tests --gtest_filter=Browser.DISABLED_Screenshots
TEST_F(Browser, DISABLED_Screenshots) {
  // An unset variable gives a null pointer, which must be stopped here because it is joined to a
  // std::string further down.
  const char* out = std::getenv("ZAVORIN_SCREENSHOTS");
  ASSERT_NE(out, nullptr);
  auto& st = site().station("door-1", "status_in = 1\nstatus_out = 2\n");
  // The hex escape ends at the L, which is no hex digit. A name with A to F in that place would
  // need the literal split.
  st.set_register({{"3", "ANNA MARIA"}, {"5", "M\x81LLER"}, {"17", "CLERK"}, {"21", "O'NEIL"}});
  const char* days[] = {"4/3/2024", "5/3/2024", "6/3/2024", "7/3/2024", "8/3/2024"};
  for (const char* day : days) {
    // As a std::string the day can be joined to the literals below; two char pointers could not be
    // added.
    const std::string d = day;
    st.append("ANNA MARIA", webtest::record(3, "ANNA MARIA", "R&D", 1, "6:0:0|" + d) +
                                webtest::record(3, "ANNA MARIA", "R&D", 2, "14:0:0|" + d));
    // Two stretches, 9:00 to 12:30 and 13:00 to 17:30, make 3:30 and 4:30, so 8:00 with the half
    // hour between them left out.
    st.append("M\x81LLER", webtest::record(5, "M\x81LLER", "OFF", 1, "9:0:0|" + d) +
                                webtest::record(5, "M\x81LLER", "OFF", 2, "12:30:0|" + d) +
                                webtest::record(5, "M\x81LLER", "OFF", 1, "13:0:0|" + d) +
                                webtest::record(5, "M\x81LLER", "OFF", 2, "17:30:0|" + d));
  }
  st.append("CLERK", webtest::record(17, "CLERK", " ", 1, "8:2:11|5/3/2024") + webtest::record(17, "CLERK", " ", 1, "8:2:30|5/3/2024") +
                         webtest::record(17, "CLERK", " ", 2, "16:45:2|5/3/2024") + webtest::record(17, "CLERK", " ", 1, "22:0:0|6/3/2024") +
                         webtest::record(17, "CLERK", " ", 2, "6:0:0|7/3/2024") + webtest::record(17, "CLERK", " ", 1, "8:0:0|8/3/2024"));
  // The staff number spreads these ins over the minutes: 3 gives 63 minutes ago, 5 gives 65 and 21
  // gives 81.
  for (const auto& [staff, name] : std::vector<std::pair<int, std::string>>{{3, "ANNA MARIA"}, {5, "M\x81LLER"}, {21, "O'NEIL"}})
    st.append(name, webtest::record(staff, name, "R&D", 1, webtest::moment(3600 + staff * 60)));
  ASSERT_EQ(site().ship(st), 0);
  // The CLERK forgot to punch out on the 8th; a record of the 6th was another's badge.
  site().query("SELECT kadrun_add_punch('root', 'local', 'door-1', 17, '2024-03-08 16:30', 2, '', 'forgot to punch out')");
  // The record is voided by its place in the log, which is looked up in events by staff number and
  // time. It must have been shipped before, or no row matches and nothing is voided.
  site().query("SELECT kadrun_void_event('root', 'local', 'door-1', log, generation, byte_offset, 'not his badge') "
               "FROM events WHERE staff_no = 17 AND local_time = '2024-03-06 22:00'");
  site().query("SELECT kadrun_add_punch('root', 'local', 'door-1', 17, '2024-03-06 22:04:10', 1, '', 'his own badge') ");
  // The approval comes after the corrections, so that it covers the days as they stand corrected.
  site().query("SELECT kadrun_approve_period('root', 'local', 'door-1', '2024-03-04', '2024-03-08')");
  EXPECT_EQ(browse(site(), "screenshots", {"name=root", "password=admin-password", "station=door-1", "from=2024-03-04",
                                           "to=2024-03-10", std::string("out=") + out,
                                           "day=/day?station=door-1&date=2024-03-06&staff=17"}),
            "");
}

}  // namespace
