// Corrections and approvals on the web.  The day page lists an employee's
// punches of one day with "Void this punch" and "Withdraw" on them, "Add a
// missing punch" and the day's corrections; the approvals page has "Approve
// period" and, for admins, "Reopen period".  Every change goes through the
// database's own functions, which check the user again, refuse a change
// inside an approved period and write the audit log.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "web/accounts.h"
#include "web/attendance_views.h"

namespace web {

using FormFields = std::multimap<std::string, std::string>;

// Who asks: the signed-in user, for the audit log their name and address,
// the session's form token and the stations they may see.
struct Asker {
  const User& user;
  Actor actor;
  std::string token;
  const std::vector<Station>& stations;
};

// What the server sends back: a page (its heading and body inside the
// frame, with a status), a redirect after a change, a 404 like any other,
// or, when the database failed, a 503 with `trouble` for the log.
struct Answer {
  int status = 200;
  std::string title, body;
  std::string location;
  bool not_found = false;
  std::string trouble;
};

// An admin, or a timekeeper given the station: who may correct and approve.
bool may_correct(const User& user, const std::string& station);

// GET /day?station=ID&date=YYYY-MM-DD&staff=N
Answer day_page(central::Database& db, const Asker& who, const FormFields& query);
// POST /corrections/add, /corrections/void, /corrections/withdraw
Answer add_punch(central::Database& db, const Asker& who, const FormFields& form);
Answer void_punch(central::Database& db, const Asker& who, const FormFields& form);
Answer withdraw_correction(central::Database& db, const Asker& who, const FormFields& form);
// GET /approvals?station=ID; POST /approvals/approve, /approvals/reopen
Answer approvals_page(central::Database& db, const Asker& who, const FormFields& query);
Answer approve_period(central::Database& db, const Asker& who, const FormFields& form);
Answer reopen_period(central::Database& db, const Asker& who, const FormFields& form);

// For the rows of Days and Exceptions: a cell with the link to the day
// page for one who may correct the station, else nothing.
std::string correct_cell(const User& user, const std::string& station, int date, int staff);
std::string correct_heading(const User& user, const std::string& station);
// For Days: the approvals of the station that overlap the range shown
// (and whether a record arrived after one), and "Approve period" for the
// range to one who may approve.  False (and `*why`) when the database failed.
bool approval_notice(central::Database& db, const Asker& who, const std::string& station, int from, int to,
                     std::string* html, std::string* why);

}  // namespace web
