// The totals as text, CSV, HTML and XLSX sheets.
#include "report/totals_table.h"

#include <algorithm>

#include "report/cells.h"

namespace report {

namespace {

std::string block_title(const Block& block, Period period) {
  std::string title = date_text(block.from) + " to " + date_text(block.to);
  if (period == Period::week) title += " (week " + iso_week_text(block.from) + ")";
  return title;
}

// The cells of one summary row after payroll_no and station, as text.
struct SummaryCells {
  std::string staff, days, worked_hours, worked, overtime_hours, exceptions;
};

SummaryCells summary_cells(const TotalsPerson& person, const Total& total) {
  return {uint_text(static_cast<uint64_t>(person.employee->staff)), uint_text(total.days),
          hours_text(total.worked), clock_hours_text(total.worked), hours_text(total.overtime),
          uint_text(total.exceptions)};
}

constexpr const char* kHtmlStyle = R"(body{font-family:"DejaVu Sans",Arial,sans-serif;font-size:13px;margin:16px;color:#111}
h1{font-size:20px;margin:0 0 4px}h2{font-size:15px;margin:18px 0 4px}p.meta{margin:0 0 4px;color:#333}
table{border-collapse:collapse;margin-bottom:8px}th,td{border:1px solid #bbb;padding:2px 6px;text-align:left}
th{background:#eee}td.n{text-align:right}
)";

}  // namespace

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
  if (r.breaks()) {
    text += " A day longer than " + clock_hours_text(r.break_after_minutes) + " loses a break of " +
            std::to_string(r.break_minutes) + " minutes, down to no less than " +
            clock_hours_text(r.break_after_minutes) + ".";
  } else {
    text += " No break deduction set.";
  }
  return text;
}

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
    person.station = person.stream->station.empty() ? options.station : person.stream->station;
    person.days = day_totals(emp.rows, options.rules, range.from, range.to);
    if (!person.days.empty()) model.people.push_back(std::move(person));
  }
  return model;
}

void totals_table(Format format, const TotalsModel& model, const TotalsOptions& options, const Heading& heading,
                  Sink& out) {
  const bool blocks = options.period != Period::whole;
  std::string& b = out.buffer();
  if (format == Format::csv) {
    if (blocks) b.append(kBlockColumns).append(",");
    b.append(kTotalsColumns).append("\r\n");
    for (const Block& block : model.blocks) {
      for (const TotalsPerson& person : model.people) {
        const Total total = total_of(person.days, block);
        if (!total.any) continue;
        const SummaryCells c = summary_cells(person, total);
        if (blocks) b.append(date_text(block.from)).append(",").append(date_text(block.to)).append(",");
        b.append(",");  // no payroll number for a station directory's own logs
        put_csv_field(b, person.station);
        b.append(",").append(c.staff).append(",");
        put_csv_field(b, person.stream->name);
        b.append(",").append(c.days).append(",").append(c.worked_hours).append(",").append(c.worked);
        b.append(",").append(c.overtime_hours).append(",").append(c.exceptions).append("\r\n");
        out.maybe_flush();
      }
    }
    return;
  }
  const std::string title = "Totals by employee";
  const std::string rules = totals_rules_text(options.rules);
  if (format == Format::html) {
    put_html_head(b, title, heading, kHtmlStyle);
    b.append("</p>\n<p class=\"meta\">");
    put_html_text(b, rules);
    b.append("</p>\n");
    for (const Block& block : model.blocks) {
      b.append("<h2>");
      put_html_text(b, block_title(block, options.period));
      b.append("</h2>\n<table>\n<thead><tr><th>Station</th><th>Staff</th><th>Name</th><th>Days</th><th>Hours</th>"
               "<th>Worked</th><th>Overtime</th><th>Open exceptions</th></tr></thead>\n<tbody>\n");
      for (const TotalsPerson& person : model.people) {
        const Total total = total_of(person.days, block);
        if (!total.any) continue;
        const SummaryCells c = summary_cells(person, total);
        b.append("<tr><td>");
        put_html_text(b, person.station);
        b.append("</td><td class=\"n\">").append(c.staff).append("</td><td>");
        put_html_text(b, person.stream->name);
        for (const std::string* cell : {&c.days, &c.worked_hours, &c.worked, &c.overtime_hours, &c.exceptions})
          b.append("</td><td class=\"n\">").append(*cell);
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
  std::size_t name_w = 4;
  for (const TotalsPerson& person : model.people) name_w = std::max(name_w, text_width(person.stream->name));
  for (const Block& block : model.blocks) {
    b.append("\n");
    if (blocks) b.append(block_title(block, options.period) + "\n");
    b.append("staff  ");
    put_padded(b, "name", name_w + 2, false);
    b.append("days   hours  worked  overtime  exceptions\n");
    for (const TotalsPerson& person : model.people) {
      const Total total = total_of(person.days, block);
      if (!total.any) continue;
      const SummaryCells c = summary_cells(person, total);
      put_padded(b, c.staff, 5, true);
      b.append("  ");
      put_padded(b, person.stream->name, name_w + 2, false);
      put_padded(b, c.days, 4, true);
      put_padded(b, c.worked_hours, 8, true);
      put_padded(b, c.worked, 8, true);
      put_padded(b, c.overtime_hours, 10, true);
      put_padded(b, c.exceptions, 12, true);
      b.append("\n");
      out.maybe_flush();
    }
  }
}

bool totals_sheets(const TotalsModel& model, DaysBuilder& days, const TotalsOptions& options, XlsxBook& book) {
  const bool blocks = options.period != Period::whole;
  std::vector<std::string> header;
  if (blocks) header = {"from", "to"};
  for (std::string_view rest = kTotalsColumns;;) {
    const auto comma = rest.find(',');
    header.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  book.add_sheet("Summary", header);
  for (const Block& block : model.blocks) {
    for (const TotalsPerson& person : model.people) {
      const Total total = total_of(person.days, block);
      if (!total.any) continue;
      if (!book.next_row()) return false;
      if (blocks) {
        put_xlsx_date(book, block.from);
        put_xlsx_date(book, block.to);
      }
      book.blank();  // no payroll number for a station directory's own logs
      book.text(person.station);
      book.number(person.employee->staff, XlsxStyle::integer);
      book.text(person.stream->name);
      book.number(total.days, XlsxStyle::integer);
      put_xlsx_hours(book, total.worked);
      put_xlsx_clock_hours(book, total.worked);
      put_xlsx_hours(book, total.overtime);
      book.number(static_cast<double>(total.exceptions), XlsxStyle::integer);
    }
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
    book.blank();
    book.text(person.station);
    book.number(person.employee->staff, XlsxStyle::integer);
    book.text(person.stream->name);
    book.number(day.present ? 1 : 0, XlsxStyle::integer);
    put_xlsx_hours(book, day.worked);
    put_xlsx_clock_hours(book, day.worked);
    book.number(day.break_taken, XlsxStyle::integer);
    put_xlsx_hours(book, day.overtime);
    book.number(day.exceptions, XlsxStyle::integer);
    book.text(days.remark_text(*day.row));
  }
  return true;
}

}  // namespace report
