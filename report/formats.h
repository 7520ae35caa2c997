// The report's formats: an aligned text table, RFC 4180 CSV, and one
// self-contained HTML page with a timeline per day.  Each format shows a
// station column first when the events come from several stations.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "report/event_source.h"
#include "report/output.h"
#include "report/pairing.h"

namespace report {

enum class Kind { days, events, totals };
enum class Format { text, csv, html, xlsx };

struct Heading {
  std::string origin;  // "station directory /srv/kadrun"
  std::string period;  // "all dates", "2024-01-01 to 2024-01-31", ...
  std::string made;    // the moment the report was made, local time
  std::string note;    // why worked time is empty, if it is
};

// Reads every event of `source` and writes the report.  `range` limits the
// rows shown (the source may hand over a little more, for pairing across
// the range's edges).  `tick` is called now and then while reading.
void write_report(Kind kind, Format format, EventSource& source, const Selection& range,
                  const PairingRules& rules, const Heading& heading, Sink& out,
                  const std::function<void()>& tick);

// Reads every event of `source` into `days` and finishes it: the pairing
// that the days and the totals share.  A source that knows its stations'
// settings has each station paired by its own, reaching past `range` (the
// rows wanted) only as far as its own longest shift; `days` then only
// holds their rows.
void read_days(EventSource& source, DaysBuilder& days, const std::function<void()>& tick,
               const Selection& range = {});

// The days of `days` (read and finished) as text or CSV, as write_report
// writes them; `source` names the streams.
void write_days(Format format, DaysBuilder& days, EventSource& source, const Selection& range, const Heading& heading,
                Sink& out);
// Employees in the order their rows are listed on one date: by staff
// number, station, log.
std::vector<uint32_t> employee_order(DaysBuilder& days, EventSource& source);

// One CSV field, quoted when it holds a comma, a quote or a line break.
void put_csv_field(std::string& out, std::string_view field);
// Text with &, <, >, " and ' as HTML entities.
void put_html_text(std::string& out, std::string_view text);
// An HTML page's start, up to its heading's "made" moment inside the open
// meta paragraph, which the caller ends.
void put_html_head(std::string& out, const std::string& title, const Heading& heading, std::string_view style);
// Characters of UTF-8 text (every report character takes one column).
std::size_t text_width(std::string_view utf8);

}  // namespace report
