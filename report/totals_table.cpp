// The totals as text, CSV, HTML and XLSX sheets.
#include "report/totals_table.h"

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "report/cells.h"
#include "report/station_pairing.h"

namespace report {

namespace {

// A week block cut by the range may begin in mid-week, but any of its days names the same ISO
// week, so block.from will do.
std::string block_title(const Block& block, Period period) {
  std::string title = date_text(block.from) + " to " + date_text(block.to);
  if (period == Period::week) title += " (week " + iso_week_text(block.from) + ")";
  return title;
}

// One line of the summary in one block: the sum of its employees' totals,
// and who they are.  An employee at several stations under one payroll
// number shows each station and staff number, separated by blanks.
struct Line {
  // total.any stays false when none of the line's people has a day in the block; the writers then
  // leave the line out.
  Total total;
  std::string payroll_no, station, staff, name;
  bool one_staff = true;  // a single staff number (a number cell)
  int staff_no = 0;
};

// Appends `item` unless the list holds it already. Comparing whole items matters for staff
// numbers: "12" is added to "120" and gives "120 12", where a plain search for "12" would have
// found it inside "120".
void add_distinct(std::string& list, const std::string& item, const char* separator) {
  if (list.empty()) {
    list = item;
    return;
  }
  // The items so far, each compared whole.
  std::size_t at = 0;
  const std::string_view sep = separator;
  // After the last item `at` lands past the end of the list, as a separator's length is added to
  // list.size(), and the loop ends.
  while (at <= list.size()) {
    auto end = list.find(sep, at);
    if (end == std::string::npos) end = list.size();
    if (std::string_view(list).substr(at, end - at) == item) return;
    at = end + sep.size();
  }
  list.append(separator).append(item);
}

// Adds up the people of one summary line, given as indexes into model.people, over one block. The
// result is worked out afresh on each call, so the writers may call it once to measure and again
// to write.
Line line_of(const TotalsModel& model, const std::vector<uint32_t>& people, const Block& block) {
  Line line;
  for (const uint32_t p : people) {
    const TotalsPerson& person = model.people[p];
    const Total t = total_of(person.days, block);
    // Someone without a day in this block adds neither station, staff number nor name, so the same
    // line may name fewer stations in one block than in another.
    if (!t.any) continue;
    const std::string staff = uint_text(static_cast<uint64_t>(person.employee->staff));
    // total.any also tells whether this is the first person counted, so it must be tested before
    // it is set below. The staff number of that first person is what the later ones are compared
    // with.
    if (!line.total.any) {
      line.payroll_no = person.payroll_no;
      line.staff_no = person.employee->staff;
    } else if (person.employee->staff != line.staff_no) {
      line.one_staff = false;
    }
    line.total.any = true;
    line.total.days += t.days;
    line.total.worked += t.worked;
    line.total.overtime += t.overtime;
    line.total.exceptions += t.exceptions;
    add_distinct(line.station, person.station, " ");
    add_distinct(line.staff, staff, " ");
    add_distinct(line.name, person.stream->name, " / ");
  }
  return line;
}

// Writes nine fields, with two dates before them when `block` is given. The caller must pass a
// block exactly when its header has the two date columns, or the fields shift.
void put_csv_line(std::string& b, const Line& line, const Block* block) {
  if (block != nullptr) b.append(date_text(block->from)).append(",").append(date_text(block->to)).append(",");
  put_csv_field(b, line.payroll_no);
  b.append(",");
  put_csv_field(b, line.station);
  b.append(",");
  put_csv_field(b, line.staff);
  b.append(",");
  put_csv_field(b, line.name);
  b.append(",").append(uint_text(line.total.days)).append(",").append(hours_text(line.total.worked));
  b.append(",").append(clock_hours_text(line.total.worked)).append(",").append(hours_text(line.total.overtime));
  b.append(",").append(uint_text(line.total.exceptions)).append("\r\n");
}

constexpr const char* kHtmlStyle = R"(body{font-family:"DejaVu Sans",Arial,sans-serif;font-size:13px;margin:16px;color:#111}
h1{font-size:20px;margin:0 0 4px}h2{font-size:15px;margin:18px 0 4px}p.meta{margin:0 0 4px;color:#333}
table{border-collapse:collapse;margin-bottom:8px}th,td{border:1px solid #bbb;padding:2px 6px;text-align:left}
th{background:#eee}td.n{text-align:right}
)";

}  // namespace

// Puts the rules in words for the report's heading. Thresholds of 480 and 2400 minutes give
// "Overtime past 8:00 a day and past 40:00 a week (Monday to Sunday)."; with only one of them set,
// the joining " and past " is left out.
std::string totals_rules_text(const TotalsRules& r) {
  std::string text;
  if (r.overtime_day_minutes > 0 || r.overtime_week_minutes > 0) {
    text = "Overtime past ";
    if (r.overtime_day_minutes > 0) text += clock_hours_text(r.overtime_day_minutes) + " a day";
    if (r.overtime_day_minutes > 0 && r.overtime_week_minutes > 0) text += " and past ";
    if (r.overtime_week_minutes > 0) text += clock_hours_text(r.overtime_week_minutes) + " a week (Monday to Sunday)";
    text += ".";
  } else {
    text = "No overtime thresholds set.";
  }
  // breaks() needs both values above 0, the same test by which day_totals() takes the break, so
  // the text tells of a break only when one can be deducted.
  if (r.breaks()) {
    text += " A day longer than " + clock_hours_text(r.break_after_minutes) + " loses a break of " +
            std::to_string(r.break_minutes) + " minutes, down to no less than " +
            clock_hours_text(r.break_after_minutes) + ".";
  } else {
    text += " No break deduction set.";
  }
  return text;
}

// Totals of all employees of one builder under the single set of rules in `options`. The people
// point into `days` and at the source's streams, so both must outlive the model, and the employees
// must not be added to or moved meanwhile. Payroll numbers and rules_text stay empty here;
// totals_table() then takes the text from options.rules.
TotalsModel make_totals(DaysBuilder& days, EventSource& source, const Selection& range, const TotalsOptions& options) {
  TotalsModel model;
  model.blocks = blocks_of(range.from, range.to, options.period, options.month_start_day);
  auto& emps = days.employees();
  for (const uint32_t id : employee_order(days, source)) {
    const Employee& emp = emps[id];
    if (!range.wants_staff(emp.staff)) continue;
    TotalsPerson person;
    person.employee = &emp;
    person.stream = &source.stream(emp.stream);
    person.builder = &days;
    // A stream that names no station is shown under the one the options give.
    person.station = person.stream->station.empty() ? options.station : person.stream->station;
    person.days = day_totals(emp.rows, options.rules, range.from, range.to);
    // An employee without a row in the range is left out of the model altogether, not listed with
    // zeros.
    if (!person.days.empty()) model.people.push_back(std::move(person));
  }
  return model;
}

namespace {

// What one source of stations gives the totals: a builder a station, the
// people of their rows, the stations left out.
struct StationPart {
  // A station whose days are counted, with the settings they were counted by;
  // make_station_totals() compares these to choose the rules text.
  struct Counted {
    std::string station;
    const StationSettings* settings;
  };
  // Held by pointer, so that handing the builders on to the model leaves each at its address: the
  // people beside them point into these.
  std::vector<std::unique_ptr<DaysBuilder>> builders;
  std::vector<Counted> counted;  // beside builders
  std::vector<TotalsPerson> people;
  std::vector<TotalsNote> notes;
};

// Pairs and counts the stations of one source. It writes only to `*part`, which is what lets
// make_station_totals() run it for several sources at once, each with a part of its own.
void read_station_part(EventSource& source, const Selection& range, attendance::LocalTimeZone& zone,
                       const std::function<void()>& tick, StationPart* part) {
  // Weekly overtime counts from the Monday of the first week.
  Selection from_monday = range;
  // Only the reading starts early. day_totals() still gets range.from, so for a range from
  // Wednesday 20240306 the Monday and Tuesday before it fill the weekly count but do not appear as
  // days.
  from_monday.from = monday_of(range.from);
  std::vector<PairedStation> stations = pair_by_station(source, from_monday, {}, zone, tick);
  std::sort(stations.begin(), stations.end(),
            [](const PairedStation& x, const PairedStation& y) { return x.station < y.station; });
  for (PairedStation& s : stations) {
    // Without known statuses there is no worked time to add up, so the station gives a note and no
    // people. Its builder goes with `stations` at the end.
    if (s.settings == nullptr || !s.settings->pairing.configured()) {
      part->notes.push_back({"left out", s.station,
                             "the station has not said which statuses are in and out (status_in and status_out)"});
      continue;
    }
    // This reference, and the employee pointers taken from it, still hold after s.days is moved
    // below, as only the owning pointer changes hands.
    DaysBuilder& days = *s.days;
    for (const Employee& emp : days.employees()) {
      if (!range.wants_staff(emp.staff)) continue;
      TotalsPerson person;
      person.employee = &emp;
      // emp.stream is the station's own number here, as these builders are not joined; `streams`
      // turns it into the source's id.
      person.stream = &source.stream(s.streams[emp.stream]);
      person.builder = &days;
      person.station = s.station;
      person.payroll_no = source.payroll_no(person.station, emp.staff);
      // Each station's days are counted by its own rules, not by those in the options.
      person.days = day_totals(emp.rows, s.settings->totals, range.from, range.to);
      if (!person.days.empty()) part->people.push_back(std::move(person));
    }
    // Noted even when the staff filter left nobody, so the station's rules still take part in the
    // comparison for the rules text.
    part->counted.push_back({s.station, s.settings});
    part->builders.push_back(std::move(s.days));
  }
}

// Whether two sets of rules count alike. Break values matter only where a break is deducted: 360
// and 0 equal 0 and 30, since breaks() is false for both.
bool same_rules(const TotalsRules& a, const TotalsRules& b) {
  return a.overtime_day_minutes == b.overtime_day_minutes && a.overtime_week_minutes == b.overtime_week_minutes &&
         a.breaks() == b.breaks() &&
         (!a.breaks() || (a.break_after_minutes == b.break_after_minutes && a.break_minutes == b.break_minutes));
}

}  // namespace

TotalsModel make_station_totals(EventSource& source, const Selection& range, const TotalsOptions& options,
                                const std::function<void()>& tick) {
  return make_station_totals(std::vector<EventSource*>{&source}, range, options, tick);
}

// Counts the stations of all sources into one model. Several sources are read at the same time,
// each on its own thread, and merged only when all are done. The people keep pointers to the
// sources' streams, so the sources must outlive the model.
TotalsModel make_station_totals(const std::vector<EventSource*>& sources, const Selection& range,
                                const TotalsOptions& options, const std::function<void()>& tick) {
  TotalsModel model;
  model.blocks = blocks_of(range.from, range.to, options.period, options.month_start_day);
  // Kept in the model because the builders are given its address; behind a pointer, it stays put
  // when the model is returned or moved.
  model.zone = std::make_unique<attendance::LocalTimeZone>();
  // Sized once before any thread starts: each thread holds the address of its element, which
  // growing the vector would change.
  std::vector<StationPart> parts(sources.size());
  if (sources.size() == 1) {
    read_station_part(*sources[0], range, *model.zone, tick, &parts[0]);
  } else {
    std::vector<std::thread> threads;
    // `i` is captured by value, as the loop changes it while the threads run; the rest may be
    // captured by reference because they are joined before it goes. No tick is passed, so it is
    // not called from these threads.
    for (std::size_t i = 0; i < sources.size(); ++i)
      threads.emplace_back([&, i] { read_station_part(*sources[i], range, *model.zone, nullptr, &parts[i]); });
    for (auto& t : threads) t.join();
  }
  const TotalsRules* first = nullptr;
  bool all_same = true;
  // Merged in the order of the sources, whichever thread ended first.
  for (StationPart& part : parts) {
    for (const auto& c : part.counted) {
      // The first counted station sets the measure; the others are compared with it alone, which
      // is enough to know that all are alike.
      if (first == nullptr) first = &c.settings->totals;
      all_same = all_same && same_rules(c.settings->totals, *first);
    }
    for (auto& b : part.builders) model.builders.push_back(std::move(b));
    for (auto& p : part.people) model.people.push_back(std::move(p));
    for (auto& n : part.notes) model.notes.push_back(std::move(n));
  }
  // By staff number first, so one number's entries at several stations stand together, then by
  // station and the stream's log. Only the TotalsPerson entries move, not what they point to.
  std::sort(model.people.begin(), model.people.end(), [](const TotalsPerson& x, const TotalsPerson& y) {
    if (x.employee->staff != y.employee->staff) return x.employee->staff < y.employee->staff;
    if (x.station != y.station) return x.station < y.station;
    return x.stream->log < y.stream->log;
  });
  std::sort(model.notes.begin(), model.notes.end(),
            [](const TotalsNote& x, const TotalsNote& y) { return x.station < y.station; });
  // With no station counted the text stays empty, and totals_table() falls back on the options'
  // rules.
  if (first != nullptr)
    model.rules_text = all_same ? totals_rules_text(*first) : "Each station's own overtime and break settings.";
  return model;
}

// Adds a note for each state that needs one and returns which kinds occurred. The notes go after
// those already in the model, in the order of `states`.
ApprovalMarks mark_approvals(const std::vector<ApprovalState>& states, int from, int to, TotalsModel* model) {
  std::set<std::string> counted;
  for (const TotalsPerson& person : model->people) counted.insert(person.station);
  ApprovalMarks marks;
  for (const ApprovalState& s : states) {
    // A station without people in the model has no figures here that an approval could concern.
    if (counted.count(s.station) == 0) continue;
    if (!s.approved) {
      marks.not_approved = true;
      // `changed` is looked at only for an approved station, so a station gets one of the two
      // notes, not both.
      model->notes.push_back({"not approved", s.station,
                              "no standing approval covers every day from " + date_text(from) + " to " +
                                  date_text(to)});
    } else if (s.changed) {
      marks.changed = true;
      model->notes.push_back({"changed since approval", s.station,
                              "a record of the approved days arrived after " + s.approvals});
    }
  }
  return marks;
}

// Totals with the approval notes added. approval_states() is asked only about stations that have
// people in the model; when it returns false, the model stays as counted, without a word on
// approvals.
TotalsModel read_station_totals(const std::vector<EventSource*>& sources, const Selection& range,
                                const TotalsOptions& options, const std::function<void()>& tick) {
  TotalsModel model = make_station_totals(sources, range, options, tick);
  std::set<std::string> counted;
  for (const TotalsPerson& person : model.people) counted.insert(person.station);
  std::vector<ApprovalState> states;
  // The first source asks for every station's: the approvals are one table.
  if (!counted.empty() &&
      sources.front()->approval_states({counted.begin(), counted.end()}, range.from, range.to, &states))
    mark_approvals(states, range.from, range.to, &model);
  return model;
}

// Chooses between the two ways to count. By station, `rules` and options.rules are not used, as
// each station brings its own; otherwise all events go through one builder under `rules`.
TotalsModel read_totals(EventSource& source, const Selection& range, const PairingRules& rules,
                        const TotalsOptions& options, const std::function<void()>& tick) {
  if (options.by_station) return read_station_totals({&source}, range, options, tick);
  auto days = std::make_unique<DaysBuilder>(rules, false);
  // The builder must be filled before make_totals(), which reads its finished rows.
  read_days(source, *days, tick);
  TotalsModel model = make_totals(*days, source, range, options);
  // The people point into this builder, so the model takes it over; moving the pointer leaves the
  // builder itself where it is.
  model.builders.push_back(std::move(days));
  return model;
}

// Groups the people into summary lines as indexes into model.people. Those sharing a payroll
// number share a line, placed where the first of them stands; those without one get a line each.
// Numbers "", "77", "", "77" give {0}, {1, 3}, {2}.
std::vector<std::vector<uint32_t>> summary_lines(const TotalsModel& model) {
  std::vector<std::vector<uint32_t>> lines;
  std::map<std::string, std::size_t> by_payroll_no;
  for (uint32_t p = 0; p < model.people.size(); ++p) {
    const std::string& number = model.people[p].payroll_no;
    if (number.empty()) {
      lines.push_back({p});
      continue;
    }
    // lines.size() is read before the new line is added, so it is the index that line will have.
    auto [it, fresh] = by_payroll_no.emplace(number, lines.size());
    if (fresh) lines.emplace_back();
    lines[it->second].push_back(p);
  }
  // Within a line, by station.
  for (auto& line : lines)
    std::stable_sort(line.begin(), line.end(),
                     [&](uint32_t a, uint32_t b) { return model.people[a].station < model.people[b].station; });
  return lines;
}

// Writes the summary in one of three forms; what is neither CSV nor HTML is written as plain text.
// Rows go straight into the sink's buffer, and maybe_flush() is called between whole rows, never
// within one.
void totals_table(Format format, const TotalsModel& model, const TotalsOptions& options, const Heading& heading,
                  Sink& out) {
  const bool blocks = options.period != Period::whole;
  const std::vector<std::vector<uint32_t>> lines = summary_lines(model);
  // HTML and text show the payroll column only if someone has a number; CSV has it regardless, so
  // its columns do not depend on the data.
  bool payroll_numbers = false;
  for (const TotalsPerson& person : model.people) payroll_numbers = payroll_numbers || !person.payroll_no.empty();
  std::string& b = out.buffer();
  if (format == Format::csv) {
    if (blocks) b.append(kBlockColumns).append(",");
    b.append(kTotalsColumns).append("\r\n");
    for (const Block& block : model.blocks) {
      for (const auto& people : lines) {
        const Line line = line_of(model, people, block);
        // With several blocks, an employee is listed only in those where the line has a day.
        if (!line.total.any) continue;
        put_csv_line(b, line, blocks ? &block : nullptr);
        out.maybe_flush();
      }
    }
    // Notes become rows with as many fields as the others: label, station, an empty staff number
    // and the text in the name's place, then five commas for the five empty figures, after two
    // empty dates if there are blocks.
    for (const TotalsNote& note : model.notes) {
      if (blocks) b.append(",,");
      put_csv_field(b, note.label);
      b.append(",");
      put_csv_field(b, note.station);
      b.append(",,");
      put_csv_field(b, note.text);
      b.append(",,,,,\r\n");
    }
    return;
  }
  const std::string title = "Totals by employee";
  // make_station_totals() writes its own text when a station was counted; otherwise the options'
  // rules are the ones to name.
  const std::string rules = model.rules_text.empty() ? totals_rules_text(options.rules) : model.rules_text;
  if (format == Format::html) {
    put_html_head(b, title, heading, kHtmlStyle);
    b.append("</p>\n<p class=\"meta\">");
    put_html_text(b, rules);
    b.append("</p>\n");
    for (const TotalsNote& note : model.notes) {
      b.append("<p class=\"meta\">");
      put_html_text(b, note.station + ": " + note.label + ": " + note.text);
      b.append("</p>\n");
    }
    for (const Block& block : model.blocks) {
      b.append("<h2>");
      put_html_text(b, block_title(block, options.period));
      b.append("</h2>\n<table>\n<thead><tr>");
      if (payroll_numbers) b.append("<th>Payroll number</th>");
      b.append("<th>Station</th><th>Staff</th><th>Name</th><th>Days</th><th>Hours</th>"
               "<th>Worked</th><th>Overtime</th><th>Open exceptions</th></tr></thead>\n<tbody>\n");
      for (const auto& people : lines) {
        const Line line = line_of(model, people, block);
        if (!line.total.any) continue;
        b.append("<tr>");
        if (payroll_numbers) {
          b.append("<td>");
          put_html_text(b, line.payroll_no);
          b.append("</td>");
        }
        b.append("<td>");
        put_html_text(b, line.station);
        b.append("</td><td class=\"n\">");
        put_html_text(b, line.staff);
        b.append("</td><td>");
        put_html_text(b, line.name);
        // Each pass closes the cell before it, beginning with the name's; the end of the row
        // closes the last one.
        for (const std::string& cell : {uint_text(line.total.days), hours_text(line.total.worked),
                                        clock_hours_text(line.total.worked), hours_text(line.total.overtime),
                                        uint_text(line.total.exceptions)})
          b.append("</td><td class=\"n\">").append(cell);
        b.append("</td></tr>\n");
        out.maybe_flush();
      }
      b.append("</tbody>\n</table>\n");
    }
    b.append("</body>\n</html>\n");
    return;
  }
  b.append(title + ": " + heading.origin + ", " + heading.period + "; made " + heading.made + "\n");
  b.append(rules + "\n");
  for (const TotalsNote& note : model.notes) b.append(note.station + ": " + note.label + ": " + note.text + "\n");
  // The starting widths are those of the headings "name" and "payroll". Lines of all blocks are
  // measured before any is written, so that the columns stand alike in every block.
  std::size_t name_w = 4, payroll_w = 7;
  for (const Block& block : model.blocks)
    for (const auto& people : lines) {
      const Line line = line_of(model, people, block);
      name_w = std::max(name_w, text_width(line.name));
      payroll_w = std::max(payroll_w, text_width(line.payroll_no));
    }
  const bool stations = options.by_station;
  std::size_t station_w = 7, staff_w = 5;
  // The station column is printed only in this case; there the staff cell may hold several numbers
  // and needs measuring too.
  if (stations)
    for (const Block& block : model.blocks)
      for (const auto& people : lines) {
        const Line line = line_of(model, people, block);
        station_w = std::max(station_w, text_width(line.station));
        staff_w = std::max(staff_w, text_width(line.staff));
      }
  for (const Block& block : model.blocks) {
    b.append("\n");
    if (blocks) b.append(block_title(block, options.period) + "\n");
    if (payroll_numbers) put_padded(b, "payroll", payroll_w + 2, false);
    if (stations) put_padded(b, "station", station_w + 2, false);
    put_padded(b, "staff", staff_w, false);
    b.append("  ");
    put_padded(b, "name", name_w + 2, false);
    // The headings take up 4, 8, 8, 10 and 12 characters, blanks before them included, which are
    // the widths of the figures below. Change the two together.
    b.append("days   hours  worked  overtime  exceptions\n");
    for (const auto& people : lines) {
      const Line line = line_of(model, people, block);
      if (!line.total.any) continue;
      if (payroll_numbers) put_padded(b, line.payroll_no, payroll_w + 2, false);
      if (stations) put_padded(b, line.station, station_w + 2, false);
      put_padded(b, line.staff, staff_w, true);
      b.append("  ");
      put_padded(b, line.name, name_w + 2, false);
      put_padded(b, uint_text(line.total.days), 4, true);
      put_padded(b, hours_text(line.total.worked), 8, true);
      put_padded(b, clock_hours_text(line.total.worked), 8, true);
      put_padded(b, hours_text(line.total.overtime), 10, true);
      put_padded(b, uint_text(line.total.exceptions), 12, true);
      b.append("\n");
      out.maybe_flush();
    }
  }
}

// Fills two sheets, "Summary" with the lines of the table and "Days" with one row per person and
// day. It returns false as soon as next_row() does, leaving the book with the rows written so far.
bool totals_sheets(const TotalsModel& model, const TotalsOptions& options, XlsxBook& book) {
  const bool blocks = options.period != Period::whole;
  std::vector<std::string> header;
  if (blocks) header = {"from", "to"};
  // The column names are cut out of the list the CSV header uses, so both forms have the same
  // ones. After the last comma substr() takes all that is left, and the loop ends there.
  for (std::string_view rest = kTotalsColumns;;) {
    const auto comma = rest.find(',');
    header.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  const std::vector<std::vector<uint32_t>> lines = summary_lines(model);
  // A missing payroll number becomes a blank cell rather than a text cell with nothing in it.
  auto text_or_blank = [&](const std::string& text) {
    if (text.empty()) book.blank();
    else book.text(text);
  };
  book.add_sheet("Summary", header);
  for (const Block& block : model.blocks) {
    for (const auto& people : lines) {
      const Line line = line_of(model, people, block);
      if (!line.total.any) continue;
      if (!book.next_row()) return false;
      if (blocks) {
        put_xlsx_date(book, block.from);
        put_xlsx_date(book, block.to);
      }
      text_or_blank(line.payroll_no);
      book.text(line.station);
      // A single staff number can be sorted and matched as a number; several, such as "12 120",
      // can only be text.
      if (line.one_staff) book.number(line.staff_no, XlsxStyle::integer);
      else book.text(line.staff);
      book.text(line.name);
      book.number(line.total.days, XlsxStyle::integer);
      put_xlsx_hours(book, line.total.worked);
      put_xlsx_clock_hours(book, line.total.worked);
      put_xlsx_hours(book, line.total.overtime);
      book.number(static_cast<double>(line.total.exceptions), XlsxStyle::integer);
    }
  }
  // A note fills four cells and leaves five blank, the nine columns of the summary, with two more
  // blanks for the dates when there are blocks.
  for (const TotalsNote& note : model.notes) {
    if (!book.next_row()) return false;
    if (blocks) {
      book.blank();
      book.blank();
    }
    book.text(note.label);
    book.text(note.station);
    book.blank();
    book.text(note.text);
    for (int i = 0; i < 5; ++i) book.blank();
  }
  book.add_sheet("Days", {"date", "payroll_no", "station", "staff_no", "name", "present", "worked_hours", "worked",
                          "break_minutes", "overtime_hours", "open_exceptions", "remarks"});
  // By date, then as the summary lists the employees.
  std::vector<std::pair<int, std::pair<uint32_t, uint32_t>>> order;  // date, (person, day)
  for (uint32_t p = 0; p < model.people.size(); ++p)
    for (uint32_t d = 0; d < model.people[p].days.size(); ++d) order.push_back({model.people[p].days[d].date, {p, d}});
  std::sort(order.begin(), order.end());
  for (const auto& [date, at] : order) {
    const TotalsPerson& person = model.people[at.first];
    const DayTotal& day = person.days[at.second];
    if (!book.next_row()) return false;
    put_xlsx_date(book, date);
    text_or_blank(person.payroll_no);
    book.text(person.station);
    book.number(person.employee->staff, XlsxStyle::integer);
    book.text(person.stream->name);
    book.number(day.present ? 1 : 0, XlsxStyle::integer);
    put_xlsx_hours(book, day.worked);
    put_xlsx_clock_hours(book, day.worked);
    book.number(day.break_taken, XlsxStyle::integer);
    put_xlsx_hours(book, day.overtime);
    book.number(day.exceptions, XlsxStyle::integer);
    // The row belongs to the builder that made it, and with several stations there are several
    // builders, so each person carries the right one.
    book.text(person.builder->remark_text(*day.row));
  }
  return true;
}

}  // namespace report
