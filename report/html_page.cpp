// The HTML page: one section per employee, its days with timelines.
#include "report/cells.h"

#include <algorithm>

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

}  // namespace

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

}  // namespace report
