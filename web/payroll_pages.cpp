/*
 * Builds the bodies of the payroll and employees pages, makes the payroll file and stores payroll
 * numbers. For the file, approval states are read first, the stations are totalled over the given
 * connections, the totals are marked with the approvals, and the report is written to a file in
 * memory whose bytes are handed back. The employees page shows the rows read for one station, and
 * its forms post the fields that the setting of a payroll number needs. Nothing is kept between
 * calls; results and error texts go into the caller's variables.
 */
#include "web/payroll_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "central/central_source.h"
#include "report/output.h"
#include "report/totals_table.h"
#include "report/xlsx_report.h"
#include "report/xlsx_writer.h"
#include "web/html.h"

namespace web {

namespace {

// What a report wrote into an anonymous file in memory, and the file.
class MemoryFile {
 public:
  // The report writer needs a descriptor while the caller wants bytes, and this file offers both
  // without touching the disk. A failed creation leaves fd_ negative, which must be checked
  // through fd() before use; MFD_CLOEXEC keeps the descriptor out of programs the process starts.
  MemoryFile() : fd_(memfd_create("kadrun-web-payroll", MFD_CLOEXEC)) {}
  ~MemoryFile() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor a second time, perhaps after the number had been given
  // to another file.
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  int fd() const { return fd_; }
  // Replaces `bytes` with the whole file. Seeking to the end gives the size, and pread() reads
  // from offset 0 whatever the position, so no rewind is needed. A short read counts as failure;
  // an empty file succeeds with no bytes.
  bool read(std::string* bytes) const {
    const off_t size = lseek(fd_, 0, SEEK_END);
    if (size < 0) return false;
    bytes->resize(static_cast<std::size_t>(size));
    return pread(fd_, bytes->data(), bytes->size(), 0) == size;
  }

 private:
  int fd_;
};

// The empty value stands for all stations. If `chosen` is empty or not in the list, no option is
// marked and the browser shows the first one.
std::string station_options(const std::vector<Station>& list, const std::string& chosen) {
  std::string out = "<option value=\"\">All my stations</option>\n";
  for (const Station& s : list)
    out += "<option" + std::string(s.id == chosen ? " selected" : "") + " value=\"" + escape(s.id) + "\">" +
           escape(s.id) + "</option>\n";
  return out;
}

}  // namespace

// At most 32 characters out of letters, digits and . _ / -, so "A/17-b" passes and "A 17" does
// not. Empty text is valid, since an empty payroll number removes the stored one. The loop takes
// unsigned char because isalnum() is undefined for negative values.
bool valid_payroll_no(const std::string& text) {
  if (text.size() > 32) return false;
  for (const unsigned char c : text)
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '/' && c != '-') return false;
  return true;
}

bool approval_states(central::Database& db, const std::vector<std::string>& stations, int from, int to,
                     std::vector<ApprovalState>* states, std::string* why) {
  return central::approval_states(db.handle(), stations, from, to, states, why);
}

std::string payroll_body(const std::vector<Station>& list, const std::string& station, int from, int to,
                         const std::vector<ApprovalState>& states) {
  // Kept unescaped here and escaped whole where it enters the href, so its & become entities
  // exactly once. The format parameter is appended outside escape() and therefore carries its
  // &amp; already written out.
  const std::string query = "station=" + station + "&from=" + report::date_text(from) + "&to=" + report::date_text(to);
  std::string body =
      "<form class=\"filters\" method=\"get\" action=\"/payroll\">\n<div><label for=\"station\">Station</label>"
      "<select id=\"station\" name=\"station\">\n" +
      station_options(list, station) +
      "</select></div>\n<div><label for=\"from\">From</label><input id=\"from\" name=\"from\" type=\"date\" value=\"" +
      report::date_text(from) + "\"></div>\n<div><label for=\"to\">To</label><input id=\"to\" name=\"to\" type=\"date\" value=\"" +
      report::date_text(to) + "\"></div>\n<div><button type=\"submit\">Show</button></div>\n</form>\n";
  // With no states `all_approved` stays true, so the text below must test for the empty list
  // first. A missing approval outranks a change: with A1 approved but changed and B2 not approved,
  // the page says "Not approved".
  bool all_approved = true, changed = false;
  for (const ApprovalState& s : states) {
    all_approved = all_approved && s.approved;
    changed = changed || s.changed;
  }
  body += "<p class=\"noprint\"><a href=\"/payroll/file?" + escape(query) + "&amp;format=csv\">Download payroll file</a> "
          "(CSV) · <a href=\"/payroll/file?" + escape(query) + "&amp;format=xlsx\">Download payroll file (XLSX)</a></p>\n";
  body += std::string("<p class=\"approval\">") +
          (states.empty()    ? "No station is yours to see."
           : !all_approved   ? "Not approved: the file is marked \"not approved\" for the stations below that are not."
           : changed         ? "Approved, but changed since approval: a record arrived after the approval."
                             : "Approved.") +
          "</p>\n";
  if (!states.empty()) {
    body += "<div class=\"table-wrap\"><table class=\"approvals\">\n<thead><tr><th scope=\"col\">Station</th>"
            "<th scope=\"col\">State</th><th scope=\"col\">Approvals</th></tr></thead>\n<tbody>\n";
    for (const ApprovalState& s : states)
      body += "<tr><td>" + escape(s.station) + "</td><td>" +
              (!s.approved ? "not approved" : s.changed ? "changed since approval" : "approved") + "</td><td>" +
              escape(s.approvals) + "</td></tr>\n";
    body += "</tbody></table></div>\n";
  }
  return body;
}

// Needs at least one connection, even for an empty station list. `stations` decides what is read,
// while `station` only goes into the file's name. On false, `file` may be partly filled and must
// not be sent; `why` holds the reason.
bool payroll_file(const std::vector<central::Database*>& connections, const std::vector<std::string>& stations,
                  const std::string& station, int from, int to, bool xlsx, PayrollFile* file, std::string* why) {
  central::Database& db = *connections.front();
  std::vector<ApprovalState> states;
  if (!approval_states(db, stations, from, to, &states, why)) return false;
  report::Selection range;
  range.from = from;
  range.to = to;
  report::Selection reading = range;
  // Only the reading starts earlier; the totals are still made for `range`. For a period from
  // Wednesday 2024-05-15, records are read from Monday 2024-05-13, so that hours worked on Monday
  // and Tuesday count towards that week's overtime.
  reading.from = report::monday_of(from);  // weekly overtime counts from Monday
  reading.with_settings = true;
  reading.with_voided = true;
  reading.station_after_station = true;  // each station is paired apart
  report::TotalsOptions options;
  options.by_station = true;
  // The stations dealt out over the connections, each group one source;
  // the model points at the sources' streams, so they live as long.
  const std::size_t groups = std::max<std::size_t>(1, std::min(connections.size(), stations.size()));
  std::vector<std::vector<std::string>> group(groups);
  // Five stations over two connections give groups of three and two; two stations over four
  // connections give two groups, leaving two connections unused. There are never more groups than
  // stations, so no group is empty unless there are no stations at all.
  for (std::size_t i = 0; i < stations.size(); ++i) group[i % groups].push_back(stations[i]);
  // One text for each source, sized before the callbacks are made: they hold a reference to the
  // vector and their own index, so the notices of different sources do not mix.
  std::vector<std::string> notices(groups);
  std::vector<std::unique_ptr<central::CentralSource>> sources;
  std::vector<report::EventSource*> reading_sources;
  report::TotalsModel model;
  // An empty list would be every station: none is asked for then.
  if (!stations.empty()) {
    for (std::size_t g = 0; g < groups; ++g) {
      sources.push_back(std::make_unique<central::CentralSource>(
          reading, group[g], [&notices, g](const std::string& line) { notices[g] += line + "\n"; }));
      // Group g keeps connection g to itself. The first connection also served the approval query,
      // which has finished by now.
      if (!sources.back()->open_on(connections[g]->handle(), "central database", why)) return false;
      reading_sources.push_back(sources.back().get());
    }
    model = report::make_station_totals(reading_sources, range, options, [] {});
    // Asked only after the totals are made, because that is when the sources are read. One
    // incomplete source refuses the whole file, since totals with missing records would look like
    // valid ones.
    for (std::size_t g = 0; g < groups; ++g)
      if (sources[g]->incomplete()) {
        *why = notices[g].empty() ? std::string("the payroll file could not be made") : notices[g];
        return false;
      }
  } else {
    // Without stations the model still gets its period, so a file with no people in it is made
    // instead of an error.
    model.blocks = report::blocks_of(from, to, report::Period::whole, 1);
  }
  // Has to come before the name and the writing: it puts the marks into the model that is written
  // out, and its result chooses the name's suffix.
  const report::ApprovalMarks marks = report::mark_approvals(states, from, to, &model);
  // For station A1 and March 2024, not approved, as a workbook:
  // "payroll-A1-2024-03-01-2024-03-31-not-approved.xlsx". For all stations the station part is
  // left out. As on the page, a missing approval outranks a later change.
  file->name = "payroll-" + (station.empty() ? std::string() : station + "-") + report::date_text(from) + "-" +
               report::date_text(to) + (marks.not_approved ? "-not-approved" : marks.changed ? "-changed-since-approval" : "") +
               (xlsx ? ".xlsx" : ".csv");
  MemoryFile out;
  if (out.fd() < 0) {
    *why = "cannot make room for the payroll file";
    return false;
  }
  report::Sink sink(out.fd());
  if (xlsx) {
    std::size_t day_rows = 0;
    for (const report::TotalsPerson& person : model.people) day_rows += person.days.size();
    // The heading takes one row, hence the + 1: kMaxRows - 1 day rows still fit, and one more is
    // refused. The test comes before the workbook is opened, so no work goes into a sheet that
    // cannot be finished.
    if (day_rows + 1 > report::XlsxBook::kMaxRows) {
      // Lets the caller tell this refusal, which the user can resolve with a smaller choice, from
      // a failure to read or write.
      file->too_large = true;
      *why = "The sheet \"Days\" would have " + std::to_string(day_rows) + " rows, more than a sheet holds (" +
             std::to_string(report::XlsxBook::kMaxRows - 1) + "): choose one station or fewer days, or download the CSV.";
      return false;
    }
    file->content_type = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
    report::XlsxReport workbook;
    if (!workbook.open(report::open_xlsx_book, why) || !workbook.write_totals(model, options, sink, why)) return false;
  } else {
    file->content_type = "text/csv; charset=utf-8";
    report::totals_table(report::Format::csv, model, options, report::Heading{}, sink);
    // The text must have reached the descriptor before out.read() measures the file, or its end
    // would be missing.
    sink.flush();
  }
  // The sink is asked first, so a file cut short by a write error is not read back and delivered.
  if (sink.failed() || !out.read(&file->bytes)) {
    *why = "cannot write the payroll file: " + sink.error();
    return false;
  }
  return true;
}

// The register's text is cast to a number, so "7" and "007" become one row, named after the entry
// with the lowest position. A staff number that has a payroll number but is not in the register
// appears with an empty name, so its payroll number can still be seen and changed.
bool station_employees(central::Database& db, const std::string& station, std::vector<EmployeeEntry>* rows,
                       std::string* why) {
  // The register's staff numbers (text there) that are numbers a record
  // can hold, and every staff number that has a payroll number.
  const Rows r = run(db,
                     "WITH listed AS ( "
                     "  SELECT m.staff_no::integer AS staff_no, m.name, m.position FROM employees m "
                     "   WHERE m.station = $1 AND m.staff_no ~ '^[0-9]{1,3}$' AND m.staff_no::integer <= 255), "
                     "staff AS (SELECT staff_no FROM listed UNION SELECT staff_no FROM payroll_numbers WHERE station = $1) "
                     "SELECT s.staff_no, coalesce((SELECT l.name FROM listed l WHERE l.staff_no = s.staff_no "
                     "                             ORDER BY l.position LIMIT 1), ''), coalesce(p.payroll_no, '') "
                     "FROM staff s LEFT JOIN payroll_numbers p ON p.station = $1 AND p.staff_no = s.staff_no "
                     "ORDER BY s.staff_no",
                     {station});
  if (!r.ok()) {
    *why = "employees: " + r.error();
    return false;
  }
  // Cleared only after the query has succeeded; on failure the caller's rows stay as they were.
  rows->clear();
  for (int i = 0; i < r.count(); ++i) rows->push_back({std::atoi(r.at(i, 0).c_str()), r.at(i, 1), r.at(i, 2)});
  return true;
}

std::string employees_body(const std::vector<Station>& list, const Station& station,
                           const std::vector<EmployeeEntry>& rows, const std::string& token,
                           const std::string& message) {
  std::string body;
  if (!message.empty()) body += "<p class=\"error\" role=\"alert\">" + escape(message) + "</p>\n";
  body += "<form class=\"filters\" method=\"get\" action=\"/employees\">\n<div><label for=\"station\">Station</label>"
          "<select id=\"station\" name=\"station\">\n";
  for (const Station& s : list)
    body += "<option" + std::string(s.id == station.id ? " selected" : "") + " value=\"" + escape(s.id) + "\">" +
            escape(s.id) + "</option>\n";
  body += "</select></div>\n<div><button type=\"submit\">Show</button></div>\n</form>\n";
  body += "<p>The same payroll number at two stations is one person: the payroll file sums them.</p>\n";
  // Built once and put into each form that posts, because a browser sends only the fields of the
  // submitted form. token_field() returns finished HTML, so it must not be escaped again.
  const std::string hidden = token_field(token) + "<input type=\"hidden\" name=\"station\" value=\"" + escape(station.id) + "\">";
  body += "<h2>" + escape(station.id) + "</h2>\n";
  if (rows.empty()) {
    body += "<p>The register of this station lists no one.</p>\n";
  } else {
    body += "<div class=\"table-wrap\"><table class=\"employees\">\n<thead><tr><th scope=\"col\" class=\"n\">Staff number</th>"
            "<th scope=\"col\">Name</th><th scope=\"col\">Payroll number</th></tr></thead>\n<tbody>\n";
    for (const EmployeeEntry& e : rows) {
      // The staff number makes the input's id unique on the page, as the query returns each number
      // once; the label needs that id to point at its own input.
      const std::string staff = std::to_string(e.staff), id = "pn-" + staff;
      body += "<tr><td class=\"n\">" + staff + "</td><td>" + escape(e.name) +
              "</td><td><form method=\"post\" action=\"/employees/payroll\">" + hidden +
              "<input type=\"hidden\" name=\"staff\" value=\"" + staff + "\"><label for=\"" + id +
              "\">Payroll number of " + staff + "</label> <input id=\"" + id + "\" name=\"payroll_no\" maxlength=\"32\" value=\"" +
              escape(e.payroll_no) + "\"> <button type=\"submit\">Set payroll number</button></form></td></tr>\n";
    }
    body += "</tbody></table></div>\n";
  }
  // Shown even when the register lists no one: this is how a staff number missing from it gets a
  // payroll number. Once stored, it appears in the table above.
  body += "<h2>Another staff number</h2>\n<form class=\"stack\" method=\"post\" action=\"/employees/payroll\">" + hidden +
          "\n<label for=\"new-staff\">Staff number</label><input id=\"new-staff\" name=\"staff\" inputmode=\"numeric\" "
          "pattern=\"[0-9]{1,3}\" required>\n<label for=\"new-payroll-no\">Payroll number</label><input id=\"new-payroll-no\" "
          "name=\"payroll_no\" maxlength=\"32\">\n<button type=\"submit\">Set payroll number</button>\n</form>\n"
          "<p>An empty payroll number removes it.</p>\n";
  return body;
}

// The change is made by a database function, which also receives the user and address. Its
// SQLSTATE is turned into a result for the page; `message` is set only for refused and failed.
Change set_payroll_number(central::Database& db, const std::string& user, const std::string& address,
                          const std::string& station, int staff, const std::string& payroll_no, std::string* message) {
  const Rows r = run(db, "SELECT kadrun_set_payroll_number($1, $2, $3, $4::integer, $5)",
                     {user, address, station, std::to_string(staff), payroll_no});
  if (r.ok()) return Change::done;
  const std::string state = r.sqlstate();
  // Insufficient privilege and no data found give the same answer, without a message, so the user
  // cannot tell a station that is not theirs from one that does not exist.
  if (state == "42501" || state == "P0002") return Change::not_found;
  // A check violation or an invalid parameter value means that the input was turned down, so the
  // database's text is passed on as a refusal. Other states, such as a lost connection, count as
  // failures.
  if (state == "23514" || state == "22023") {
    *message = r.error();
    return Change::refused;
  }
  *message = r.error();
  return Change::failed;
}

}  // namespace web
