// The payroll file on the web and from the command line over the central
// database: each station's own settings, payroll numbers summed over
// stations, only the user's stations, the approval marks, and the XLSX as
// LibreOffice and openpyxl read it.
#include <gtest/gtest.h>

#include <fstream>

#include "support/csv_rows.h"
#include "web/web_client.h"
#include "web/web_site.h"

namespace {

using webtest::Client;
using webtest::Site;

// Every line of the file has these nine fields. The lines for marks and left-out stations below
// fill up with commas to the same number, so a new column means changing them too.
const std::string kHeader = "payroll_no,station,staff_no,name,days,worked_hours,worked,overtime_hours,open_exceptions\r\n";
// The same two dates are written out in the expected file names, in not_approved and in the
// command line's arguments, so all of them must change together.
const std::string kRange = "from=2024-03-04&to=2024-03-10";

// Three stations with settings of their own: door-1 counts overtime past
// 8 hours a day, door-2 takes a break of 30 minutes from a day past 6
// hours, door-3 pairs no shift longer than 4 hours.  The CLERK works at door-1 (staff 17) and door-2
// (staff 4) under one payroll number.
class Payroll : public ::testing::Test {
 protected:
  // The stations are shipped and the payroll numbers set before the server starts. Each station's
  // hours are chosen so that applying another station's settings would give a different total.
  void SetUp() override {
    std::string db;
    for (const char c : std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()))
      db += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only the first 40 letters of the test's name are kept, so the tests here must differ within
    // them to get sites of their own.
    site_ = std::make_unique<Site>("payroll_" + db.substr(0, 40));
    ASSERT_TRUE(site_->ok()) << site_->failure();
    // The references to the stations are used after further ones are made, and two_ even after
    // SetUp, so Site must keep each station where it is.
    auto& one = site_->station("door-1", "status_in = 1\nstatus_out = 2\novertime_day_hours = 8\n");
    one.set_register({{"9", "=1+2"}, {"17", "CLERK"}});
    // 8:00 to 17:30 is 9:30, of which 1:30 lies past the 8 hours and counts as overtime.
    one.append("CLERK", webtest::record(17, "CLERK", "R&D", 1, "8:0:0|4/3/2024") +
                            webtest::record(17, "CLERK", "R&D", 2, "17:30:0|4/3/2024"));
    // The name looks like a spreadsheet formula, which the workbook has to keep as text. His day
    // is exactly 8:00, the limit itself, and so has no overtime.
    one.append("=1+2", webtest::record(9, "=1+2", "R&D", 1, "7:0:0|5/3/2024") +
                           webtest::record(9, "=1+2", "R&D", 2, "15:0:0|5/3/2024"));
    // 8:00 to 15:00 is 7:00, past the 6 hours, so 30 minutes come off and 6:30 remain. With the
    // 9:30 at door-1 that makes 16:00 under P-100.
    auto& two = site_->station("door-2", "status_in = 1\nstatus_out = 2\nbreak_after_hours = 6\nbreak_minutes = 30\n");
    two.set_register({{"4", "CLERK"}});
    two.append("CLERK", webtest::record(4, "CLERK", "R&D", 1, "8:0:0|5/3/2024") +
                            webtest::record(4, "CLERK", "R&D", 2, "15:0:0|5/3/2024"));
    // The 8 hours between in and out are past the 4 allowed, so the two don't pair: no time is
    // worked and two exceptions stay open.
    auto& three = site_->station("door-3", "status_in = 1\nstatus_out = 2\nmax_shift_hours = 4\n");
    three.set_register({{"5", "OTHER"}});
    three.append("OTHER", webtest::record(5, "OTHER", "R&D", 1, "8:0:0|5/3/2024") +
                              webtest::record(5, "OTHER", "R&D", 2, "16:0:0|5/3/2024"));
    for (auto* st : {&one, &two, &three}) ASSERT_EQ(site_->ship(*st), 0);
    two_ = &two;
    three_dir_ = three.dir().string();
    ASSERT_TRUE(site_->add_user("root", "admin", {}, "admin-password")) << site_->failure();
    // tom and vic may see the same single station and differ only in role, so a test can tell a
    // refusal for the role from one for the station.
    ASSERT_TRUE(site_->add_user("tom", "timekeeper", {"door-1"}, "timekeeper-password")) << site_->failure();
    ASSERT_TRUE(site_->add_user("vic", "viewer", {"door-1"}, "viewer-password")) << site_->failure();
    // Different staff numbers at two stations get one payroll number, which is what makes the file
    // sum them into one line. Staff 9 and door-3's staff 5 are left without a number.
    for (const char* set : {"'door-1', 17, 'P-100'", "'door-2', 4, 'P-100'"})
      ASSERT_EQ(site_->query(std::string("SELECT count(*) FROM kadrun_set_payroll_number('root', 'test', ") + set + ")"), "1");
    ASSERT_TRUE(site_->start()) << site_->failure();
  }
  Site& site() { return *site_; }
  // `kadrun report totals --database` over every station, as the owner;
  // --dir names door-3, whose settings must not count for the others.
  // The same on one connection as on several, each reading its share.
  std::string command_line_csv() {
    std::string first;
    // The first run's output is what the second must equal, so neither the sharing out of stations
    // nor the order in which connections finish may show in the file.
    for (const char* connections : {"1", "3"}) {
      const auto r = webtest::run({KADRUN_BINARY, "report", "totals", "--database", site().owner_conninfo(), "--from",
                                   "2024-03-04", "--to", "2024-03-10", "--format", "csv", "--dir", three_dir_,
                                   "--connections", connections});
      // gtest's ASSERT macros need a function that returns void, so this one uses EXPECT and goes
      // on after a failure.
      EXPECT_EQ(r.status, 0) << r.err;
      if (first.empty()) first = r.out;
      EXPECT_EQ(r.out, first) << "on " << connections << " connections";
    }
    return first;
  }
  std::unique_ptr<Site> site_;
  std::string three_dir_;
  // Owned by site_ and valid only as long as it is. It is kept so that a test can add a late
  // record to door-2.
  webtest::StationDir* two_ = nullptr;
};

// This is the expected line for a station without a standing approval: the mark stands in the
// payroll number's field and the reason in the name's.
std::string not_approved(const std::string& station) {
  return "not approved," + station + ",,no standing approval covers every day from 2024-03-04 to 2024-03-10,,,,,\r\n";
}

TEST_F(Payroll, TheFileCountsEachStationByItsOwnSettingsAndSumsAPayrollNumber) {
  // door-1: 9:30 with 1:30 past 8 hours; door-2: 7:00 less the break;
  // door-3: 8 hours are past its longest shift, an in and an out without
  // each other.  One line for P-100 at both stations.
  const std::string rows = "P-100,door-1 door-2,17 4,CLERK,2,16.00,16:00,1.50,0\r\n"
                           ",door-3,5,OTHER,1,0.00,0:00,0.00,2\r\n"
                           ",door-1,9,=1+2,1,8.00,8:00,0.00,0\r\n";
  // The marks follow all the employees' lines and go by station. The employees' lines run by the
  // lowest staff number in each: 4, 5, 9.
  const std::string marks = not_approved("door-1") + not_approved("door-2") + not_approved("door-3");
  // The command line and the web are each held against the same written-out text, so an error
  // common to both can't pass as agreement.
  EXPECT_EQ(command_line_csv(), kHeader + rows + marks);
  Client c(site().port());
  ASSERT_TRUE(c.sign_in("root", "admin-password")) << c.last_answer();
  auto file = c.get("/payroll/file?" + kRange + "&format=csv");
  ASSERT_TRUE(file);
  ASSERT_EQ(file->status, 200) << site().server_log();
  EXPECT_EQ(file->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  // One station without approval is enough to put the mark into the file's name; here all three
  // lack it.
  EXPECT_EQ(file->get_header_value("Content-Disposition"),
            "attachment; filename=\"payroll-2024-03-04-2024-03-10-not-approved.csv\"");
  EXPECT_EQ(file->body, kHeader + rows + marks);
  const std::string page = c.get("/payroll?" + kRange)->body;
  EXPECT_NE(page.find("<h1>Payroll file</h1>"), std::string::npos);
  // The body is searched as HTML source, where the ampersands of a link are written as &amp;.
  EXPECT_NE(page.find("href=\"/payroll/file?station=&amp;from=2024-03-04&amp;to=2024-03-10&amp;format=xlsx\""),
            std::string::npos) << page;
  EXPECT_NE(page.find("<td>door-2</td><td>not approved</td>"), std::string::npos) << page;
  // A station that has not said which statuses pair is left out, and the
  // file says so.
  auto& four = site().station("door-4", "repeat_seconds = 30\n");
  // The record alone would give ANNA a line. With no status_in and status_out for door-4 she gets
  // none, and the other stations' lines must stay as they were.
  four.append("ANNA", webtest::record(3, "ANNA", "R&D", 1, "8:0:0|5/3/2024"));
  ASSERT_EQ(site().ship(four), 0);
  const std::string left_out = "left out,door-4,,the station has not said which statuses are in and out "
                               "(status_in and status_out),,,,,\r\n";
  // The left-out line comes after the employees and before the approval marks. door-4 itself gets
  // no line saying that it is not approved.
  EXPECT_EQ(command_line_csv(), kHeader + rows + left_out + marks);
  // Each request is wrong in one way: a format that is not offered, a range that ends before it
  // starts, a day February doesn't have.
  for (const char* bad : {"format=pdf", "from=2024-03-10&to=2024-03-01", "from=2024-02-30"}) {
    auto r = c.get(std::string("/payroll/file?") + bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << bad;
  }
}

TEST_F(Payroll, ApprovalClearsTheMarkAndALateRecordSetsAnotherOne) {
  // The approvals are for the whole of March, so they cover every day of the range asked for. The
  // comparison is made in SQL and comes back as the text "t".
  for (const char* st : {"door-1", "door-2", "door-3"})
    ASSERT_EQ(site().query(std::string("SELECT kadrun_approve_period('root', 'test', '") + st +
                           "', '2024-03-01', '2024-03-31') > 0"),
              "t");
  Client c(site().port());
  ASSERT_TRUE(c.sign_in("root", "admin-password")) << c.last_answer();
  auto approved = c.get("/payroll/file?" + kRange + "&format=csv");
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->get_header_value("Content-Disposition"),
            "attachment; filename=\"payroll-2024-03-04-2024-03-10.csv\"");
  // This is the file with no marks, kept as the base for the comparisons after the reopening.
  // Searching for "approv" rules out both kinds of mark, "not approved" and "changed since
  // approval".
  const std::string unmarked = approved->body;
  EXPECT_EQ(unmarked.find("approv"), std::string::npos) << unmarked;
  EXPECT_EQ(command_line_csv(), unmarked);  // the command line marks the same, from the same approvals
  // Reopened, door-3's period is not approved any more.
  ASSERT_EQ(site().query("SELECT count(*) FROM approvals a, kadrun_reopen_period('root', 'test', a.id, 'wrong month') "
                         "WHERE a.station = 'door-3'"),
            "1");
  auto reopened = c.get("/payroll/file?" + kRange + "&format=csv");
  // Reopening changes no hours, so door-3's mark is the only difference from the unmarked file.
  EXPECT_EQ(reopened->body, unmarked + not_approved("door-3"));
  EXPECT_EQ(command_line_csv(), reopened->body);
  // door-2 was offline: a record of the approved days arrives afterwards.
  two_->append("CLERK", webtest::record(4, "CLERK", "R&D", 1, "8:0:0|6/3/2024"));
  // Shipping must come after the approval, since it is the record's arrival and not its date that
  // sets the mark.
  ASSERT_EQ(site().ship(*two_), 0);
  // The mark's text names the approval by its id, which the database hands out, so it has to be
  // looked up.
  const std::string id = site().query("SELECT id FROM approvals WHERE station = 'door-2'");
  auto changed = c.get("/payroll/file?" + kRange + "&format=csv");
  // With door-2 changed and door-3 not approved, the file's name takes the stronger mark,
  // "not-approved". door-2 asked for alone, further down, gives "changed-since-approval".
  EXPECT_EQ(changed->get_header_value("Content-Disposition"),
            "attachment; filename=\"payroll-2024-03-04-2024-03-10-not-approved.csv\"");
  const std::string late = "changed since approval,door-2,,a record of the approved days arrived after approval " + id +
                           " by root (2024-03-01 to 2024-03-31),,,,,\r\n";
  // The two marks are searched for as one piece, which also checks that they follow each other by
  // station. door-1 is still approved and has none.
  EXPECT_NE(changed->body.find(late + not_approved("door-3")), std::string::npos) << changed->body;
  EXPECT_EQ(command_line_csv(), changed->body);
  // The new in of 6 March has no out: the days go from 2 to 3 and the open exceptions from 0 to 1,
  // while the worked time stays at 16:00.
  EXPECT_NE(changed->body.find("P-100,door-1 door-2,17 4,CLERK,3,16.00,16:00,1.50,1\r\n"), std::string::npos);
  auto only_two = c.get("/payroll/file?station=door-2&" + kRange + "&format=csv");
  EXPECT_EQ(only_two->get_header_value("Content-Disposition"),
            "attachment; filename=\"payroll-door-2-2024-03-04-2024-03-10-changed-since-approval.csv\"");
  EXPECT_NE(c.get("/payroll?" + kRange)->body.find("<td>door-2</td><td>changed since approval</td>"), std::string::npos);
}

TEST_F(Payroll, OnlyTheUsersStationsAndOnlyTimekeepersAndAdmins) {
  Client tom(site().port());
  ASSERT_TRUE(tom.sign_in("tom", "timekeeper-password")) << tom.last_answer();
  auto own = tom.get("/payroll/file?" + kRange + "&format=csv");
  ASSERT_TRUE(own);
  // For tom P-100 is door-1's part alone, 9:30 instead of 16:00, and nothing hints at the other
  // station. His lines run by staff number, 9 before 17.
  EXPECT_EQ(own->body, kHeader + ",door-1,9,=1+2,1,8.00,8:00,0.00,0\r\nP-100,door-1,17,CLERK,1,9.50,9:30,1.50,0\r\n" +
                           not_approved("door-1"));
  // The answer is the same 404 that a station that doesn't exist gets, so it doesn't tell tom that
  // door-2 is there.
  EXPECT_EQ(tom.get("/payroll/file?station=door-2&" + kRange + "&format=csv")->status, 404);
  EXPECT_NE(tom.get("/payroll")->body.find("href=\"/payroll\""), std::string::npos);
  EXPECT_EQ(tom.get("/employees")->status, 404);
  tom.get("/payroll");  // a page with tom's token
  // The station is tom's own and the form is well filled, so it is his role that refuses him. The
  // count at the end of the test shows that nothing was written.
  EXPECT_EQ(tom.post("/employees/payroll", {{"station", "door-1"}, {"staff", "9"}, {"payroll_no", "X-1"}})->status, 404);
  Client vic(site().port());
  ASSERT_TRUE(vic.sign_in("vic", "viewer-password")) << vic.last_answer();
  const std::string days = vic.get("/days")->body;
  // The pages vic may open must not link to the payroll file either, just as the requests below
  // must not be answered.
  EXPECT_EQ(days.find("/payroll"), std::string::npos);
  for (const std::string& path : {std::string("/payroll"), "/payroll/file?" + kRange + "&format=csv"})
    EXPECT_EQ(vic.get(path)->status, 404) << path;
  EXPECT_EQ(site().query("SELECT count(*) FROM payroll_numbers WHERE station = 'door-1' AND staff_no = 9"), "0");
}

TEST_F(Payroll, AnAdminSetsPayrollNumbersOnTheEmployeesPageAudited) {
  Client c(site().port());
  ASSERT_TRUE(c.sign_in("root", "admin-password")) << c.last_answer();
  const std::string page = c.get("/employees?station=door-1")->body;
  EXPECT_NE(page.find("<h1>Employees</h1>"), std::string::npos);
  EXPECT_NE(page.find("<td class=\"n\">9</td><td>=1+2</td>"), std::string::npos) << page;
  // This is the field of staff 17, who got the number in SetUp. The browser's limit of 32 doesn't
  // bind a request sent directly, so the server's own check is tried below with 33 characters.
  EXPECT_NE(page.find("name=\"payroll_no\" maxlength=\"32\" value=\"P-100\""), std::string::npos);
  auto set = c.post("/employees/payroll", {{"station", "door-1"}, {"staff", "9"}, {"payroll_no", "P-100"}});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->status, 303);
  // The newest audit row is read straight after the change, before another audited action can take
  // its place.
  EXPECT_EQ(site().query("SELECT actor || ' ' || action || ': ' || detail FROM audit ORDER BY id DESC LIMIT 1"),
            "root set payroll number: station door-1, staff 9: P-100");
  // The same number twice at one station: those two are one line too.
  auto file = c.get("/payroll/file?station=door-1&" + kRange + "&format=csv");
  EXPECT_EQ(file->get_header_value("Content-Disposition"),
            "attachment; filename=\"payroll-door-1-2024-03-04-2024-03-10-not-approved.csv\"");
  // 8:00 of staff 9 and 9:30 of staff 17 make 17:30, with 1:30 overtime from the second alone.
  // Differing names are joined by a slash, while the CLERK of two stations was named once.
  EXPECT_EQ(file->body, kHeader + "P-100,door-1,9 17,=1+2 / CLERK,2,17.50,17:30,1.50,0\r\n" + not_approved("door-1"));
  // The first three forms break a rule on a value and get 400. The last is well formed but names a
  // station that doesn't exist, so even an admin gets 404.
  struct Bad {
    httplib::Params form;
    int status;
  } bad[] = {
      {{{"station", "door-1"}, {"staff", "256"}, {"payroll_no", "X"}}, 400},
      {{{"station", "door-1"}, {"staff", "9"}, {"payroll_no", "has blank"}}, 400},
      {{{"station", "door-1"}, {"staff", "9"}, {"payroll_no", std::string(33, '7')}}, 400},
      {{{"station", "door-9"}, {"staff", "9"}, {"payroll_no", "X"}}, 404},
  };
  for (const Bad& b : bad) {
    auto r = c.post("/employees/payroll", b.form);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, b.status);
  }
  EXPECT_EQ(c.post("/employees/payroll", {{"station", "door-1"}, {"staff", "9"}, {"payroll_no", "Q"}}, false)->status,
            403);
  // An empty number removes it.
  c.get("/employees?station=door-1");
  EXPECT_EQ(c.post("/employees/payroll", {{"station", "door-1"}, {"staff", "9"}, {"payroll_no", ""}})->status, 303);
  // This also shows that none of the refused posts left anything behind. string_agg over no rows
  // is null, which coalesce turns into an empty text.
  EXPECT_EQ(site().query("SELECT coalesce(string_agg(station || ' ' || staff_no || ' ' || payroll_no, ', ' "
                         "ORDER BY station), '') FROM payroll_numbers"),
            "door-1 17 P-100, door-2 4 P-100");
}

TEST_F(Payroll, TheWorkbookHoldsTheCsvsValuesInTypedCells) {
  Client c(site().port());
  ASSERT_TRUE(c.sign_in("root", "admin-password")) << c.last_answer();
  // The CSV is the measure for the workbook, so nothing may change in the database between the two
  // requests.
  auto csv = c.get("/payroll/file?" + kRange + "&format=csv");
  auto xlsx = c.get("/payroll/file?" + kRange + "&format=xlsx");
  ASSERT_TRUE(csv && xlsx);
  ASSERT_EQ(xlsx->status, 200) << site().server_log();
  EXPECT_EQ(xlsx->get_header_value("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(xlsx->get_header_value("Content-Disposition"),
            "attachment; filename=\"payroll-2024-03-04-2024-03-10-not-approved.xlsx\"");
  const std::string dir = site().scratch().string();
  { std::ofstream(dir + "/payroll.xlsx", std::ios::binary) << xlsx->body; }
  // LibreOffice (headless, a profile of its own) writes each sheet as CSV,
  // cells as they are shown.
  const auto lo = webtest::run({"/usr/bin/soffice", "-env:UserInstallation=file://" + dir + "/lo", "--headless", "--convert-to",
                                "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,true,false,false,-1",
                                "--outdir", dir + "/lo-out", dir + "/payroll.xlsx"});
  ASSERT_EQ(lo.status, 0) << lo.err;
  std::ifstream summary(dir + "/lo-out/payroll-Summary.csv", std::ios::binary);
  const std::string shown((std::istreambuf_iterator<char>(summary)), {});
  // Both sides are parsed before they are compared, because LibreOffice may quote fields and end
  // lines differently without changing a value.
  const auto expected = testing_csv::parse_csv(csv->body);
  // Without this, two empty results would count as equal. Seven rows are due: the header, three
  // lines of employees and three marks.
  ASSERT_GT(expected.size(), 4u);
  EXPECT_EQ(testing_csv::parse_csv(shown), expected);
  // openpyxl as Debian ships it reads the cells' types.
  const std::string script = R"(
import datetime, sys, openpyxl
book = openpyxl.load_workbook(sys.argv[1])
assert book.sheetnames == ["Summary", "Days"], book.sheetnames
rows = list(book["Summary"].iter_rows(min_row=2))
clerk = [r for r in rows if r[0].value == "P-100"][0]
assert clerk[2].data_type == "s" and clerk[2].value == "17 4", clerk[2].value
assert clerk[5].data_type == "n" and abs(clerk[5].value - 16.0) < 1e-9 and clerk[5].number_format == "0.00", clerk[5].value
assert clerk[6].value == datetime.timedelta(hours=16) and clerk[6].number_format == "[h]:mm", clerk[6].value
formula = [r for r in rows if r[2].value == 9][0]
assert formula[3].data_type == "s" and formula[3].value == "=1+2", (formula[3].data_type, formula[3].value)
days = list(book["Days"].iter_rows(min_row=2))
assert all(isinstance(r[0].value, datetime.datetime) and r[0].number_format == "yyyy-mm-dd" for r in days)
assert [r[1].value for r in days if r[4].value == "CLERK"] == ["P-100", "P-100"], [r[1].value for r in days]
print("typed")
)";
  { std::ofstream(dir + "/check.py") << script; }
  // The CSV comparison sees only what is shown; this script sees how it is stored. A single staff
  // number such as 9 is a number while "17 4" is text, and the worked time is a duration of 16
  // hours. A failed assert ends Python with a nonzero status and its message on the error output.
  const auto r = webtest::run({"/usr/bin/python3", dir + "/check.py", dir + "/payroll.xlsx"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The word is printed last, so it shows that the script got past all its asserts.
  EXPECT_EQ(r.out, "typed\n");
}

}  // namespace
