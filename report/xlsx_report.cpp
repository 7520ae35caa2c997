/*
 * Turns days, events or totals into typed cells and sends the finished workbook to a sink. open()
 * has the maker build a workbook on a temporary file; write() or write_totals() then fills its
 * sheets, and copy_out() closes the book and reads the file back through the descriptor kept in
 * fd_. Cells have no column numbers here, so each row must put or blank one cell per header title,
 * in the header's order. When a sheet is full the report fails before anything reaches the sink.
 */
#include "report/xlsx_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "attendance/local_time.h"
#include "report/cells.h"
#include "report/merge.h"

namespace report {

void put_xlsx_date(XlsxBook& book, int date) {
  // Spreadsheets count days from 1899-12-30, and mistake 1900 for a leap
  // year: only from March 1900 on do both calendars agree.
  if (date < 19000301) {
    book.text(date_text(date));
    return;
  }
  // The key is yyyymmdd in decimal, taken apart by division: 19000301 gives 1900, 3 and 1, which
  // is day 61, the first one written as a number.
  const int64_t days = attendance::days_from_civil(date / 10000, date / 100 % 100, date % 100) -
                       attendance::days_from_civil(1899, 12, 30);
  book.number(static_cast<double>(days), XlsxStyle::date);
}

void put_xlsx_time(XlsxBook& book, int32_t seconds) {
  // 23:59:60 comes to 86400 seconds, a whole day, which would show as 00:00:00. Noon, 43200, is
  // 0.5.
  if (seconds >= 86400) {  // a leap second, which a time cell cannot show
    book.text(clock_text(seconds));
    return;
  }
  book.number(seconds / 86400.0, XlsxStyle::time);
}

void put_xlsx_clock_hours(XlsxBook& book, int64_t minutes) {
  // A day has 1440 minutes: 1500 minutes become about 1.04 days, which [h]:mm shows as 25:00.
  book.number(static_cast<double>(minutes) / 1440.0, XlsxStyle::clock_hours);
}

void put_xlsx_hours(XlsxBook& book, int64_t minutes) {
  book.number(static_cast<double>(minutes) / 60.0, XlsxStyle::hours);
}

namespace {

// `sheet` is the plural noun of the message, such as "events". The limit named is one less than
// kMaxRows because the header takes a row.
std::string rows_too_many(const char* sheet) {
  return std::string("the ") + sheet + " have more rows than an XLSX sheet holds (" +
         std::to_string(XlsxBook::kMaxRows - 1) + "); narrow the report with --from, --to or --staff, or use --format csv";
}

// `days` must already be filled by read_days(). False means the sheet ran full, with the earlier
// rows already in it.
bool days_sheet(DaysBuilder& days, EventSource& source, const Selection& range, XlsxBook& book) {
  const bool stations = source.has_stations();
  std::vector<std::string> header = {"date", "staff_no", "name", "first", "last", "events", "worked", "remarks"};
  if (stations) header.insert(header.begin(), "station");
  book.add_sheet("Days", header);
  auto& emps = days.employees();
  const std::vector<uint32_t> order = employee_order(days, source);
  // By date, then in the order of the days table.
  std::vector<std::pair<uint64_t, uint32_t>> rows;  // date << 32 | rank, row
  for (uint32_t rank = 0; rank < order.size(); ++rank) {
    const auto& list = emps[order[rank]].rows;
    for (uint32_t i = 0; i < list.size(); ++i)
      if (in_range(range, list[i].date)) rows.push_back({static_cast<uint64_t>(list[i].date) << 32 | rank, i});
  }
  // The date is in the key's high half, so it outweighs the rank: 20240105 at rank 2 sorts before
  // 20240106 at rank 0. Rows of one employee on one date keep their order by index.
  std::sort(rows.begin(), rows.end());
  for (const auto& [key, i] : rows) {
    const Employee& emp = emps[order[key & 0xffffffff]];
    const DayRow& row = emp.rows[i];
    const Stream& s = source.stream(emp.stream);
    if (!book.next_row()) return false;
    if (stations) book.text(s.station);
    put_xlsx_date(book, row.date);
    book.number(emp.staff, XlsxStyle::integer);
    book.text(s.name);
    if (row.events > 0) {
      put_xlsx_time(book, row.first);
      put_xlsx_time(book, row.last);
    } else {  // a day whose every record was voided
      book.blank();
      book.blank();
    }
    book.number(row.events, XlsxStyle::integer);
    // An empty worked text leaves the cell blank, so that it is not taken for 0:00. Otherwise
    // seconds are cut to full minutes: 3659 shows as 1:00.
    if (days.worked_text(row).empty()) {
      book.blank();
    } else {
      put_xlsx_clock_hours(book, row.worked / 60);
    }
    book.text(days.remark_text(row));
  }
  return true;
}

bool events_sheet(EventSource& source, const Selection& range, XlsxBook& book, const std::function<void()>& tick) {
  const bool stations = source.has_stations();
  std::vector<std::string> header = {"date", "time", "staff_no", "name", "bay", "status", "log", "offset", "utc_offset"};
  if (stations) header.insert(header.begin(), "station");
  book.add_sheet("Events", header);
  attendance::LocalTimeZone zone;
  uint64_t n = 0;
  // False once the sheet is full.
  auto put = [&](const Event& e) {
    // Counted before the filters, so tick() comes every 4096 events read, even through long
    // stretches that give no row.
    if ((++n & 0xfff) == 0) tick();
    // A filtered event returns true, since false would end the whole sheet.
    if (!in_range(range, e.when.date_key()) || !range.wants_staff(e.staff)) return true;
    const Stream& s = source.stream(e.stream);
    if (!book.next_row()) return false;
    if (stations) book.text(s.station);
    put_xlsx_date(book, e.when.date_key());
    put_xlsx_time(book, e.when.hour * 3600 + e.when.minute * 60 + e.when.second);
    book.number(e.staff, XlsxStyle::integer);
    book.text(s.name);
    if (e.bay.kind == attendance::BayKind::blank) {
      book.blank();
    } else {
      book.text(attendance::bay_text(e.bay));
    }
    book.number(e.status, XlsxStyle::integer);
    book.text(s.log);
    book.number(static_cast<double>(e.offset), XlsxStyle::integer);
    const StationSettings* settings = source.station_settings(s.station);
    // The offset is worked out in the station's own zone where its settings have one, else in the
    // zone shared by this sheet.
    attendance::LocalTimeZone& own = settings != nullptr && settings->zone != nullptr ? *settings->zone : zone;
    char offset[16];
    book.text(std::string_view(offset, static_cast<std::size_t>(put_utc_offset(offset, own, e.when) - offset)));
    return true;
  };
  bool fits = true;
  read_in_time_order(
      source, false,  // the rows go into the sheet here, in order
      [&](const Event* events, std::size_t count, std::string&) {
        // `fits` is tested before each event, so after the first refusal no later event is put,
        // even from a further batch.
        for (const Event* e = events; fits && e != events + count; ++e) fits = put(*e);
      },
      [&](std::string&) { return fits; });
  if (!fits) return false;
  tick();
  return true;
}

// A temporary file without a name, in TMPDIR (or /tmp), and a path by
// which a library can open it again.
int unnamed_temp_file(std::string* path, std::string* error) {
  const char* tmp = std::getenv("TMPDIR");
  std::string name = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/kadrun-report-XXXXXX";
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  // The 21 characters cut off below are the length of "/kadrun-report-XXXXXX", which leaves the
  // directory; a change of that name must change the number too.
  if (fd < 0) {
    *error = "cannot make a temporary file for the workbook in '" + name.substr(0, name.size() - 21) +
             "': " + std::strerror(errno);
    return -1;
  }
  ::unlink(name.c_str());
  *path = "/proc/self/fd/" + std::to_string(fd);
  // The caller owns the descriptor and must keep it open while the path is in use, as the path
  // leads to the file only through it.
  return fd;
}

}  // namespace

XlsxReport::~XlsxReport() {
  // The book goes first: its destructor may still write through the /proc path, which needs the
  // descriptor open.
  book_.reset();
  if (fd_ >= 0) ::close(fd_);
}

bool XlsxReport::open(const XlsxMaker& maker, std::string* error) {
  std::string path;
  fd_ = unnamed_temp_file(&path, error);
  if (fd_ < 0) return false;
  book_ = maker(path, error);
  return book_ != nullptr;
}

bool XlsxReport::write(Kind kind, EventSource& source, const Selection& range, const PairingRules& rules,
                       const TotalsOptions& totals, Sink& out, const std::function<void()>& tick,
                       std::string* error) {
  XlsxBook* const book = book_.get();
  bool fits = true;
  const char* what = "events";
  if (kind == Kind::events) {
    fits = events_sheet(source, range, *book, tick);
  } else if (kind == Kind::days) {
    DaysBuilder days(rules, false);
    // Pairing has to be complete before days_sheet() runs, because that sorts all rows by date
    // across employees.
    read_days(source, days, tick, range);
    what = "days";
    fits = days_sheet(days, source, range, *book);
  } else {
    what = "totals";
    fits = totals_sheets(read_totals(source, range, rules, totals, tick), totals, *book);
  }
  if (!fits) {
    *error = rows_too_many(what);
    return false;
  }
  return copy_out(out, error);
}

bool XlsxReport::write_totals(const TotalsModel& model, const TotalsOptions& totals, Sink& out, std::string* error) {
  if (!totals_sheets(model, totals, *book_)) {
    *error = rows_too_many("totals");
    return false;
  }
  return copy_out(out, error);
}

// Serves one report per open(), since the book is gone afterwards. `out` gets nothing unless the
// close succeeds.
bool XlsxReport::copy_out(Sink& out, std::string* error) {
  XlsxBook* const book = book_.get();
  const int fd = fd_;
  if (!book->close(error)) return false;
  book_.reset();
  // The workbook's bytes, from the start of the file.
  char buf[1 << 16];
  // pread() takes its own position, so the descriptor's offset does not matter. A short read only
  // advances `at` by what came: 100000 bytes may arrive as 65536 and 34464, then 0 ends the loop.
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::string("cannot read the workbook back: ") + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    out.put(std::string_view(buf, static_cast<std::size_t>(n)));
    at += n;
  }
  out.flush();
  return true;
}

}  // namespace report
