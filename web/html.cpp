#include "web/html.h"

#include "report/formats.h"

namespace web {

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  report::put_html_text(out, text);
  return out;
}

std::string token_field(const std::string& token) {
  return "<input type=\"hidden\" name=\"token\" value=\"" + escape(token) + "\">";
}

std::string page(const Frame& f, const std::string& body) {
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  if (f.refresh) out += "<meta http-equiv=\"refresh\" content=\"30\">\n";
  out += "<title>" + escape(f.title) + " - ZAVORIN</title>\n<link rel=\"stylesheet\" href=\"/static/web.css\">\n</head>\n<body>\n";
  if (!f.user.empty()) {
    out += "<header>\n<nav aria-label=\"Main\"><ul>\n";
    auto item = [&](const char* path, std::string label) {
      out += std::string("<li><a href=\"") + path + "\"" + (f.current == path ? " aria-current=\"page\"" : "") + ">" +
             label + "</a></li>\n";
    };
    item("/", "Present now");
    item("/days", "Days");
    item("/exceptions", f.exceptions >= 0 ? "Exceptions <span class=\"count\">" + std::to_string(f.exceptions) + "</span>"
                                          : std::string("Exceptions"));
    item("/approvals", "Approvals");
    item("/stations", "Stations");
    if (f.payroll) item("/payroll", "Payroll file");
    if (f.admin) {
      item("/employees", "Employees");
      item("/users", "Users");
      item("/audit", "Audit");
    }
    out += "</ul></nav>\n<form class=\"signout\" method=\"post\" action=\"/logout\">" + token_field(f.token) +
           "<span class=\"who\">" + escape(f.user) + "</span> <button type=\"submit\">Sign out</button></form>\n</header>\n";
  }
  out += "<main>\n<h1>" + escape(f.title) + "</h1>\n";
  out.reserve(out.size() + body.size() + 32);
  out += body;  // once: a page's body may be large
  out += "</main>\n</body>\n</html>\n";
  return out;
}

const char kStylesheet[] = R"css(body { font-family: sans-serif; margin: 0; color: #111; background: #fff; }
header { display: flex; flex-wrap: wrap; justify-content: space-between; align-items: center; background: #003366; color: #fff; padding: 0.3em 1em; }
header a { color: #fff; }
nav ul { list-style: none; margin: 0; padding: 0; display: flex; flex-wrap: wrap; gap: 1em; }
nav a[aria-current] { font-weight: bold; text-decoration: none; }
.count { background: #c00; border-radius: 0.8em; padding: 0 0.4em; }
main { padding: 0.5em 1em; max-width: 1280px; }
table { border-collapse: collapse; margin: 0.5em 0 1.5em; }
th, td { border-bottom: 1px solid #ccc; padding: 0.2em 0.6em; text-align: left; vertical-align: top; }
td.n, th.n { text-align: right; }
table.days td:nth-child(-n+5), table.exceptions td:first-child { white-space: nowrap; }
form.filters { display: flex; flex-wrap: wrap; gap: 0.8em; align-items: end; margin-bottom: 1em; }
form.filters label, form.stack label { display: block; font-size: 0.9em; }
form.stack { max-width: 22em; }
form.stack input, form.stack select { width: 100%; margin-bottom: 0.6em; }
.error { color: #900; font-weight: bold; }
.stale, .changed { color: #900; font-weight: bold; }
.approved { border-left: 4px solid #2a6; padding-left: 0.5em; }
tr.voided td { color: #666; }
form.reason { display: flex; flex-wrap: wrap; gap: 0.3em; align-items: center; margin: 0.1em 0; }
/* A day's timeline: its axis a band across the middle, its bars and marks
   strokes along it (bars 8 of the 10 units high, marks all 10). */
.timeline { width: 240px; height: 14px; background: linear-gradient(#eee, #eee) 0 50% / 100% 20% no-repeat;
  -webkit-print-color-adjust: exact; print-color-adjust: exact; }
.timeline path { fill: none; }
.timeline .bar { stroke: #2a6; stroke-width: 8; }
.timeline .mark { stroke: #c00; stroke-width: 10; }
.table-wrap { overflow-x: auto; }
@media (max-width: 600px) {
  main { padding: 0.3em; }
  th, td { padding: 0.15em 0.3em; font-size: 0.9em; }
  .timeline { width: 120px; }
}
@media screen and (max-width: 600px) {
  /* A phone: the rows of these tables as cards, each cell beside its
     column's heading, so that nothing scrolls sideways.  The markup stays a
     table with its head for screen readers; the labels repeat the headings
     (the phone check compares them). */
  table.present, table.days, table.totals, table.exceptions, table.stations { display: block; width: 100%; }
  table.present tbody, table.days tbody, table.totals tbody, table.exceptions tbody, table.stations tbody { display: block; }
  table.present tr, table.days tr, table.totals tr, table.exceptions tr, table.stations tr { display: block; border: 1px solid #ccc; border-radius: 0.3em; margin-bottom: 0.5em; padding: 0.2em 0; }
  table.present thead, table.days thead, table.totals thead, table.exceptions thead, table.stations thead { position: absolute; width: 1px; height: 1px; overflow: hidden; clip-path: inset(50%); white-space: nowrap; }
  table.present thead th, table.days thead th, table.totals thead th, table.exceptions thead th, table.stations thead th { display: block; }
  table.present td, table.days td, table.totals td, table.exceptions td, table.stations td { display: block; position: relative; border: none; padding-left: 9.5em; min-height: 1.2em; text-align: left; white-space: normal; overflow-wrap: anywhere; }
  table.days td:nth-child(n) { white-space: normal; }
  table.present td::before, table.days td::before, table.totals td::before, table.exceptions td::before, table.stations td::before { position: absolute; left: 0.4em; width: 8.8em; font-weight: bold; overflow-wrap: normal; }
  table.present td:nth-child(1)::before { content: "Name"; }
  table.present td:nth-child(2)::before { content: "Staff number"; }
  table.present td:nth-child(3)::before { content: "Time in"; }
  table.present td:nth-child(4)::before { content: "Bay"; }
  table.days td:nth-child(1)::before { content: "Date"; }
  table.days td:nth-child(2)::before { content: "Staff number"; }
  table.days td:nth-child(3)::before { content: "Name"; }
  table.days td:nth-child(4)::before { content: "First"; }
  table.days td:nth-child(5)::before { content: "Last"; }
  table.days td:nth-child(6)::before { content: "Events"; }
  table.days td:nth-child(7)::before { content: "Worked"; }
  table.days td:nth-child(8)::before { content: "Timeline"; }
  table.days td:nth-child(9)::before { content: "Remarks"; }
  table.days td:nth-child(10)::before { content: "Correct"; }
  table.totals td:nth-child(1)::before { content: "Staff number"; }
  table.totals td:nth-child(2)::before { content: "Name"; }
  table.totals td:nth-child(3)::before { content: "Days"; }
  table.totals td:nth-child(4)::before { content: "Events"; }
  table.totals td:nth-child(5)::before { content: "Worked"; }
  table.exceptions td:nth-child(1)::before { content: "Date"; }
  table.exceptions td:nth-child(2)::before { content: "Staff number"; }
  table.exceptions td:nth-child(3)::before { content: "Name"; }
  table.exceptions td:nth-child(4)::before { content: "Kind"; }
  table.exceptions td:nth-child(5)::before { content: "Remark"; }
  table.exceptions td:nth-child(6)::before { content: "Correct"; }
  table.stations td:nth-child(1)::before { content: "Station"; }
  table.stations td:nth-child(2)::before { content: "Last record (local time)"; }
  table.stations td:nth-child(3)::before { content: "Arrived"; }
  table.stations td:nth-child(4)::before { content: "Last contact"; }
  table.stations td:nth-child(5)::before { content: "Records today"; }
  table.stations td:nth-child(6)::before { content: "Employees"; }
  table.stations td:nth-child(7)::before { content: "Time zone"; }
  table.stations td:nth-child(8)::before { content: "Program"; }
}
@media print {
  header, form.filters, .noprint { display: none; }
  body { font-size: 11pt; }
  main { max-width: none; padding: 0; }
  a { color: #000; text-decoration: none; }
  /* Paper does not scroll: a wide table wraps its cells instead of hiding its last columns. */
  .table-wrap { overflow: visible; }
  .timeline { width: 100px; }
}
)css";

}  // namespace web
