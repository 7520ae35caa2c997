// Events as text or CSV: one row per event, in the merge's time order.
#include "report/cells.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "attendance/local_time.h"
#include "report/merge.h"
#include "report/totals.h"

namespace report {

namespace {

// The rows of events: each log's own cells made once (quoted for CSV,
// padded for text), each row whole in a line buffer, then appended.
class EventRows {
 public:
  EventRows(Format format, EventSource& source, bool stations, std::size_t name_w, std::size_t log_w,
            std::size_t station_w)
      : csv_(format == Format::csv),
        stations_(stations),
        source_(source),
        name_w_(name_w),
        log_w_(log_w),
        station_w_(station_w) {}

  // Makes the cells of every stream up to `streams`.  put() then only reads,
  // and may run on several threads at once for the streams made.
  void prepare(uint32_t streams) {
    if (cells_.size() < streams) make_cells(streams);  // a check is all that runs for most events
  }
  void make_cells(uint32_t streams) {
    while (cells_.size() < streams) {
      const Stream& s = source_.stream(static_cast<uint32_t>(cells_.size()));
      Cells c;
      if (csv_) {
        put_csv_field(c.station, s.station);
        c.station.push_back(',');
        c.name.push_back(',');
        put_csv_field(c.name, s.name);
        c.name.push_back(',');
        c.log.push_back(',');
        put_csv_field(c.log, s.log);
        c.log.push_back(',');
      } else {
        put_padded(c.station, s.station, station_w_ + 2, false);
        put_padded(c.name, s.name, name_w_ + 2, false);
        put_padded(c.log, s.log, log_w_ + 2, false);
      }
      // A station that knows its own zone gives its offsets by it.
      const StationSettings* settings = source_.station_settings(s.station);
      c.zone = settings != nullptr && settings->zone != nullptr ? settings->zone : &zone_;
      cells_.push_back(std::move(c));
    }
  }

  // Room for one row, and the date of the last row made there as text:
  // rows in time order mostly share their date.
  struct Scratch {
    std::vector<char> line;
    int date = -1;
    char date_text[10];
  };

  // The row of `e` (its stream prepared) at the end of `b`.
  void put(const Event& e, Scratch& scratch, std::string& b) const {
    const Cells& cells = cells_[e.stream];
    const std::size_t need = cells.station.size() + cells.name.size() + cells.log.size() + 96;  // 96: the rest
    std::vector<char>& line = scratch.line;
    if (line.size() < need) line.resize(need);
    char* const start = line.data();
    char* p = start;
    const int date = e.when.date_key();
    if (date != scratch.date) {
      scratch.date = date;
      char* d = scratch.date_text;
      put_date(d, date);
    }
    if (csv_) {
      if (stations_) p = put_cell(p, cells.station);
      p = put_stamp(p, scratch.date_text, e.when, ',');
      *p++ = ',';
      put_right(p, static_cast<unsigned>(e.staff), 0);
      p = put_cell(p, cells.name);
      switch (e.bay.kind) {
        case attendance::BayKind::blank: break;
        case attendance::BayKind::rnd:
        case attendance::BayKind::off: p = put_bay_name(p, e.bay); break;
        case attendance::BayKind::number: put_right(p, e.bay.number, 0); break;
      }
      *p++ = ',';
      put_right(p, static_cast<unsigned>(e.status), 0);
      p = put_cell(p, cells.log);
      put_right(p, e.offset, 0);
      *p++ = ',';
      p = report::put_utc_offset(p, *cells.zone, e.when);
      p = put_text(p, "\r\n", 2);
    } else {
      if (stations_) p = put_cell(p, cells.station);
      p = put_stamp(p, scratch.date_text, e.when, ' ');
      p = put_text(p, "  ", 2);
      put_right(p, static_cast<unsigned>(e.staff), 5);
      p = put_text(p, "  ", 2);
      p = put_cell(p, cells.name);
      switch (e.bay.kind) {
        case attendance::BayKind::blank: p = put_text(p, "     ", 5); break;
        case attendance::BayKind::rnd:
        case attendance::BayKind::off:
        case attendance::BayKind::number: {
          char* cell = p;
          std::memcpy(cell, "     ", 5);  // the padding, written over by the bay
          if (e.bay.kind == attendance::BayKind::number) put_right(p, e.bay.number, 0);
          else p = put_bay_name(p, e.bay);
          p = std::max(p, cell + 5);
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
  }

 private:
  struct Cells {
    std::string station, name, log;  // with their separators (CSV) or padding (text)
    attendance::LocalTimeZone* zone = nullptr;  // its station's, or the process's
  };
  static char* put_cell(char* p, const std::string& s) {
    std::memcpy(p, s.data(), s.size());
    return p + s.size();
  }
  // The date's text, `between`, then "HH:MM:SS" (text rows have two blanks between).
  static char* put_stamp(char* p, const char (&date)[10], const attendance::LocalDateTime& t, char between) {
    std::memcpy(p, date, 10);
    p += 10;
    *p++ = between;
    if (between == ' ') *p++ = ' ';
    put_two(p, t.hour);
    *p++ = ':';
    put_two(p, t.minute);
    *p++ = ':';
    put_two(p, t.second);
    return p;
  }
  const bool csv_, stations_;
  EventSource& source_;
  const std::size_t name_w_, log_w_, station_w_;
  std::vector<Cells> cells_;
  mutable attendance::LocalTimeZone zone_;  // shared by the threads writing rows; safe for that
};

// Room for a stretch's rows, so that its text is not copied as it grows.
constexpr std::size_t kStretchBytes = 1 << 20;

}  // namespace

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
    b.append(stations ? "station,date,time,staff_no,name,bay,status,log,offset,utc_offset\r\n"
                      : "date,time,staff_no,name,bay,status,log,offset,utc_offset\r\n");
  } else {
    b.append("Attendance events: " + heading.origin + ", " + heading.period + "; made " + heading.made + "\n\n");
    if (stations) put_padded(b, "station", station_w + 2, false);
    b.append("date        time      staff  ");
    put_padded(b, "name", name_w + 2, false);
    b.append("bay  status  ");
    put_padded(b, "log", log_w + 2, false);
    b.append("offset\n");
  }
  // Stretches of the merge, each written on a thread of its own and handed
  // over in order.  A source that merges itself learns of its streams as
  // it goes, and its stretches are written here, so their cells are made
  // as they are met.
  EventRows rows(format, source, stations, name_w, log_w, station_w);
  rows.prepare(source.stream_count());
  read_in_time_order(
      source, true,
      [&rows, &range](const Event* events, std::size_t count, std::string& piece) {
        thread_local EventRows::Scratch scratch;  // each thread's own, kept from block to block
        if (piece.empty()) piece.reserve(kStretchBytes);
        for (const Event* e = events; e != events + count; ++e) {
          if (!in_range(range, e->when.date_key())) continue;
          rows.prepare(e->stream + 1);
          rows.put(*e, scratch, piece);
        }
      },
      [&](std::string& piece) {
        out.write_through(piece);
        tick();
        return true;
      });
}

}  // namespace report
