#include "report/formats.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>

namespace report {

namespace {

bool in_range(const Selection& range, int date) {
  return (range.from == 0 || date >= range.from) && (range.to == 0 || date <= range.to);
}

// Fast fixed-width pieces: these run once per event.
void put_uint(std::string& out, uint64_t v) {
  char buf[24];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  out.append(p, static_cast<std::size_t>(buf + sizeof buf - p));
}
// Pieces of one row written into a small buffer, appended at once.
inline char* put_text(char* p, const char* s, std::size_t n) {
  std::memcpy(p, s, n);
  return p + n;
}
inline void put_two(char*& p, int v) {
  *p++ = static_cast<char>('0' + v / 10);
  *p++ = static_cast<char>('0' + v % 10);
}
// "YYYY-MM-DD" `between` "HH:MM:SS"
inline void put_stamp(char*& p, const attendance::LocalDateTime& t, char between) {
  put_two(p, t.year / 100);
  put_two(p, t.year % 100);
  *p++ = '-';
  put_two(p, t.month);
  *p++ = '-';
  put_two(p, t.day);
  *p++ = between;
  if (between == ' ') *p++ = ' ';
  put_two(p, t.hour);
  *p++ = ':';
  put_two(p, t.minute);
  *p++ = ':';
  put_two(p, t.second);
}
// `v` right-aligned in `width` columns (no padding for 0).
inline void put_right(char*& p, unsigned v, int width) {
  char digits[12];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) *p++ = ' ';
  while (n > 0) *p++ = digits[--n];
}
void put_padded(std::string& out, std::string_view s, std::size_t width, bool right) {
  const std::size_t w = text_width(s);
  if (right) out.append(width > w ? width - w : 0, ' ');
  out.append(s);
  if (!right) out.append(width > w ? width - w : 0, ' ');
}
std::string uint_text(uint64_t v) {
  std::string s;
  put_uint(s, v);
  return s;
}
std::string bay_shown(attendance::Bay bay) {
  return bay.kind == attendance::BayKind::blank ? std::string() : attendance::bay_text(bay);
}
void put_crlf_row_end(std::string& out) { out.append("\r\n"); }

// ---- events, text and CSV: one row per event, straight from the merge ----

void events_table(Format format, EventSource& source, const Selection& range, const Heading& heading, Sink& out,
                  const std::function<void()>& tick) {
  const bool stations = source.has_stations();
  std::size_t name_w = 4, log_w = 3, station_w = 7;
  for (uint32_t i = 0; i < source.stream_count(); ++i) {
    name_w = std::max(name_w, text_width(source.stream(i).name));
    log_w = std::max(log_w, text_width(source.stream(i).log));
    station_w = std::max(station_w, text_width(source.stream(i).station));
  }
  std::string& b = out.buffer();
  if (format == Format::csv) {
    b.append(stations ? "station,date,time,staff_no,name,bay,status,log,offset\r\n"
                      : "date,time,staff_no,name,bay,status,log,offset\r\n");
  } else {
    b.append("Attendance events: " + heading.origin + ", " + heading.period + "; made " + heading.made + "\n\n");
    if (stations) put_padded(b, "station", station_w + 2, false);
    b.append("date        time      staff  ");
    put_padded(b, "name", name_w + 2, false);
    b.append("bay  status  ");
    put_padded(b, "log", log_w + 2, false);
    b.append("offset\n");
  }
  // Each log's fields as CSV once, not once per event.
  std::vector<std::string> csv_station, csv_name, csv_log;
  auto csv_fields_of = [&](uint32_t id) {
    while (csv_name.size() <= id) {
      const Stream& s = source.stream(static_cast<uint32_t>(csv_name.size()));
      std::string station, name, log;
      put_csv_field(station, s.station);
      put_csv_field(name, s.name);
      put_csv_field(log, s.log);
      csv_station.push_back(station + ",");
      csv_name.push_back("," + name + ",");
      csv_log.push_back("," + log + ",");
    }
  };
  struct TextCells {
    std::string station, name, log;  // padded to their columns
  };
  std::vector<TextCells> text_cells;
  Event e;
  uint64_t n = 0;
  char row[64];
  while (source.next(&e)) {
    if ((++n & 0xfff) == 0) tick();
    if (!in_range(range, e.when.date_key())) continue;
    if (format == Format::csv) {
      csv_fields_of(e.stream);
      if (stations) b.append(csv_station[e.stream]);
      char* p = row;
      put_stamp(p, e.when, ',');
      *p++ = ',';
      put_right(p, static_cast<unsigned>(e.staff), 0);
      b.append(row, static_cast<std::size_t>(p - row));
      b.append(csv_name[e.stream]);
      switch (e.bay.kind) {
        case attendance::BayKind::blank: break;
        case attendance::BayKind::rnd: b.append("R&D"); break;
        case attendance::BayKind::off: b.append("OFF"); break;
        case attendance::BayKind::number: put_uint(b, e.bay.number); break;
      }
      b.push_back(',');
      put_uint(b, static_cast<uint64_t>(e.status));
      b.append(csv_log[e.stream]);
      put_uint(b, e.offset);
      put_crlf_row_end(b);
    } else {
      while (text_cells.size() <= e.stream) {
        const Stream& t = source.stream(static_cast<uint32_t>(text_cells.size()));
        TextCells cells;
        put_padded(cells.station, t.station, station_w + 2, false);
        put_padded(cells.name, t.name, name_w + 2, false);
        put_padded(cells.log, t.log, log_w + 2, false);
        text_cells.push_back(std::move(cells));
      }
      const TextCells& cells = text_cells[e.stream];
      if (stations) b.append(cells.station);
      char* p = row;
      put_stamp(p, e.when, ' ');
      p = put_text(p, "  ", 2);
      put_right(p, static_cast<unsigned>(e.staff), 5);
      p = put_text(p, "  ", 2);
      b.append(row, static_cast<std::size_t>(p - row));
      b.append(cells.name);
      p = row;
      switch (e.bay.kind) {
        case attendance::BayKind::blank: p = put_text(p, "     ", 5); break;
        case attendance::BayKind::rnd: p = put_text(p, "R&D  ", 5); break;
        case attendance::BayKind::off: p = put_text(p, "OFF  ", 5); break;
        case attendance::BayKind::number: {
          char* cell = p;
          put_right(p, e.bay.number, 0);
          while (p < cell + 5) *p++ = ' ';
          break;
        }
      }
      put_right(p, static_cast<unsigned>(e.status), 6);
      p = put_text(p, "  ", 2);
      b.append(row, static_cast<std::size_t>(p - row));
      b.append(cells.log);
      put_uint(b, e.offset);
      b.push_back('\n');
    }
    out.maybe_flush();
  }
}

// ---- days, text and CSV: rows of every employee, by date then staff ----

// Employees in the order their rows are listed on one date.
std::vector<uint32_t> employee_order(DaysBuilder& days, EventSource& source) {
  auto& emps = days.employees();
  std::vector<uint32_t> order(emps.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const Employee& x = emps[a];
    const Employee& y = emps[b];
    if (x.staff != y.staff) return x.staff < y.staff;
    const Stream& sx = source.stream(x.stream);
    const Stream& sy = source.stream(y.stream);
    if (sx.station != sy.station) return sx.station < sy.station;
    return sx.log < sy.log;
  });
  return order;
}

void days_table(Format format, DaysBuilder& days, EventSource& source, const Selection& range,
                const Heading& heading, Sink& out) {
  const bool stations = source.has_stations();
  auto& emps = days.employees();
  const std::vector<uint32_t> order = employee_order(days, source);
  std::size_t name_w = 4, station_w = 7;
  for (const auto& emp : emps) {
    name_w = std::max(name_w, text_width(source.stream(emp.stream).name));
    station_w = std::max(station_w, text_width(source.stream(emp.stream).station));
  }
  std::string& b = out.buffer();
  if (format == Format::csv) {
    b.append(stations ? "station,date,staff_no,name,first,last,events,worked,remarks\r\n"
                      : "date,staff_no,name,first,last,events,worked,remarks\r\n");
  } else {
    b.append("Attendance by day: " + heading.origin + ", " + heading.period + "; made " + heading.made + "\n");
    if (!heading.note.empty()) b.append(heading.note + "\n");
    b.append("\n");
    if (stations) put_padded(b, "station", station_w + 2, false);
    b.append("date        staff  ");
    put_padded(b, "name", name_w + 2, false);
    b.append("first     last      events  worked  remarks\n");
  }
  // A merge of the employees' rows (each by date) by date, then staff.
  struct Cursor {
    int date;
    uint32_t rank;
    std::size_t row;
  };
  auto later = [](const Cursor& a, const Cursor& c) { return a.date > c.date || (a.date == c.date && a.rank > c.rank); };
  std::vector<Cursor> heap;
  auto skip_to_range = [&](uint32_t rank, std::size_t row) {
    const auto& rows = emps[order[rank]].rows;
    while (row < rows.size() && !in_range(range, rows[row].date)) ++row;
    if (row < rows.size()) {
      heap.push_back({rows[row].date, rank, row});
      std::push_heap(heap.begin(), heap.end(), later);
    }
  };
  for (uint32_t rank = 0; rank < order.size(); ++rank) skip_to_range(rank, 0);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    const Cursor c = heap.back();
    heap.pop_back();
    const Employee& emp = emps[order[c.rank]];
    const DayRow& row = emp.rows[c.row];
    const Stream& s = source.stream(emp.stream);
    const std::string worked = days.worked_text(row);
    if (format == Format::csv) {
      if (stations) {
        put_csv_field(b, s.station);
        b.push_back(',');
      }
      b.append(date_text(row.date));
      b.push_back(',');
      put_uint(b, static_cast<uint64_t>(emp.staff));
      b.push_back(',');
      put_csv_field(b, s.name);
      b.push_back(',');
      b.append(clock_text(row.first));
      b.push_back(',');
      b.append(clock_text(row.last));
      b.push_back(',');
      put_uint(b, row.events);
      b.push_back(',');
      b.append(worked);
      b.push_back(',');
      put_csv_field(b, days.remark_text(row));
      put_crlf_row_end(b);
    } else {
      if (stations) put_padded(b, s.station, station_w + 2, false);
      b.append(date_text(row.date));
      b.append("  ");
      put_padded(b, uint_text(static_cast<uint64_t>(emp.staff)), 5, true);
      b.append("  ");
      put_padded(b, s.name, name_w + 2, false);
      b.append(clock_text(row.first));
      b.append("  ");
      b.append(clock_text(row.last));
      b.append("  ");
      put_padded(b, uint_text(row.events), 6, true);
      b.append("  ");
      put_padded(b, worked, 6, true);
      const std::string& remarks = days.remark_text(row);
      if (!remarks.empty()) b.append("  " + remarks);
      b.push_back('\n');
    }
    out.maybe_flush();
    skip_to_range(c.rank, c.row + 1);
  }
}

// ---- HTML: one section per employee, days with timelines ----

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
void put_minutes(std::string& b, int64_t seconds_times_2) {
  // seconds_times_2 / 120 minutes, in thousandths, rounded
  int64_t t = (seconds_times_2 * 1000 + (seconds_times_2 >= 0 ? 60 : -60)) / 120;
  if (t < 0) {
    b.push_back('-');
    t = -t;
  }
  put_uint(b, static_cast<uint64_t>(t / 1000));
  b.push_back('.');
  b.push_back(static_cast<char>('0' + t / 100 % 10));
  b.push_back(static_cast<char>('0' + t / 10 % 10));
  b.push_back(static_cast<char>('0' + t % 10));
}

// The day's 24 hours as 1440 units (minutes) across.
void put_timeline(std::string& b, const Mark* first, const Mark* last) {
  b.append(R"(<svg class="timeline" viewBox="0 0 1440 16" preserveAspectRatio="none" role="img">)");
  for (int h = 3; h < 24; h += 3) {
    b.append(R"(<line class="hour" x1=")" + std::to_string(h * 60) + R"(" y1="0" x2=")" + std::to_string(h * 60) +
             R"(" y2="16"/>)");
  }
  for (const Mark* m = first; m != last; ++m) {
    if (m->end > m->start || m->carried || m->continues) {
      b.append(R"(<rect class="bar)");
      if (m->carried) b.append(" carried");
      if (m->continues) b.append(" continues");
      b.append(R"(" x=")");
      put_minutes(b, 2 * int64_t{m->start});
      b.append(R"(" y="3" width=")");
      put_minutes(b, 2 * int64_t{m->end - m->start});
      b.append(R"(" height="10"><title>)");
      b.append(m->carried ? "from the day before" : clock_text(m->start));
      b.append(" \xe2\x80\x93 ");
      b.append(m->continues ? "next day" : clock_text(m->end));
      b.append("</title></rect>");
    } else {
      b.append(R"(<rect class="mark" x=")");
      put_minutes(b, 2 * int64_t{m->start} - 180);  // 1.5 minutes to the left: the mark is centred
      b.append(R"(" y="1" width="3" height="14"><title>)");
      b.append(clock_text(m->start));
      b.append("</title></rect>");
    }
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

struct StoredEvent {
  int64_t key;
  uint64_t offset;
  int32_t seconds;
  uint8_t status;
  attendance::Bay bay;
};

void html_page(Kind kind, DaysBuilder& days, EventSource& source, const Selection& range, const Heading& heading,
               const std::vector<std::vector<StoredEvent>>& events, Sink& out) {
  const bool stations = source.has_stations();
  std::string& b = out.buffer();
  const std::string title = kind == Kind::days ? "Attendance by day" : "Attendance events";
  b.append("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>");
  put_html_text(b, title + ", " + heading.period);
  b.append("</title>\n<style>\n");
  b.append(kStyle);
  b.append("</style>\n</head>\n<body>\n<h1>");
  put_html_text(b, title);
  b.append("</h1>\n<p class=\"meta\">Period: ");
  put_html_text(b, heading.period);
  b.append(" &middot; ");
  put_html_text(b, heading.origin);
  b.append(" &middot; made ");
  put_html_text(b, heading.made);
  b.append("</p>\n");
  if (!heading.note.empty()) {
    b.append("<p class=\"note\">");
    put_html_text(b, heading.note);
    b.append("</p>\n");
  }
  auto& emps = days.employees();
  const std::vector<uint32_t> order = employee_order(days, source);
  bool any = false;
  for (const uint32_t id : order) {
    const Employee& emp = emps[id];
    const Stream& s = source.stream(emp.stream);
    const bool shown = std::any_of(emp.rows.begin(), emp.rows.end(),
                                   [&](const DayRow& r) { return in_range(range, r.date); });
    if (!shown) continue;
    any = true;
    b.append("<section class=\"employee\">\n<h2>");
    if (stations) {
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
    const Mark* m = emp.marks.data();
    const Mark* marks_end = m + emp.marks.size();
    for (const DayRow& row : emp.rows) {
      while (m != marks_end && m->date < row.date) ++m;
      const Mark* day_end = m;
      while (day_end != marks_end && day_end->date == row.date) ++day_end;
      if (in_range(range, row.date)) {
        b.append("<tr data-date=\"" + date_text(row.date) + "\"><td>" + date_text(row.date) + "</td><td>" +
                 clock_text(row.first) + "</td><td>" + clock_text(row.last) + "</td><td class=\"n\">" +
                 std::to_string(row.events) + "</td><td class=\"n\">" + days.worked_text(row) + "</td><td class=\"remarks\">");
        put_html_text(b, days.remark_text(row));
        b.append("</td><td>");
        put_timeline(b, m, day_end);
        b.append("</td></tr>\n");
      }
      m = day_end;
      out.maybe_flush();
    }
    b.append("</tbody>\n</table>\n");
    if (kind == Kind::events) {
      b.append("<table class=\"events\">\n<thead><tr><th>date</th><th>time</th><th>bay</th><th>status</th>"
               "<th>log</th><th>offset</th></tr></thead>\n<tbody>\n");
      for (const StoredEvent& e : events[id]) {
        const int date = static_cast<int>(e.key / 1000000);
        if (!in_range(range, date)) continue;
        b.append("<tr><td>" + date_text(date) + "</td><td>" + clock_text(e.seconds) + "</td><td>");
        put_html_text(b, bay_shown(e.bay));
        b.append("</td><td class=\"n\">" + std::to_string(e.status) + "</td><td>");
        put_html_text(b, s.log);
        b.append("</td><td class=\"n\">" + uint_text(e.offset) + "</td></tr>\n");
        out.maybe_flush();
      }
      b.append("</tbody>\n</table>\n");
    }
    b.append("</section>\n");
  }
  if (!any) b.append("<p>No events in this period.</p>\n");
  b.append("</body>\n</html>\n");
}

}  // namespace

void put_csv_field(std::string& out, std::string_view f) {
  if (f.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(f);
    return;
  }
  out.push_back('"');
  for (const char c : f) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

void put_html_text(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&quot;"); break;
      case '\'': out.append("&#39;"); break;
      default: out.push_back(c);
    }
  }
}

std::size_t text_width(std::string_view utf8) {
  std::size_t n = 0;
  for (const char c : utf8)
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++n;
  return n;
}

void write_report(Kind kind, Format format, EventSource& source, const Selection& range, const PairingRules& rules,
                  const Heading& heading, Sink& out, const std::function<void()>& tick) {
  if (kind == Kind::events && format != Format::html) {
    events_table(format, source, range, heading, out, tick);
    out.flush();
    return;
  }
  DaysBuilder days(rules, format == Format::html);
  source.allow_stream_order();  // pairing is per employee; rows are put in order at the end
  std::vector<std::vector<StoredEvent>> events;  // per employee, for the HTML events page
  Event e;
  uint64_t n = 0;
  while (source.next(&e)) {
    if ((++n & 0xfff) == 0) tick();
    days.add(e);
    if (kind == Kind::events && in_range(range, e.when.date_key())) {
      const uint32_t id = days.employee_of(e);
      if (events.size() <= id) events.resize(id + 1);
      events[id].push_back({e.when.key(), e.offset, e.when.hour * 3600 + e.when.minute * 60 + e.when.second,
                            static_cast<uint8_t>(e.status), e.bay});
    }
  }
  tick();
  days.finish();
  events.resize(days.employees().size());
  if (format == Format::html) {
    html_page(kind, days, source, range, heading, events, out);
  } else {
    days_table(format, days, source, range, heading, out);
  }
  out.flush();
}

}  // namespace report
