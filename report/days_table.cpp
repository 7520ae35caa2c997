// Days as text or CSV: the rows of every employee, by date then staff.
#include "report/cells.h"

#include <algorithm>
#include <functional>
#include <numeric>

#include "report/merge.h"
#include "report/pool.h"

namespace report {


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

namespace {

constexpr std::size_t kRowsPerPiece = 16384;

// Dates that cut the employees' rows into stretches of about `rows` rows
// each, in order, from a sample of every 64th row of each employee.
std::vector<int> date_cuts(const std::vector<Employee>& emps, std::size_t rows) {
  constexpr std::size_t kEvery = 64;
  std::vector<int> sample;
  for (const auto& emp : emps)
    for (std::size_t i = 0; i < emp.rows.size(); i += kEvery) sample.push_back(emp.rows[i].date);
  std::sort(sample.begin(), sample.end());
  std::vector<int> cuts;
  const std::size_t step = std::max<std::size_t>(1, rows / kEvery);
  for (std::size_t i = step; i < sample.size(); i += step)
    if (cuts.empty() || sample[i] > cuts.back()) cuts.push_back(sample[i]);
  return cuts;
}

}  // namespace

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
  std::string& head = out.buffer();
  if (format == Format::csv) {
    head.append(stations ? "station,date,staff_no,name,first,last,events,worked,remarks\r\n"
                      : "date,staff_no,name,first,last,events,worked,remarks\r\n");
  } else {
    head.append("Attendance by day: " + heading.origin + ", " + heading.period + "; made " + heading.made + "\n");
    if (!heading.note.empty()) head.append(heading.note + "\n");
    head.append("\n");
    if (stations) put_padded(head, "station", station_w + 2, false);
    head.append("date        staff  ");
    put_padded(head, "name", name_w + 2, false);
    head.append("first     last      events  worked  remarks\n");
  }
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
  // The rows from date `from` (included) to `to` (excluded; 0: no end) in
  // `b`: a merge of the employees' rows (each by date) by date, then staff,
  // on keys of date and rank.
  auto put_rows = [&](int from, int to, std::string& b) {
    MergeHeap heap;
    heap.reserve(order.size());
    std::vector<std::size_t> next_row(order.size(), 0);
    auto key_of = [](int date, uint32_t rank) { return static_cast<uint64_t>(date) << 32 | rank; };
    // The rank's next row shown, if any: its key.
    auto next_shown = [&](uint32_t rank, uint64_t* key) {
      const auto& rows = emps[order[rank]].rows;
      std::size_t& row = next_row[rank];
      while (row < rows.size() && !in_range(range, rows[row].date)) ++row;
      if (row == rows.size() || (to != 0 && rows[row].date >= to)) return false;
      *key = key_of(rows[row].date, rank);
      return true;
    };
    for (uint32_t rank = 0; rank < order.size(); ++rank) {
      const auto& rows = emps[order[rank]].rows;
      next_row[rank] = static_cast<std::size_t>(
          std::lower_bound(rows.begin(), rows.end(), from, [](const DayRow& r, int d) { return r.date < d; }) -
          rows.begin());
      uint64_t key;
      if (next_shown(rank, &key)) heap.push(key);
    }
    char cell[96];
    uint64_t key;
    while (!heap.empty()) {
      const auto rank = static_cast<uint32_t>(heap.top() & 0xffffffff);
      heap.pop();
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
      // A day whose every record was voided has no first or last.
      if (row.events > 0) put_clock(p, row.first); else if (!csv) p = put_text(p, "        ", 8);
      p = csv ? put_text(p, ",", 1) : put_text(p, "  ", 2);
      if (row.events > 0) put_clock(p, row.last); else if (!csv) p = put_text(p, "        ", 8);
      if (csv) {
        *p++ = ',';
        put_right(p, row.events, 0);
        *p++ = ',';
        p = put_text(p, worked, worked_n);
        *p++ = ',';
        b.append(cell, static_cast<std::size_t>(p - cell));
        put_csv_field(b, remarks);
        b.append("\r\n");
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
      if (next_shown(rank, &key)) heap.push(key);
    }
  };
  // Stretches of dates with about the same number of rows each, made on
  // every core and written in date order.
  const std::vector<int> cuts = date_cuts(emps, kRowsPerPiece);
  OrderedPool pool(OrderedPool::threads_for(cuts.size() + 1), OrderedPool::kWindow,
                   [&out](std::string& piece) { out.write_through(piece); });
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const int from = i == 0 ? 0 : cuts[i - 1], to = i == cuts.size() ? 0 : cuts[i];
    pool.ask([&put_rows, from, to](std::string& piece) { put_rows(from, to, piece); });
  }
  pool.finish();
}

}  // namespace report
