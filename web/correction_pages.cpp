/*
 * Builds the pages and handles the forms by which a timekeeper or an admin corrects one staff
 * number's day at a station and approves or reopens a period. A form is first checked for who asks
 * and what it names; the change is then handed to a database function, whose SQLSTATE decides the
 * answer. A change that went through answers with a location to go to, and a refused one draws its
 * page again with the error, or answers not found. This code keeps nothing between requests: the
 * state is in the database, and hidden fields carry the day or the approval from page to form. The
 * last functions give other pages their links to a day and their approval notices.
 */
#include "web/correction_pages.h"

#include <algorithm>

#include "report/pairing.h"
#include "stationdir/station_dir.h"
#include "web/form_values.h"
#include "web/html.h"

namespace web {

namespace {

// A reason, as the database counts it: blanks around it not counted.
constexpr std::size_t kShortestReason = 3, kLongestReason = 200;
// The approvals page shows the newest of them.
constexpr int kApprovalsShown = 200;
// The Station choice of "Approve period" for every station the user may approve.
constexpr const char* kEveryStation = "*";

// A field that was not sent reads the same as one sent empty, so the callers need a single test
// for both.
std::string field(const FormFields& f, const char* key) {
  const auto it = f.find(key);
  return it == f.end() ? std::string() : it->second;
}

// The pointer goes into `who.stations` and lives no longer than that. A station that does not
// exist and one the user was not granted both give nullptr, so the answer cannot tell them apart.
const Station* visible_station(const Asker& who, const std::string& id) {
  for (const Station& s : who.stations)
    if (s.id == id) return &s;
  return nullptr;
}

Answer not_found() {
  Answer a;
  a.not_found = true;
  return a;
}

// For failures of the database itself, as opposed to changes it refused: the text goes into
// `trouble` and not into a page body.
Answer trouble(const std::string& what, const Rows& r) {
  Answer a;
  a.trouble = what + ": " + r.error();
  return a;
}

// The web answer for a change the database refused, by its SQLSTATE: 0
// when the database itself failed.  A user who may not act on the station
// and a key of a record of another station are told nothing more than for
// any request that names nothing.
int refused_status(const std::string& state) {
  // Insufficient privilege and no data found share one answer, so that a refusal does not reveal
  // that the station or record exists.
  if (state == "42501" || state == "P0002") return 404;
  // An object not in the needed state, or a duplicate key. This test has to come before the next
  // one: 23505 also begins with "23" and would otherwise become 400.
  if (state == "55000" || state == "23505") return 409;
  // Whole classes by their first two characters: 22 is bad data, 23 a broken constraint. A failed
  // check constraint, 23514, gives 400.
  if (state.rfind("22", 0) == 0 || state.rfind("23", 0) == 0) return 400;
  return 0;
}

std::string date_text(int key) { return report::date_text(key); }

// The '&' are plain here, as a location needs them. Whoever puts the path into HTML must escape
// it, as correct_cell does.
std::string day_path(const std::string& station, int date, int staff) {
  return "/day?station=" + url_encoded(station) + "&date=" + date_text(date) + "&staff=" + std::to_string(staff);
}

// The reason as the database stores it (spaces around it dropped), or ""
// and `*problem`: 3 to 200 characters of one line.  A ';' is refused too:
// it separates the remarks of a day, where the reason is shown.
std::string checked_reason(const std::string& text, std::string* problem) {
  // Spaces alone are trimmed. A tab at either end stays in the text and is refused below as a
  // control character.
  const auto first = text.find_first_not_of(' ');
  // For "  ab " the first kept byte is 2 and the last 3, which makes a length of 2. Text of spaces
  // alone becomes "" and falls to the length check at the end.
  const std::string reason = first == std::string::npos ? "" : text.substr(first, text.find_last_not_of(' ') - first + 1);
  std::size_t characters = 0;
  for (std::size_t i = 0; i < reason.size();) {
    const unsigned char c = static_cast<unsigned char>(reason[i]);
    // The lead byte tells the length of the sequence: 0x41 gives 1, 0xC3 gives 2, 0xE2 gives 3,
    // 0xF0 gives 4. A continuation byte such as 0x80 cannot begin a character and gives 0, which
    // is refused.
    const std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    // Checked before the following bytes are read, so that a sequence cut off at the end of the
    // text does not lead past it.
    bool whole = length > 0 && i + length <= reason.size();
    // The payload bits of the lead byte; each following byte adds six more. For 0xC3 0xA9 that is
    // 3, then 3 * 64 + 0x29 = 0xE9.
    char32_t code = length == 1 ? c : length == 2 ? c & 0x1f : length == 3 ? c & 0x0f : c & 0x07;
    for (std::size_t k = 1; whole && k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(reason[i + k]);
      whole = (next >> 6) == 0x2;
      code = (code << 6) | (next & 0x3f);
    }
    // The shortest spelling only, and no surrogate halves.
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    // `kLeast` is indexed by the length, 0 to 4. The bytes 0xC0 0xAF decode to 0x2F, which is
    // below 0x80, the least that two bytes may spell, so they are refused and a character has one
    // spelling.
    if (!whole || code < kLeast[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
      *problem = "The reason is not UTF-8 text.";
      return "";
    }
    // Control characters, C1's next line among them, and the line and
    // paragraph separators would break the remark's line wherever it is shown.
    if (code < 0x20 || (code >= 0x7f && code <= 0x9f) || code == 0x2028 || code == 0x2029) {
      *problem = "A reason is one line of text.";
      return "";
    }
    // Comparing the lead byte is enough: in UTF-8 the bytes of a longer sequence are all 0x80 or
    // above, so none of them can equal ';'.
    if (c == ';') {
      *problem = "A reason may not hold ';': it separates the remarks of a day.";
      return "";
    }
    // Characters are counted, not bytes: 200 letters of two bytes each take 400 bytes and still
    // pass.
    ++characters;
    i += length;
  }
  // An empty reason ends here too, with a count of 0. Since "" is what a refusal returns, callers
  // look at `*problem` and not at the result.
  if (characters < kShortestReason || characters > kLongestReason) {
    *problem = "A reason has " + std::to_string(kShortestReason) + " to " + std::to_string(kLongestReason) +
               " characters.";
    return "";
  }
  return reason;
}

// A bay as the records spell it: blank, R&D, OFF or a number from 3 to
// 255; false when `text` is none of them.
bool checked_bay(const std::string& text, std::string* bay) {
  // An empty field and a single space both mean blank, and both are handed on as "".
  if (text.empty() || text == " ") {
    *bay = "";
    return true;
  }
  // The names are matched exactly, capitals included. Index 0 is left out because the blank bay
  // was dealt with above.
  for (int i = 1; i <= 2; ++i)
    if (text == stationdir::kBayNames[i]) {
      *bay = text;
      return true;
    }
  const int n = parse_staff(text);  // 0 to 255, digits only
  // This refuses the negative result for text that is no number together with 0, 1 and 2.
  if (n < 3) return false;
  *bay = std::to_string(n);
  return true;
}

// No error gives no markup, so a page can add this whether or not a change was refused.
std::string error_paragraph(const std::string& error) {
  return error.empty() ? "" : "<p class=\"error\" role=\"alert\">" + escape(error) + "</p>\n";
}

// The value is escaped but `name` goes in as it stands, so it has to be a literal from the code.
std::string hidden(const char* name, const std::string& value) {
  return std::string("<input type=\"hidden\" name=\"") + name + "\" value=\"" + escape(value) + "\">";
}

// One form with a reason field and a button: "Void this punch", "Withdraw", "Reopen period".
std::string reason_form(const std::string& token, const char* action, const std::string& fields, const std::string& id,
                        const std::string& label, const char* button) {
  // `label` is the one argument escaped here. `fields` is finished HTML from hidden(), and `id`
  // must be unique on the page, since it ties the label to its input. The maxlength is merely a
  // help in the browser; checked_reason makes the decision.
  return std::string("<form class=\"reason\" method=\"post\" action=\"") + action + "\">" + token_field(token) + fields +
         "<label for=\"" + id + "\">" + escape(label) + "</label> <input id=\"" + id +
         "\" name=\"reason\" required maxlength=\"" + std::to_string(kLongestReason) + "\"> <button type=\"submit\">" +
         button + "</button></form>";
}

// The standing approval a day of a station is in, as a sentence; "" when none.
bool standing_approval(central::Database& db, const std::string& station, int date, std::string* sentence,
                       std::string* why) {
  // Both ends of the period belong to it. An approval with a reopening no longer stands and is
  // passed over; should several stand, the one with the lowest id is named.
  const Rows r = run(db,
                     "SELECT a.id, a.period_from, a.period_to, a.approved_by, "
                     "       to_char(a.approved_at, 'YYYY-MM-DD HH24:MI:SS TZH') FROM approvals a "
                     "WHERE a.station = $1 AND $2::date BETWEEN a.period_from AND a.period_to "
                     "  AND NOT EXISTS (SELECT 1 FROM reopenings o WHERE o.approval_id = a.id) ORDER BY a.id LIMIT 1",
                     {station, date_text(date)});
  // False means that the question could not be answered. A day without an approval is a success
  // with an empty sentence.
  if (!r.ok()) {
    *why = "approval of " + station + ": " + r.error();
    return false;
  }
  sentence->clear();
  if (r.count() == 1)
    *sentence = "This day is approved: approval " + r.at(0, 0) + " from " + r.at(0, 1) + " to " + r.at(0, 2) + ", by " +
                r.at(0, 3) + " at " + r.at(0, 4) + ". A correction is refused until an admin reopens the period.";
  return true;
}

// The day page of staff number `staff` at station `s` on `date`, with
// `error` (and `status`) when a change was just refused.
Answer day(central::Database& db, const Asker& who, const Station& s, int date, int staff, const std::string& error,
           int status) {
  const std::string station = s.id, day_text = date_text(date), staff_text = std::to_string(staff);
  // The day's effective punches and the records voided, as the report
  // reads them; `correction` is the adding or voiding correction.
  const Rows punches = run(
      db,
      "SELECT to_char(x.local_time, 'HH24:MI:SS'), x.status, x.bay, x.log, x.generation, x.byte_offset, x.correction, "
      "       x.corrected_by, x.reason, x.voided, x.name, to_char(x.received_at, 'YYYY-MM-DD HH24:MI:SS TZH') "
      "FROM (SELECT *, false AS voided FROM effective_events(ARRAY[$1], $2::date, $2::date, ARRAY[$3::integer]) "
      "      UNION ALL SELECT *, true FROM voided_events(ARRAY[$1], $2::date, $2::date, ARRAY[$3::integer])) x "
      "ORDER BY x.local_time, x.log, x.generation NULLS LAST, x.byte_offset NULLS LAST, x.correction",
      {station, day_text, staff_text});
  // The query joins the punches in force with the voided records and marks the latter in its own
  // column, 9. The order is by time, which the choice of the last punch below relies on.
  if (!punches.ok()) return trouble("punches of " + station, punches);
  // The outer joins keep each correction even when nothing matches. `w` is the withdrawal that
  // names it, if there is one. `v` looks up a voided record by its key and time to learn its
  // status, and gives -1 when no such record is found.
  const Rows history = run(
      db,
      "SELECT c.id, c.kind, to_char(c.made_at, 'YYYY-MM-DD HH24:MI:SS TZH'), c.made_by, c.address, c.reason, "
      "       coalesce(to_char(coalesce(c.added_time, c.voided_time), 'HH24:MI:SS'), ''), coalesce(c.added_status, -1), "
      "       coalesce(c.added_bay, ''), coalesce(c.withdrawn_id::text, ''), coalesce(w.id::text, ''), "
      "       coalesce(w.made_by, ''), coalesce(v.status, -1) "
      "FROM corrections c "
      "LEFT JOIN corrections w ON w.kind = 'withdraw' AND w.withdrawn_id = c.id "
      "LEFT JOIN LATERAL (SELECT e.status FROM events e WHERE c.kind = 'void' AND e.station = c.station "
      "                     AND e.log = c.voided_log AND e.generation = c.voided_generation "
      "                     AND e.byte_offset = c.voided_offset AND e.local_time = c.voided_time) v ON true "
      "WHERE c.station = $1 AND c.day = $2::date AND c.staff_no = $3::integer ORDER BY c.id",
      {station, day_text, staff_text});
  if (!history.ok()) return trouble("corrections of " + station, history);
  std::string name;
  if (punches.count() > 0) {
    // The name as it stands on the day's first row, which may be a voided record.
    name = punches.at(0, 10);
  } else {
    // With no punch to take the name from, the newest event of the staff number gives it, then the
    // station's employee list, then "". The outer SELECT has no FROM and so returns exactly one
    // row, which is why the count is not tested below.
    const Rows known = run(db,
                           "SELECT coalesce((SELECT e.name FROM events e WHERE e.station = $1 AND e.staff_no = $2::integer "
                           "                 ORDER BY e.local_time DESC LIMIT 1), "
                           "                (SELECT m.name FROM employees m WHERE m.station = $1 AND m.staff_no = $2::integer::text "
                           "                 ORDER BY m.position LIMIT 1), '')",
                           {station, staff_text});
    if (!known.ok()) return trouble("employee of " + station, known);
    name = known.at(0, 0);
  }
  std::string approved, why;
  if (!standing_approval(db, station, date, &approved, &why)) {
    Answer a;
    a.trouble = why;
    return a;
  }

  // Decides whether the page has forms at all; a viewer gets the same tables without them. The
  // handlers ask may_correct again through read_target, since a form can be posted without this
  // page.
  const bool corrector = may_correct(who.user, station);
  // What read_target needs to find the day again. The date is not among it, because the form for a
  // missing punch has a date input of its own; the other forms add it as a hidden field.
  const std::string keep = hidden("station", station) + hidden("staff", staff_text);
  Answer a;
  a.status = status;
  a.title = "Day";
  std::string& body = a.body;
  body += error_paragraph(error);
  body += "<h2>" + escape(station) + ": " + (name.empty() ? std::string() : escape(name) + ", ") + "staff number " +
          staff_text + ", " + day_text + "</h2>\n";
  // Encoded for the URL first and then escaped for the attribute; the other parts are made from
  // numbers and need neither.
  body += "<p class=\"noprint\"><a href=\"/days?station=" + escape(url_encoded(station)) + "&amp;from=" + day_text +
          "&amp;to=" + day_text + "&amp;staff=" + staff_text + "\">This day in Days</a></p>\n";
  if (!approved.empty()) body += "<p class=\"approved\">" + escape(approved) + "</p>\n";

  body += "<h2>Punches</h2>\n";
  // Stays -1 when the day has no punch in force; the form for a missing punch then offers an in
  // first.
  int last_status = -1;
  if (punches.count() == 0) {
    body += "<p>No punch this day.</p>\n";
  } else {
    body += "<div class=\"table-wrap\"><table class=\"punches\">\n<thead><tr><th scope=\"col\">Time</th>"
            "<th scope=\"col\">Status</th><th scope=\"col\">Bay</th><th scope=\"col\">Record</th>" +
            std::string(corrector ? "<th scope=\"col\">Change</th>" : "") + "</tr></thead>\n<tbody>\n";
    for (int i = 0; i < punches.count(); ++i) {
      const std::string time = punches.at(i, 0), status_name = report::status_word(s.rules, std::atoi(punches.at(i, 1).c_str()));
      // A voided row has a correction as well, the one that voided it. `added` must therefore rule
      // out `voided` before it takes a correction to mean an added punch.
      const bool voided = punches.at(i, 9) == "t", added = !voided && !punches.is_null(i, 6);
      // Voided rows are passed over. As the rows come by time, the value left after the loop is
      // the status of the last punch in force.
      if (!voided) last_status = std::atoi(punches.at(i, 1).c_str());
      const std::string what = voided  ? "voided by " + punches.at(i, 7) + ": " + punches.at(i, 8)
                               : added ? "added by " + punches.at(i, 7) + ": " + punches.at(i, 8)
                                       : "as recorded, arrived " + punches.at(i, 11);
      body += std::string("<tr") + (voided ? " class=\"voided\"" : "") + "><td>" +
              (voided ? "<del>" + time + "</del>" : time) + "</td><td>" + escape(status_name) + "</td><td>" +
              escape(punches.at(i, 2)) + "</td><td>" + escape(what) + "</td>";
      if (corrector) {
        // Numbered by row, from "reason-1", so that each label finds its own input.
        const std::string id = "reason-" + std::to_string(i + 1);
        body += "<td>";
        // Both kinds of row come from a correction, and withdrawing that correction undoes it. A
        // punch as recorded has none, so it is voided by the key of its record: log, generation
        // and offset.
        if (voided || added)
          body += reason_form(who.token, "/corrections/withdraw",
                              keep + hidden("date", day_text) + hidden("correction", punches.at(i, 6)), id,
                              "Reason to withdraw correction " + punches.at(i, 6), "Withdraw");
        else
          body += reason_form(who.token, "/corrections/void",
                              keep + hidden("date", day_text) + hidden("log", punches.at(i, 3)) +
                                  hidden("generation", punches.at(i, 4)) + hidden("offset", punches.at(i, 5)),
                              id, "Reason to void " + status_name + " " + time, "Void this punch");
        body += "</td>";
      }
      body += "</tr>\n";
    }
    body += "</tbody></table></div>\n";
  }

  if (corrector) {
    body += "<h2>Add a missing punch</h2>\n";
    // add_punch accepts no status outside the station's rules, so without them a sentence stands
    // in place of the form.
    if (!s.has_rules) {
      body += "<p>The station has not said which statuses are in and out (status_in and status_out).</p>\n";
    } else {
      // The status offered first: the one that follows the day's last punch.
      const bool out_first = last_status >= 0 && s.rules.in[static_cast<std::size_t>(last_status)];
      // A browser preselects the first option, so the order matters. With in {0} and out {1}, a
      // day whose last punch has status 0 lists out (1) and then in (0). With no punch, or after
      // an out, in comes first.
      std::string options;
      for (const bool outs : {out_first, !out_first}) {
        // The number is shown when one direction has several statuses: in {0, 4} reads "in (status
        // 0)" and "in (status 4)", while a single one reads plain "in".
        const auto& set = outs ? s.rules.out : s.rules.in;
        for (int n = 0; n < 256; ++n)
          if (set[static_cast<std::size_t>(n)])
            options += "<option value=\"" + std::to_string(n) + "\">" + (outs ? "out" : "in") +
                       (set.count() > 1 ? " (status " + std::to_string(n) + ")" : std::string()) + "</option>";
      }
      // The date can be changed in the form, so the punch may belong to another day than the one
      // shown. The answer leads to the day that was sent.
      body += "<form class=\"stack\" method=\"post\" action=\"/corrections/add\">" + token_field(who.token) + keep +
              "\n<label for=\"add-date\">Date</label><input id=\"add-date\" name=\"date\" type=\"date\" required value=\"" +
              day_text + "\">\n<label for=\"add-time\">Time</label><input id=\"add-time\" name=\"time\" type=\"time\" "
              "step=\"1\" required>\n<label for=\"add-status\">Status</label><select id=\"add-status\" name=\"status\">" +
              options + "</select>\n<label for=\"add-bay\">Bay (optional: R&amp;D, OFF or 3 to 255)</label>"
              "<input id=\"add-bay\" name=\"bay\" maxlength=\"3\">\n<label for=\"add-reason\">Reason</label>"
              "<input id=\"add-reason\" name=\"reason\" required maxlength=\"" + std::to_string(kLongestReason) +
              "\">\n<button type=\"submit\">Add a missing punch</button>\n</form>\n";
    }
  }

  body += "<h2>Corrections of this day</h2>\n";
  if (history.count() == 0) {
    body += "<p>None.</p>\n";
  } else {
    body += "<div class=\"table-wrap\"><table class=\"corrections\">\n<thead><tr><th scope=\"col\" class=\"n\">Correction</th>"
            "<th scope=\"col\">Made</th><th scope=\"col\">By</th><th scope=\"col\">From</th><th scope=\"col\">What</th>"
            "<th scope=\"col\">Reason</th><th scope=\"col\">State</th></tr></thead>\n<tbody>\n";
    for (int i = 0; i < history.count(); ++i) {
      const std::string kind = history.at(i, 1);
      std::string what;
      if (kind == "add") {
        what = "added " + report::status_word(s.rules, std::atoi(history.at(i, 7).c_str())) + " " + history.at(i, 6);
        // A single space is the blank bay, which is not worth naming.
        if (history.at(i, 8) != " ") what += ", bay " + history.at(i, 8);
      } else if (kind == "void") {
        // -1 means that the voided record was not found; the sentence then gives its time alone.
        const int voided_status = std::atoi(history.at(i, 12).c_str());
        what = "voided " + (voided_status >= 0 ? report::status_word(s.rules, voided_status) + " " : std::string()) +
               history.at(i, 6);
      } else {
        what = "withdrew correction " + history.at(i, 9);
      }
      // A withdrawal shows no state of its own. For the other kinds, an empty column 10 means that
      // no withdrawal names the correction, so it still stands.
      const std::string state = kind == "withdraw"           ? ""
                                : history.at(i, 10).empty() ? "stands"
                                                            : "withdrawn by " + history.at(i, 11) + " (correction " +
                                                                  history.at(i, 10) + ")";
      body += "<tr><td class=\"n\">" + escape(history.at(i, 0)) + "</td><td>" + escape(history.at(i, 2)) + "</td><td>" +
              escape(history.at(i, 3)) + "</td><td>" + escape(history.at(i, 4)) + "</td><td>" + escape(what) +
              "</td><td>" + escape(history.at(i, 5)) + "</td><td>" + escape(state) + "</td></tr>\n";
    }
    body += "</tbody></table></div>\n";
  }
  return a;
}

// The station a correction's form names, if the user may correct it; with
// the date and staff number of the day page to go back to.
struct Target {
  // Points into the stations of the Asker and is not owned here. The defaults of the three fields
  // are the values the handlers test for as missing.
  const Station* station = nullptr;
  int date = 0, staff = -1;
};
// The result speaks for the station alone. The date and the staff number are filled in unchecked,
// and callers test them afterwards, so a station the user may not correct is not found whatever
// else the form holds. may_correct is needed besides visibility because a viewer sees stations
// too.
bool read_target(const Asker& who, const FormFields& form, Target* t) {
  const std::string id = field(form, "station");
  t->station = visible_station(who, id);
  t->date = parse_date(field(form, "date"));
  t->staff = parse_staff(field(form, "staff"));
  return t->station != nullptr && may_correct(who.user, id);
}

Answer bad_target() {
  Answer a;
  a.status = 400;
  a.title = "Bad request";
  a.body = "<p class=\"error\" role=\"alert\">The form names no day: a date YYYY-MM-DD and a staff number from 0 to 255.</p>\n";
  return a;
}

// After a change the database was asked for: back to the day, or the day
// again with why it was refused.
Answer after_change(central::Database& db, const Asker& who, const Target& t, const Rows& r) {
  // The redirect uses the date and staff number of the form, so the user sees the day that was
  // changed.
  if (r.ok()) {
    Answer a;
    a.location = day_path(t.station->id, t.date, t.staff);
    return a;
  }
  const int status = refused_status(r.sqlstate());
  if (status == 0) return trouble("correction at " + t.station->id, r);
  if (status == 404) return not_found();
  // day() reads the punches and corrections afresh, so the page drawn with the refusal also shows
  // a change someone else made in the meantime.
  return day(db, who, *t.station, t.date, t.staff, r.message(), status);
}

std::string period_sentence(const std::string& from, const std::string& to) { return "from " + from + " to " + to; }

}  // namespace

bool may_correct(const User& user, const std::string& station) {
  // Tested before the role, so that a disabled admin may not correct either. An admin needs no
  // grant, a timekeeper needs the station among his own, and a viewer is refused even for a
  // station he was granted.
  if (user.disabled) return false;
  if (user.role == Role::admin) return true;
  return user.role == Role::timekeeper &&
         std::find(user.stations.begin(), user.stations.end(), station) != user.stations.end();
}

Answer day_page(central::Database& db, const Asker& who, const FormFields& query) {
  // Being able to see the station is enough to open the page, so viewers can read it. The station
  // is checked first: a wrong one is not found even if the date is bad as well.
  const Station* s = visible_station(who, field(query, "station"));
  if (s == nullptr) return not_found();
  const int date = parse_date(field(query, "date")), staff = parse_staff(field(query, "staff"));
  if (date == 0 || staff < 0) return bad_target();
  return day(db, who, *s, date, staff, "", 200);
}

Answer add_punch(central::Database& db, const Asker& who, const FormFields& form) {
  Target t;
  if (!read_target(who, form, &t)) return not_found();
  if (t.date == 0 || t.staff < 0) return bad_target();
  const Station& s = *t.station;
  std::string problem, bay;
  const int clock = parse_clock(field(form, "time"));
  const int status = parse_staff(field(form, "status"));  // a status is a byte, as a staff number is
  const std::string reason = checked_reason(field(form, "reason"), &problem);
  // The chain runs after the reason was checked and overwrites its problem, so a bad time, status
  // or bay is reported before a bad reason. The test for a negative status must stand before the
  // lookups, which use it as an index.
  if (clock < 0) problem = "Time: '" + field(form, "time") + "' is not a time HH:MM:SS.";
  else if (status < 0 || !(s.rules.in[static_cast<std::size_t>(status)] || s.rules.out[static_cast<std::size_t>(status)]))
    problem = "Status: '" + field(form, "status") + "' is none of the station's in and out statuses.";
  else if (!checked_bay(field(form, "bay"), &bay))
    problem = "Bay: '" + field(form, "bay") + "' is not a bay (blank, R&D, OFF or a number from 3 to 255).";
  if (!problem.empty()) return day(db, who, s, t.date, t.staff, problem, 400);
  const std::string when = date_text(t.date) + " " + report::clock_text(clock);
  // The values travel as text and are cast in the statement. A refusal comes back as an SQLSTATE,
  // not as a returned value.
  const Rows r = run(db, "SELECT kadrun_add_punch($1, $2, $3, $4::integer, $5::timestamp, $6::integer, $7, $8)",
                     {who.user.name, who.actor.address, s.id, std::to_string(t.staff), when, std::to_string(status), bay,
                      reason});
  // The database refuses a punch the day has already (a form sent twice,
  // two at once, a punch that was never missing): said in the day's words.
  if (r.sqlstate() == "23505")
    return day(db, who, s, t.date, t.staff,
               "The day has " + report::status_word(s.rules, status) + " " + report::clock_text(clock) + " already.", 409);
  return after_change(db, who, t, r);
}

Answer void_punch(central::Database& db, const Asker& who, const FormFields& form) {
  Target t;
  if (!read_target(who, form, &t)) return not_found();
  if (t.date == 0 || t.staff < 0) return bad_target();
  // A negative result is text that is no number. The generation is cast to a 32-bit integer in the
  // statement, so a larger one is turned away below; PostgreSQL would report it as out of range,
  // class 22, and the answer would be 400 and not 404.
  const long long generation = parse_id(field(form, "generation")), offset = parse_id(field(form, "offset"));
  const std::string log = field(form, "log");
  // A key that names no record is one of nothing there.
  if (log.empty() || generation < 0 || generation > 2147483647 || offset < 0) return not_found();
  std::string problem;
  const std::string reason = checked_reason(field(form, "reason"), &problem);
  if (!problem.empty()) return day(db, who, *t.station, t.date, t.staff, problem, 400);
  const Rows r = run(db, "SELECT kadrun_void_event($1, $2, $3, $4, $5::integer, $6::bigint, $7)",
                     {who.user.name, who.actor.address, t.station->id, log, std::to_string(generation),
                      std::to_string(offset), reason});
  return after_change(db, who, t, r);
}

Answer withdraw_correction(central::Database& db, const Asker& who, const FormFields& form) {
  Target t;
  if (!read_target(who, form, &t)) return not_found();
  if (t.date == 0 || t.staff < 0) return bad_target();
  // The number comes from the row's hidden field and can name any correction, so the station goes
  // to the database along with it.
  const long long id = parse_id(field(form, "correction"));
  if (id < 0) return not_found();
  std::string problem;
  const std::string reason = checked_reason(field(form, "reason"), &problem);
  if (!problem.empty()) return day(db, who, *t.station, t.date, t.staff, problem, 400);
  const Rows r = run(db, "SELECT kadrun_withdraw_correction($1, $2, $3, $4::bigint, $5)",
                     {who.user.name, who.actor.address, t.station->id, std::to_string(id), reason});
  return after_change(db, who, t, r);
}

namespace {

// The approvals page, with `error` (and `status`) when a change was just
// refused; `chosen` the station shown ("" for every one of the user's).
Answer approvals(central::Database& db, const Asker& who, const std::string& chosen, const std::string& error,
                 int status, const std::string& from = "", const std::string& to = "") {
  // Two lists for two purposes: `shown` follows the filter and feeds the table, while `approvable`
  // ignores it and feeds the approval form. A viewer has the first and an empty second, and so
  // gets no form.
  std::vector<std::string> shown, approvable;
  for (const Station& s : who.stations) {
    if (chosen.empty() || s.id == chosen) shown.push_back(s.id);
    if (may_correct(who.user, s.id)) approvable.push_back(s.id);
  }
  // The newest approvals first, then each one's state; the lateral count of
  // late records runs only for the approvals shown.
  const Rows r = run(db,
                     "WITH shown AS (SELECT a.id FROM approvals a WHERE a.station = ANY($1::text[]) "
                     "               ORDER BY a.period_from DESC, a.id DESC LIMIT $2::integer) "
                     "SELECT s.id, s.station, s.period_from, s.period_to, s.events, s.approved_by, "
                     "       to_char(s.approved_at, 'YYYY-MM-DD HH24:MI:SS TZH'), s.reopened, coalesce(s.reopened_by, ''), "
                     "       coalesce(to_char(s.reopened_at, 'YYYY-MM-DD HH24:MI:SS TZH'), ''), "
                     "       coalesce(s.reopen_reason, ''), s.late_records "
                     "FROM approval_states s JOIN shown USING (id) ORDER BY s.period_from DESC, s.id DESC",
                     {text_array(shown), std::to_string(kApprovalsShown)});
  // The limit is applied inside the WITH, before the states are worked out. The order is given
  // again outside it because a join does not keep the order of its inputs.
  if (!r.ok()) return trouble("approvals", r);
  const bool admin = who.user.role == Role::admin;
  Answer a;
  a.status = status;
  a.title = "Approvals";
  std::string& body = a.body;
  body += error_paragraph(error);
  body += "<form class=\"filters\" method=\"get\" action=\"/approvals\">\n<div><label for=\"station\">Station</label>"
          "<select id=\"station\" name=\"station\">\n<option value=\"\">All my stations</option>\n";
  // When `chosen` is empty no option is marked, and the browser takes the first, "All my
  // stations".
  for (const Station& s : who.stations)
    body += "<option" + std::string(s.id == chosen ? " selected" : "") + " value=\"" + escape(s.id) + "\">" +
            escape(s.id) + "</option>\n";
  body += "</select></div>\n<div><button type=\"submit\">Show</button></div>\n</form>\n";

  if (!approvable.empty()) {
    body += "<h2>Approve period</h2>\n<form class=\"stack\" method=\"post\" action=\"/approvals/approve\">" +
            token_field(who.token) + "\n<label for=\"approve-station\">Stations</label><select id=\"approve-station\" "
            "name=\"station\">\n";
    // Offered from two stations up; with one it would mean the same as the station itself.
    // approve_period turns the value into the list of stations.
    if (approvable.size() > 1) body += "<option value=\"" + std::string(kEveryStation) + "\">Every station of mine</option>\n";
    for (const std::string& id : approvable)
      body += "<option" + std::string(id == chosen ? " selected" : "") + " value=\"" + escape(id) + "\">" + escape(id) +
              "</option>\n";
    // After a refusal the two dates are what the user sent, which may be any text, so they are
    // escaped and put back for him to mend.
    body += "</select>\n<label for=\"approve-from\">From</label><input id=\"approve-from\" name=\"from\" type=\"date\" "
            "required value=\"" + escape(from) + "\">\n<label for=\"approve-to\">To</label><input id=\"approve-to\" "
            "name=\"to\" type=\"date\" required value=\"" + escape(to) + "\">\n"
            "<button type=\"submit\">Approve period</button>\n</form>\n";
  }

  body += "<h2>Approved periods</h2>\n";
  if (r.count() == 0) {
    body += "<p>None.</p>\n";
  } else {
    body += "<div class=\"table-wrap\"><table class=\"approvals\">\n<thead><tr><th scope=\"col\" class=\"n\">Approval</th>"
            "<th scope=\"col\">Station</th><th scope=\"col\">From</th><th scope=\"col\">To</th>"
            "<th scope=\"col\" class=\"n\">Events</th><th scope=\"col\">Approved by</th><th scope=\"col\">At</th>"
            "<th scope=\"col\">State</th>" + std::string(admin ? "<th scope=\"col\">Reopen</th>" : "") +
            "</tr></thead>\n<tbody>\n";
    for (int i = 0; i < r.count(); ++i) {
      const bool reopened = r.at(i, 7) == "t";
      const long late = std::atol(r.at(i, 11).c_str());
      std::string state = reopened ? "reopened by " + r.at(i, 8) + " at " + r.at(i, 9) + ": " + r.at(i, 10) : "approved";
      std::string state_html = escape(state);
      // Independent of the state: a reopened approval can have late records too. The state was
      // escaped before this, so the markup added here stays markup.
      if (late > 0)
        state_html += " <strong class=\"changed\">changed since approval</strong> (" + std::to_string(late) +
                      (late == 1 ? " record" : " records") + " arrived after it)";
      body += "<tr><td class=\"n\">" + escape(r.at(i, 0)) + "</td><td>" + escape(r.at(i, 1)) + "</td><td>" +
              escape(r.at(i, 2)) + "</td><td>" + escape(r.at(i, 3)) + "</td><td class=\"n\">" + escape(r.at(i, 4)) +
              "</td><td>" + escape(r.at(i, 5)) + "</td><td>" + escape(r.at(i, 6)) + "</td><td>" + state_html + "</td>";
      if (admin) {
        body += "<td>";
        if (!reopened)
          body += reason_form(who.token, "/approvals/reopen", hidden("approval", r.at(i, 0)),
                              "reopen-" + r.at(i, 0), "Reason to reopen approval " + r.at(i, 0), "Reopen period");
        body += "</td>";
      }
      body += "</tr>\n";
    }
    body += "</tbody></table></div>\n";
  }
  return a;
}

}  // namespace

Answer approvals_page(central::Database& db, const Asker& who, const FormFields& query) {
  const std::string chosen = field(query, "station");
  // A station outside the user's own is not found, where the query would have given an empty table
  // as if it had no approvals.
  if (!chosen.empty() && visible_station(who, chosen) == nullptr) return not_found();
  return approvals(db, who, chosen, "", 200);
}

Answer approve_period(central::Database& db, const Asker& who, const FormFields& form) {
  const std::string asked = field(form, "station");
  std::vector<std::string> stations;
  // "Every station" means those the user may approve, not all he sees. If none is left, the answer
  // below is not found, as for a single station he may not approve.
  if (asked == kEveryStation) {
    for (const Station& s : who.stations)
      if (may_correct(who.user, s.id)) stations.push_back(s.id);
  } else if (visible_station(who, asked) != nullptr && may_correct(who.user, asked)) {
    stations.push_back(asked);
  }
  if (stations.empty()) return not_found();
  const std::string chosen = asked == kEveryStation ? "" : asked;
  const std::string from_text = field(form, "from"), to_text = field(form, "to");
  const int from = parse_date(from_text), to = parse_date(to_text);
  // 0 stands for text that is no date. The keys compare in the order of the dates, and a period of
  // one day, with `from` equal to `to`, is allowed.
  if (from == 0 || to == 0 || to < from)
    return approvals(db, who, chosen, "A period runs from a date YYYY-MM-DD to the same or a later one.", 400, from_text,
                     to_text);
  if (!within_a_year(from, to))
    return approvals(db, who, chosen, "A period to approve is at most a year.", 400, from_text, to_text);
  // Every station's approval, or none of them.
  Rows r = run(db, "BEGIN");
  // No transaction was begun here, so there is nothing to roll back.
  if (!r.ok()) return trouble("approve period", r);
  for (const std::string& id : stations) {
    r = run(db, "SELECT kadrun_approve_period($1, $2, $3, $4::date, $5::date)",
            {who.user.name, who.actor.address, id, date_text(from), date_text(to)});
    // Leaves `r` holding the refusal, which decides the answer after the loop. With three stations
    // and the second refused, the third is not tried and the first is undone.
    if (!r.ok()) break;
  }
  if (!r.ok()) {
    // Kept apart from `r`, whose SQLSTATE and message are still needed. The rollback must come
    // before the page is drawn: PostgreSQL refuses further queries in a failed transaction, and
    // approvals() reads through the same connection.
    const Rows undone = run(db, "ROLLBACK");
    const int status = refused_status(r.sqlstate());
    if (status == 0 || !undone.ok()) return trouble("approve period", r);
    if (status == 404) return not_found();
    return approvals(db, who, chosen, r.message(), status, from_text, to_text);
  }
  r = run(db, "COMMIT");
  // The approvals count as made when COMMIT succeeds, and not before, so a failure here must not
  // lead to the redirect.
  if (!r.ok()) return trouble("approve period", r);
  Answer a;
  a.location = "/approvals" + (chosen.empty() ? std::string() : "?station=" + url_encoded(chosen));
  return a;
}

Answer reopen_period(central::Database& db, const Asker& who, const FormFields& form) {
  // Approving is open to timekeepers, reopening to admins alone. Others get the answer for
  // something that does not exist, the same as for a bad number below.
  if (who.user.role != Role::admin) return not_found();
  const long long id = parse_id(field(form, "approval"));
  if (id < 0) return not_found();
  std::string problem;
  const std::string reason = checked_reason(field(form, "reason"), &problem);
  // The form carries the number of the approval but no station, so the page returns unfiltered.
  if (!problem.empty()) return approvals(db, who, "", problem, 400);
  const Rows r = run(db, "SELECT kadrun_reopen_period($1, $2, $3::bigint, $4)",
                     {who.user.name, who.actor.address, std::to_string(id), reason});
  if (r.ok()) {
    Answer a;
    a.location = "/approvals";
    return a;
  }
  const int status = refused_status(r.sqlstate());
  if (status == 0) return trouble("reopen period", r);
  if (status == 404) return not_found();
  return approvals(db, who, "", r.message(), status);
}

// Empty, with no cell at all, when the user may not correct. correct_heading makes the same test,
// and the two must agree or the columns of the table shift.
std::string correct_cell(const User& user, const std::string& station, int date, int staff) {
  if (!may_correct(user, station)) return "";
  return "<td class=\"noprint\"><a href=\"" + escape(day_path(station, date, staff)) + "\">Correct</a></td>";
}

std::string correct_heading(const User& user, const std::string& station) {
  return may_correct(user, station) ? "<th scope=\"col\" class=\"noprint\">Correct</th>" : "";
}

// Shows the approvals in force that touch any day of the range. Two periods overlap when each
// begins no later than the other ends: days 10 to 16 meet an approval of 14 to 20, since 14 <= 16
// and 20 >= 10. One that covers just part of the range is therefore shown too, with its own dates.
bool approval_notice(central::Database& db, const Asker& who, const std::string& station, int from, int to,
                     std::string* html, std::string* why) {
  const Rows r = run_prepared(db,
                     "SELECT s.id, s.period_from, s.period_to, s.approved_by, "
                     "       to_char(s.approved_at, 'YYYY-MM-DD HH24:MI:SS TZH'), s.late_records "
                     "FROM approval_states s WHERE s.station = $1 AND s.period_from <= $3::date "
                     "  AND s.period_to >= $2::date AND NOT s.reopened ORDER BY s.period_from, s.id",
                     {station, date_text(from), date_text(to)});
  if (!r.ok()) {
    *why = "approvals of " + station + ": " + r.error();
    return false;
  }
  html->clear();
  for (int i = 0; i < r.count(); ++i) {
    const long late = std::atol(r.at(i, 5).c_str());
    *html += "<p class=\"approved\">" +
             escape("Approved " + period_sentence(r.at(i, 1), r.at(i, 2)) + " by " + r.at(i, 3) + " at " + r.at(i, 4) +
                    " (approval " + r.at(i, 0) + ").");
    // Late records do not end the approval; the notice stays and this is added to it.
    if (late > 0)
      *html += " <strong class=\"changed\">Changed since approval:</strong> " + std::to_string(late) +
               (late == 1 ? " record" : " records") + " of these days arrived after it.";
    *html += "</p>\n";
  }
  // The button is offered when no standing approval touches the range, so even a partial overlap
  // hides it. Its hidden fields bear the names approve_period reads, and that function checks the
  // station and the dates again.
  if (r.count() == 0 && may_correct(who.user, station))
    *html += "<form class=\"noprint\" method=\"post\" action=\"/approvals/approve\">" + token_field(who.token) +
             hidden("station", station) + hidden("from", date_text(from)) + hidden("to", date_text(to)) +
             "<button type=\"submit\">Approve period</button> " + escape(period_sentence(date_text(from), date_text(to))) +
             "</form>\n";
  return true;
}

}  // namespace web
