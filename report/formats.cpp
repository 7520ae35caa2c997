#include "report/formats.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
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
// A string literal, its length counted by the compiler.
template <std::size_t N>
inline char* put_lit(char* p, const char (&s)[N]) {
  return put_text(p, s, N - 1);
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
inline void put_right(char*& p, uint64_t v, int width) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) *p++ = ' ';
  while (n > 0) *p++ = digits[--n];
}
// "YYYY-MM-DD" of a date key, "HH:MM:SS" of seconds of the day.
inline void put_date(char*& p, int date) {
  put_two(p, date / 1000000);
  put_two(p, date / 10000 % 100);
  *p++ = '-';
  put_two(p, date / 100 % 100);
  *p++ = '-';
  put_two(p, date % 100);
}
inline void put_clock(char*& p, int32_t s) {
  put_two(p, s / 3600);
  *p++ = ':';
  put_two(p, s / 60 % 60);
  *p++ = ':';
  put_two(p, s % 60);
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
  // Each row made whole in `line`, then appended at once.
  std::vector<char> line(256);
  auto room = [&line](std::size_t cells) {
    if (line.size() < cells + 96) line.resize(cells + 96);  // the cells and at most 96 bytes of the rest
    return line.data();
  };
  auto put_cell = [](char* p, const std::string& s) {
    std::memcpy(p, s.data(), s.size());
    return p + s.size();
  };
  Event e;
  uint64_t n = 0;
  while (source.next(&e)) {
    if ((++n & 0xfff) == 0) tick();
    if (!in_range(range, e.when.date_key())) continue;
    char* start;
    char* p;
    if (format == Format::csv) {
      csv_fields_of(e.stream);
      const std::string& name = csv_name[e.stream];
      const std::string& log = csv_log[e.stream];
      start = p = room(csv_station[e.stream].size() + name.size() + log.size());
      if (stations) p = put_cell(p, csv_station[e.stream]);
      put_stamp(p, e.when, ',');
      *p++ = ',';
      put_right(p, static_cast<unsigned>(e.staff), 0);
      p = put_cell(p, name);
      switch (e.bay.kind) {
        case attendance::BayKind::blank: break;
        case attendance::BayKind::rnd: p = put_text(p, "R&D", 3); break;
        case attendance::BayKind::off: p = put_text(p, "OFF", 3); break;
        case attendance::BayKind::number: put_right(p, e.bay.number, 0); break;
      }
      *p++ = ',';
      put_right(p, static_cast<unsigned>(e.status), 0);
      p = put_cell(p, log);
      put_right(p, e.offset, 0);
      p = put_text(p, "\r\n", 2);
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
      start = p = room(cells.station.size() + cells.name.size() + cells.log.size());
      if (stations) p = put_cell(p, cells.station);
      put_stamp(p, e.when, ' ');
      p = put_text(p, "  ", 2);
      put_right(p, static_cast<unsigned>(e.staff), 5);
      p = put_text(p, "  ", 2);
      p = put_cell(p, cells.name);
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
      p = put_cell(p, cells.log);
      put_right(p, e.offset, 0);
      *p++ = '\n';
    }
    b.append(start, static_cast<std::size_t>(p - start));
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
  // A merge of the employees' rows (each by date) by date, then staff:
  // a heap of date and rank in one number, the least on top.
  std::vector<uint64_t> heap;
  std::vector<std::size_t> next_row(order.size(), 0);
  auto key_of = [](int date, uint32_t rank) { return static_cast<uint64_t>(date) << 32 | rank; };
  auto sift_down = [&heap] {
    const std::size_t n = heap.size();
    const uint64_t top = heap[0];
    std::size_t i = 0;
    for (;;) {
      std::size_t c = 2 * i + 1;
      if (c >= n) break;
      if (c + 1 < n && heap[c + 1] < heap[c]) ++c;
      if (heap[c] >= top) break;
      heap[i] = heap[c];
      i = c;
    }
    heap[i] = top;
  };
  // The rank's next row shown, if any: its key.
  auto next_shown = [&](uint32_t rank, uint64_t* key) {
    const auto& rows = emps[order[rank]].rows;
    std::size_t& row = next_row[rank];
    while (row < rows.size() && !in_range(range, rows[row].date)) ++row;
    if (row == rows.size()) return false;
    *key = key_of(rows[row].date, rank);
    return true;
  };
  for (uint32_t rank = 0; rank < order.size(); ++rank) {
    uint64_t key;
    if (next_shown(rank, &key)) heap.push_back(key);
  }
  std::make_heap(heap.begin(), heap.end(), std::greater<uint64_t>());
  // Each employee's own cells once, not once per row: the station, staff
  // number and name, padded (text) or quoted (CSV).
  std::vector<std::string> station_cells(order.size()), employee_cells(order.size());
  for (uint32_t rank = 0; rank < order.size(); ++rank) {
    const Employee& emp = emps[order[rank]];
    const Stream& s = source.stream(emp.stream);
    std::string& station = station_cells[rank];
    std::string& cells = employee_cells[rank];
    if (format == Format::csv) {
      if (stations) {
        put_csv_field(station, s.station);
        station.push_back(',');
      }
      cells.push_back(',');
      put_uint(cells, static_cast<uint64_t>(emp.staff));
      cells.push_back(',');
      put_csv_field(cells, s.name);
      cells.push_back(',');
    } else {
      if (stations) put_padded(station, s.station, station_w + 2, false);
      cells.append("  ");
      put_padded(cells, uint_text(static_cast<uint64_t>(emp.staff)), 5, true);
      cells.append("  ");
      put_padded(cells, s.name, name_w + 2, false);
    }
  }
  const bool csv = format == Format::csv;
  char cell[96];
  while (!heap.empty()) {
    const auto rank = static_cast<uint32_t>(heap[0] & 0xffffffff);
    const DayRow& row = emps[order[rank]].rows[next_row[rank]++];
    char worked[24];
    const std::size_t worked_n = days.put_worked(worked, row);
    const std::string& remarks = days.remark_text(row);
    b.append(station_cells[rank]);
    char* p = cell;
    put_date(p, row.date);
    b.append(cell, static_cast<std::size_t>(p - cell));
    b.append(employee_cells[rank]);
    p = cell;
    put_clock(p, row.first);
    p = csv ? put_text(p, ",", 1) : put_text(p, "  ", 2);
    put_clock(p, row.last);
    if (csv) {
      *p++ = ',';
      put_right(p, row.events, 0);
      *p++ = ',';
      p = put_text(p, worked, worked_n);
      *p++ = ',';
      b.append(cell, static_cast<std::size_t>(p - cell));
      put_csv_field(b, remarks);
      put_crlf_row_end(b);
    } else {
      p = put_text(p, "  ", 2);
      put_right(p, row.events, 6);
      p = put_text(p, "  ", 2);
      for (std::size_t i = worked_n; i < 6; ++i) *p++ = ' ';
      p = put_text(p, worked, worked_n);
      b.append(cell, static_cast<std::size_t>(p - cell));
      if (!remarks.empty()) {
        b.append("  ");
        b.append(remarks);
      }
      b.push_back('\n');
    }
    out.maybe_flush();
    if (!next_shown(rank, &heap[0])) {
      heap[0] = heap.back();
      heap.pop_back();
    }
    if (!heap.empty()) sift_down();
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

// An event as the HTML events table shows it, in two words: every report
// row of a long period is held until its employee's section is written.
class StoredEvent {
 public:
  StoredEvent(const Event& e)
      : offset_(e.offset),
        fields_(static_cast<uint64_t>(e.when.date_key()) << 33 |
                static_cast<uint64_t>(e.when.hour * 3600 + e.when.minute * 60 + e.when.second) << 16 |
                static_cast<uint64_t>(e.status & 0xff) << 8 | e.bay.number) {}
  uint64_t offset() const { return offset_; }
  int date() const { return static_cast<int>(fields_ >> 33); }
  int32_t seconds() const { return static_cast<int32_t>(fields_ >> 16 & 0x1ffff); }
  int status() const { return static_cast<int>(fields_ >> 8 & 0xff); }
  attendance::Bay bay() const {
    const auto n = static_cast<uint8_t>(fields_ & 0xff);
    return {n == 0 ? attendance::BayKind::blank
            : n == 1 ? attendance::BayKind::rnd
            : n == 2 ? attendance::BayKind::off
                     : attendance::BayKind::number,
            n};
  }

 private:
  uint64_t offset_;
  uint64_t fields_;  // date YYYYMMDD, seconds of the day (17 bits), status, bay number
};

// Reads the streams of a source that can read them apart on every core,
// one builder per stream, and joins the builders in stream order: the same
// rows as one builder reading stream after stream.
void read_apart(Kind kind, EventSource& source, uint32_t streams, const Selection& range, DaysBuilder& days,
                std::vector<std::vector<StoredEvent>>& events, const std::function<void()>& tick) {
  struct Part {
    std::unique_ptr<DaysBuilder> days;
    std::vector<std::vector<StoredEvent>> events;
  };
  std::vector<Part> parts(streams);
  std::atomic<uint32_t> next_stream{0};
  std::mutex lock;
  std::condition_variable all_read;
  uint32_t read = 0;
  auto work = [&] {
    attendance::LocalTimeZone zone;  // libc's zone calls take a lock: each thread asks once a day
    for (uint32_t id; (id = next_stream++) < streams;) {
      Part& part = parts[id];
      part.days = std::make_unique<DaysBuilder>(days.rules(), days.with_marks(), &zone);
      source.read_stream(id, [&](const Event& e) {
        part.days->add(e);
        if (kind == Kind::events && in_range(range, e.when.date_key())) {
          const uint32_t emp = part.days->employee_of(e);
          if (part.events.size() <= emp) part.events.resize(emp + 1);
          part.events[emp].emplace_back(e);
        }
      });
      part.days->finish();
      for (auto& list : part.events) list.shrink_to_fit();
      part.events.resize(part.days->employees().size());
      std::lock_guard<std::mutex> hold(lock);
      ++read;
      all_read.notify_one();
    }
  };
  const uint32_t threads = std::max(1u, std::min(std::thread::hardware_concurrency(), streams));
  std::vector<std::thread> pool;
  for (uint32_t i = 0; i < threads; ++i) pool.emplace_back(work);
  {
    std::unique_lock<std::mutex> hold(lock);
    while (read < streams) {
      all_read.wait_for(hold, std::chrono::milliseconds(100));
      hold.unlock();
      tick();
      hold.lock();
    }
  }
  for (auto& t : pool) t.join();
  tick();
  for (uint32_t id = 0; id < streams; ++id) {
    source.pass_notices(id);
    days.absorb(std::move(*parts[id].days));
    for (auto& list : parts[id].events) events.push_back(std::move(list));
    parts[id] = {};
  }
}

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
        char cell[256];  // the longest row start is 171 bytes
        char* p = put_lit(cell, "<tr data-date=\"");
        put_date(p, row.date);
        p = put_lit(p, "\"><td>");
        put_date(p, row.date);
        p = put_lit(p, "</td><td>");
        put_clock(p, row.first);
        p = put_lit(p, "</td><td>");
        put_clock(p, row.last);
        p = put_lit(p, "</td><td class=\"n\">");
        put_right(p, row.events, 0);
        p = put_lit(p, "</td><td class=\"n\">");
        p += days.put_worked(p, row);
        p = put_lit(p, "</td><td class=\"remarks\">");
        b.append(cell, static_cast<std::size_t>(p - cell));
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
      std::string log_cell = "</td><td>";  // the same in every row
      put_html_text(log_cell, s.log);
      log_cell += "</td><td class=\"n\">";
      for (const StoredEvent& e : events[id]) {
        const int date = e.date();
        if (!in_range(range, date)) continue;
        char cell[96];
        char* p = put_lit(cell, "<tr><td>");
        put_date(p, date);
        p = put_lit(p, "</td><td>");
        put_clock(p, e.seconds());
        p = put_lit(p, "</td><td>");
        const attendance::Bay bay = e.bay();
        switch (bay.kind) {
          case attendance::BayKind::blank: break;
          case attendance::BayKind::rnd: p = put_lit(p, "R&amp;D"); break;
          case attendance::BayKind::off: p = put_lit(p, "OFF"); break;
          case attendance::BayKind::number: put_right(p, bay.number, 0); break;
        }
        p = put_lit(p, "</td><td class=\"n\">");
        put_right(p, static_cast<unsigned>(e.status()), 0);
        b.append(cell, static_cast<std::size_t>(p - cell));
        b.append(log_cell);
        put_uint(b, e.offset());
        b.append("</td></tr>\n");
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
  std::vector<std::vector<StoredEvent>> events;  // per employee, for the HTML events page
  if (const uint32_t streams = source.read_streams_apart(); streams > 0) {
    read_apart(kind, source, streams, range, days, events, tick);
  } else {
    source.allow_stream_order();  // pairing is per employee; rows are put in order at the end
    Event e;
    uint64_t n = 0;
    while (source.next(&e)) {
      if ((++n & 0xfff) == 0) tick();
      days.add(e);
      if (kind == Kind::events && in_range(range, e.when.date_key())) {
        const uint32_t id = days.employee_of(e);
        if (events.size() <= id) events.resize(id + 1);
        events[id].emplace_back(e);
      }
    }
    tick();
    days.finish();
  }
  events.resize(days.employees().size());
  if (format == Format::html) {
    html_page(kind, days, source, range, heading, events, out);
  } else {
    days_table(format, days, source, range, heading, out);
  }
  out.flush();
}

}  // namespace report
