// Events as text or CSV: one row per event, in the merge's time order.
#include "report/cells.h"

#include <algorithm>

namespace report {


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

}  // namespace report
