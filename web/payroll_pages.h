// Payroll on the web: the "Employees" page where an admin sets each
// employee's payroll number, and the payroll file (CSV or XLSX) of a range
// at the user's stations, marked where the range is not approved.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "web/attendance_views.h"
#include "web/sql.h"

namespace web {

using ApprovalState = report::ApprovalState;
bool approval_states(central::Database& db, const std::vector<std::string>& stations, int from, int to,
                     std::vector<ApprovalState>* states, std::string* why);

// The body of the "Payroll file" page: the filters, the download links
// and each station's approval state.  `station` empty: all of the list.
std::string payroll_body(const std::vector<Station>& list, const std::string& station, int from, int to,
                         const std::vector<ApprovalState>& states);

struct PayrollFile {
  std::string name;          // payroll-FROM-TO[-STATION][-not-approved].csv
  std::string content_type;
  std::string bytes;
  bool too_large = false;  // the workbook's "Days" would have more rows than a sheet holds
};
// The payroll file of `stations` from `from` to `to`: the totals of each
// employee with each station's own settings and payroll numbers; a station
// not approved (or changed since approval) for the range is named in a
// note line and in the file's name.
// The stations are read apart on each of `connections` (the first one
// also for the approvals), on threads of their own.
bool payroll_file(const std::vector<central::Database*>& connections, const std::vector<std::string>& stations,
                  const std::string& station, int from, int to, bool xlsx, PayrollFile* file, std::string* why);
// The most stations times days one payroll file reads: a month of 1,200
// stations.
inline constexpr int64_t kMostPayrollStationDays = 36000;
// Stations a payroll file reads on one connection before it takes another.
inline constexpr std::size_t kStationsPerConnection = 16;

// One employee of a station as the Employees page lists them: those of the
// register and those with a payroll number.
struct EmployeeEntry {
  int staff = 0;
  std::string name, payroll_no;
};
bool station_employees(central::Database& db, const std::string& station, std::vector<EmployeeEntry>* rows,
                       std::string* why);
std::string employees_body(const std::vector<Station>& list, const Station& station,
                           const std::vector<EmployeeEntry>& rows, const std::string& token,
                           const std::string& message);

// 1 to 32 letters, digits, '.', '_', '/', '-'; empty removes a number.
bool valid_payroll_no(const std::string& text);

enum class Change { done, refused, not_found, failed };
// Sets (or with "" removes) the payroll number of `staff` at `station`,
// as `user` from `address`, audited; `*message` says why when refused.
Change set_payroll_number(central::Database& db, const std::string& user, const std::string& address,
                          const std::string& station, int staff, const std::string& payroll_no, std::string* message);

}  // namespace web
