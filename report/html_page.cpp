// The HTML page: one section per employee, its days with timelines, made
// in pieces on every core.
#include "report/cells.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <mutex>

#include "report/pool.h"

namespace report {


namespace {

constexpr const char* kStyle = R"(body{font-family:"DejaVu Sans",Arial,sans-serif;font-size:13px;margin:16px;color:#111}
h1{font-size:20px;margin:0 0 4px}h2{font-size:15px;margin:18px 0 4px;break-after:avoid}
p.meta{margin:0 0 4px;color:#333}p.note{margin:0 0 8px;color:#8a4b00}
table{border-collapse:collapse;margin-bottom:8px}th,td{border:1px solid #bbb;padding:2px 6px;text-align:left;vertical-align:middle}
th{background:#eee;white-space:nowrap}td{white-space:nowrap}td.remarks{white-space:normal;width:300px}td.n{text-align:right}tr{break-inside:avoid}
svg.timeline{display:block;width:480px;height:16px;background:#f4f4f4}
svg.timeline .hour{stroke:#ccc;stroke-width:1;vector-effect:non-scaling-stroke}
svg.timeline .bar{fill:#2b6cb0}svg.timeline .bar.carried,svg.timeline .bar.continues{fill:#5a8fd0}
svg.timeline .mark{fill:#c0392b}
svg.axis{display:block;width:480px;height:14px}svg.axis text{font-size:10px;fill:#333}
@media print{body{margin:0}h2{break-before:auto}}
)";

// Seconds as minutes with three decimals ("90" is "1.500"), the units of
// the timeline.
void put_minutes(char*& p, int64_t seconds_times_2) {
  // seconds_times_2 / 120 minutes, in thousandths, rounded
  int64_t t = (seconds_times_2 * 1000 + (seconds_times_2 >= 0 ? 60 : -60)) / 120;
  if (t < 0) {
    *p++ = '-';
    t = -t;
  }
  put_right(p, static_cast<uint64_t>(t / 1000), 0);
  *p++ = '.';
  *p++ = static_cast<char>('0' + t / 100 % 10);
  *p++ = static_cast<char>('0' + t / 10 % 10);
  *p++ = static_cast<char>('0' + t % 10);
}

// The day's 24 hours as 1440 units (minutes) across.
void put_timeline(std::string& b, const Mark* first, const Mark* last) {
  // The frame and the hour lines, the same for every day: made once.
  static const std::string frame = [] {
    std::string f = R"(<svg class="timeline" viewBox="0 0 1440 16" preserveAspectRatio="none" role="img">)";
    for (int h = 3; h < 24; h += 3)
      f += R"(<line class="hour" x1=")" + std::to_string(h * 60) + R"(" y1="0" x2=")" + std::to_string(h * 60) +
           R"(" y2="16"/>)";
    return f;
  }();
  b.append(frame);
  for (const Mark* m = first; m != last; ++m) {
    char text[256];  // the longest mark is some 150 bytes
    char* p = text;
    if (m->end > m->start || m->carried || m->continues) {
      p = put_lit(p, R"(<rect class="bar)");
      if (m->carried) p = put_lit(p, " carried");
      if (m->continues) p = put_lit(p, " continues");
      p = put_lit(p, R"(" x=")");
      put_minutes(p, 2 * int64_t{m->start});
      p = put_lit(p, R"(" y="3" width=")");
      put_minutes(p, 2 * int64_t{m->end - m->start});
      p = put_lit(p, R"(" height="10"><title>)");
      if (m->carried) {
        p = put_lit(p, "from the day before");
      } else {
        put_clock(p, m->start);
      }
      p = put_lit(p, " \xe2\x80\x93 ");
      if (m->continues) {
        p = put_lit(p, "next day");
      } else {
        put_clock(p, m->end);
      }
      p = put_lit(p, "</title></rect>");
    } else {
      p = put_lit(p, R"(<rect class="mark" x=")");
      put_minutes(p, 2 * int64_t{m->start} - 180);  // 1.5 minutes to the left: the mark is centred
      p = put_lit(p, R"(" y="1" width="3" height="14"><title>)");
      put_clock(p, m->start);
      p = put_lit(p, "</title></rect>");
    }
    b.append(text, static_cast<std::size_t>(p - text));
  }
  b.append("</svg>");
}

void put_axis(std::string& b) {
  b.append(R"(<svg class="axis" viewBox="0 0 480 14" role="img">)");
  for (int h = 0; h <= 24; h += 3) {
    const int x = h * 20;
    const char* anchor = h == 0 ? "start" : h == 24 ? "end" : "middle";
    b.append(R"(<text x=")" + std::to_string(x) + R"(" y="11" text-anchor=")" + anchor + R"(">)" +
             std::to_string(h) + "</text>");
  }
  b.append("</svg>");
}

// The bay names as HTML text, made once from the station directory's list.
const std::array<std::string, 3>& html_bay_names() {
  static const std::array<std::string, 3> names = [] {
    std::array<std::string, 3> escaped;
    for (std::size_t i = 0; i < escaped.size(); ++i) put_html_text(escaped[i], stationdir::kBayNames[i]);
    return escaped;
  }();
  return names;
}

// One row of an employee's events table, into `row` (room for 128 bytes
// and `log_cell`); its length.  `log_cell` closes the status cell and
// holds the log's, the same in every row.
std::size_t put_event_row(char* row, int date, int32_t seconds, attendance::Bay bay, int status,
                          std::string_view log_cell, uint64_t offset) {
  char* p = put_lit(row, "<tr><td>");
  put_date(p, date);
  p = put_lit(p, "</td><td>");
  put_clock(p, seconds);
  p = put_lit(p, "</td><td>");
  switch (bay.kind) {
    case attendance::BayKind::blank: break;
    case attendance::BayKind::rnd:
    case attendance::BayKind::off: {
      const std::string& name = html_bay_names()[bay.number];
      p = put_text(p, name.data(), name.size());
      break;
    }
    case attendance::BayKind::number: put_right(p, bay.number, 0); break;
  }
  p = put_lit(p, "</td><td class=\"n\">");
  put_right(p, static_cast<unsigned>(status), 0);
  p = put_text(p, log_cell.data(), log_cell.size());
  put_right(p, offset, 0);
  p = put_lit(p, "</td></tr>\n");
  return static_cast<std::size_t>(p - row);
}

// What every piece of one page is made from.
struct Page {
  Kind kind;
  DaysBuilder& days;
  EventSource& source;
  const Selection& range;
  bool stations;
  // The events of each employee whose log the source cannot read again.
  const std::vector<std::vector<PackedEvent>>& events;
};

// A piece of one employee's section, made apart from the others: some of
// its days, or some of its events (parts the source reads again, or stored
// events).  The first and the last piece of each table open and close it.
struct Piece {
  uint32_t employee;
  bool events;
  bool first, last;
  bool read_again;    // events: parts the source reads again, not stored events
  uint32_t from, to;  // rows, parts or stored events [from, to)
};

// Rows and events per piece: pieces some hundred kilobytes long.
constexpr uint32_t kRowsPerPiece = 512;
constexpr uint32_t kEventsPerPiece = 4096;

void put_section_head(std::string& b, const Page& page, const Employee& emp) {
  const Stream& s = page.source.stream(emp.stream);
  b.append("<section class=\"employee\">\n<h2>");
  if (page.stations) {
    put_html_text(b, s.station);
    b.append(": ");
  }
  b.append(std::to_string(emp.staff) + " ");
  put_html_text(b, s.name);
  if (s.log != s.name) {
    b.append(" (log ");
    put_html_text(b, s.log);
    b.append(")");
  }
  b.append("</h2>\n<table class=\"days\">\n<thead><tr><th>date</th><th>first</th><th>last</th><th>events</th>"
           "<th>worked</th><th>remarks</th><th>");
  put_axis(b);
  b.append("</th></tr></thead>\n<tbody>\n");
}

void put_days(std::string& b, const Page& page, const Employee& emp, const Piece& piece) {
  // Room for the piece at once rather than growing it: a row takes some
  // 800 bytes, a mark on its timeline some 120 more.
  const std::size_t rows = piece.to - piece.from;
  b.reserve(b.size() + rows * 800 + rows * emp.marks.size() / std::max<std::size_t>(1, emp.rows.size()) * 130);
  const Mark* marks_end = emp.marks.data() + emp.marks.size();
  // Marks are by day: the piece's begin with its first day's.
  const Mark* m = std::lower_bound(emp.marks.data(), marks_end, emp.rows[piece.from].date,
                                   [](const Mark& mark, int date) { return mark.date < date; });
  for (uint32_t i = piece.from; i < piece.to; ++i) {
    const DayRow& row = emp.rows[i];
    while (m != marks_end && m->date < row.date) ++m;
    const Mark* day_end = m;
    while (day_end != marks_end && day_end->date == row.date) ++day_end;
    if (in_range(page.range, row.date)) {
      char cell[256];  // the longest row start is 171 bytes
      char* p = put_lit(cell, "<tr data-date=\"");
      put_date(p, row.date);
      p = put_lit(p, "\"><td>");
      put_date(p, row.date);
      p = put_lit(p, "</td><td>");
      if (row.events > 0) put_clock(p, row.first);  // none on a day whose every record was voided
      p = put_lit(p, "</td><td>");
      if (row.events > 0) put_clock(p, row.last);
      p = put_lit(p, "</td><td class=\"n\">");
      put_right(p, row.events, 0);
      p = put_lit(p, "</td><td class=\"n\">");
      p += page.days.put_worked(p, row);
      p = put_lit(p, "</td><td class=\"remarks\">");
      b.append(cell, static_cast<std::size_t>(p - cell));
      put_html_text(b, page.days.remark_text(row));
      b.append("</td><td>");
      put_timeline(b, m, day_end);
      b.append("</td></tr>\n");
    }
    m = day_end;
  }
}

// `notices`: the messages reading the events again met, said once the
// piece is written.
void put_events(std::string& b, const Page& page, uint32_t id, const Employee& emp, const Piece& piece,
                std::vector<std::string>& notices) {
  std::string log_cell = "</td><td>";
  put_html_text(log_cell, page.source.stream(emp.stream).log);
  log_cell += "</td><td class=\"n\">";
  std::string row(128 + log_cell.size(), '\0');
  auto put = [&](const Event& e) {
    const int date = e.when.date_key();
    if (e.staff != emp.staff || !in_range(page.range, date)) return;
    b.append(row.data(), put_event_row(row.data(), date, e.when.hour * 3600 + e.when.minute * 60 + e.when.second,
                                       e.bay, e.status, log_cell, e.offset));
  };
  if (!piece.read_again) {
    b.reserve(b.size() + (piece.to - piece.from) * row.size());
    for (uint32_t i = piece.from; i < piece.to; ++i) put(page.events[id][i].unpack(emp.stream));
    return;
  }
  b.reserve(b.size() + EventSource::kPartEvents * row.size());  // about a part of the log; grows when more
  Batch batch;
  for (uint32_t part = piece.from; part < piece.to; ++part) {
    page.source.read_again(emp.stream, part, &batch);
    for (const PackedEvent& p : batch.events) put(p.unpack(emp.stream));
    for (auto& [at, line] : batch.notices) notices.push_back(std::move(line));
  }
}

void put_piece(std::string& b, const Page& page, const Piece& piece, std::vector<std::string>& notices) {
  const Employee& emp = page.days.employees()[piece.employee];
  if (!piece.events) {
    if (piece.first) put_section_head(b, page, emp);
    put_days(b, page, emp, piece);
    if (piece.last) b.append(page.kind == Kind::events ? "</tbody>\n</table>\n" : "</tbody>\n</table>\n</section>\n");
    return;
  }
  if (piece.first)
    b.append("<table class=\"events\">\n<thead><tr><th>date</th><th>time</th><th>bay</th><th>status</th>"
             "<th>log</th><th>offset</th></tr></thead>\n<tbody>\n");
  put_events(b, page, piece.employee, emp, piece, notices);
  if (piece.last) b.append("</tbody>\n</table>\n</section>\n");
}

// The pieces of employee `id`'s section, in the page's order.
void plan_section(const Page& page, uint32_t id, std::vector<Piece>& pieces) {
  const Employee& emp = page.days.employees()[id];
  const auto rows = static_cast<uint32_t>(emp.rows.size());
  for (uint32_t from = 0; from < rows; from += kRowsPerPiece) {
    const uint32_t to = std::min(rows, from + kRowsPerPiece);
    pieces.push_back({id, false, from == 0, to == rows, false, from, to});
  }
  if (page.kind != Kind::events) return;
  const std::vector<std::bitset<256>> parts = page.source.parts_to_read_again(emp.stream);
  if (!parts.empty()) {  // a piece for each part of the log that holds the employee's staff number
    std::vector<uint32_t> holding;
    for (uint32_t part = 0; part < parts.size(); ++part)
      if (parts[part].test(static_cast<std::size_t>(emp.staff))) holding.push_back(part);
    if (holding.empty()) pieces.push_back({id, true, true, true, true, 0, 0});
    for (std::size_t k = 0; k < holding.size(); ++k)
      pieces.push_back({id, true, k == 0, k + 1 == holding.size(), true, holding[k], holding[k] + 1});
    return;
  }
  const auto count = static_cast<uint32_t>(page.events[id].size());
  for (uint32_t from = 0; from < count || from == 0; from += kEventsPerPiece) {
    const uint32_t to = std::min(count, from + kEventsPerPiece);
    pieces.push_back({id, true, from == 0, to == count, false, from, to});
  }
}

// Writes the pieces in their order, made on every core with only a few
// waiting at a time however long the page.
void put_pieces(const Page& page, const std::vector<Piece>& pieces, Sink& out) {
  // Buffers written out are made into later pieces: a buffer of a piece's
  // size, freshly mapped and unmapped each time, would cost more than the
  // piece takes to make.
  std::vector<std::string> spare;
  std::mutex spare_lock;
  std::vector<std::vector<std::string>> notices(pieces.size());  // each piece's, said once it is written
  std::size_t written = 0;
  OrderedPool pool(OrderedPool::threads_for(pieces.size()), OrderedPool::kWindow, [&](std::string& text) {
    out.write_through(text);
    for (const std::string& line : notices[written]) page.source.say(line);
    std::vector<std::string>().swap(notices[written++]);
    text.clear();
    std::lock_guard<std::mutex> hold(spare_lock);
    spare.push_back(std::move(text));
  });
  // Days pieces still to be made, per employee: the thread that makes an
  // employee's last frees its days, alongside the other threads' work
  // rather than all at once at the end.
  std::vector<std::atomic<uint32_t>> days_left(page.days.employees().size());
  for (const Piece& piece : pieces)
    if (!piece.events) days_left[piece.employee].fetch_add(1, std::memory_order_relaxed);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    pool.ask([&, i](std::string& text) {
      const Piece& piece = pieces[i];
      {
        std::lock_guard<std::mutex> hold(spare_lock);
        if (!spare.empty()) {
          text.swap(spare.back());
          spare.pop_back();
        }
      }
      put_piece(text, page, piece, notices[i]);
      if (!piece.events && days_left[piece.employee].fetch_sub(1, std::memory_order_acq_rel) == 1) {
        Employee& emp = page.days.employees()[piece.employee];
        std::vector<DayRow>().swap(emp.rows);
        std::vector<Mark>().swap(emp.marks);
      }
    });
  }
  pool.finish();
}

}  // namespace

void html_page(Kind kind, DaysBuilder& days, EventSource& source, const Selection& range, const Heading& heading,
               const std::vector<std::vector<PackedEvent>>& events, Sink& out) {
  std::string& b = out.buffer();
  const std::string title = kind == Kind::days ? "Attendance by day" : "Attendance events";
  put_html_head(b, title, heading, kStyle);
  b.append("</p>\n");
  if (!heading.note.empty()) {
    b.append("<p class=\"note\">");
    put_html_text(b, heading.note);
    b.append("</p>\n");
  }
  const Page page{kind, days, source, range, source.has_stations(), events};
  // A section for each employee with a day in the range.
  std::vector<Piece> pieces;
  for (const uint32_t id : employee_order(days, source)) {
    const auto& rows = days.employees()[id].rows;
    if (std::any_of(rows.begin(), rows.end(), [&](const DayRow& r) { return in_range(range, r.date); }))
      plan_section(page, id, pieces);
  }
  put_pieces(page, pieces, out);
  if (pieces.empty()) out.put("<p>No events in this period.</p>\n");
  out.put("</body>\n</html>\n");
}

}  // namespace report
