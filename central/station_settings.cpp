/*
 * Turns the rows of the stations table into pairing, totals and time zone settings for each
 * station, and the rows of payroll_numbers into a lookup by station and staff number. The reader
 * sends one array parameter to both queries, then passes each station's status columns through the
 * array parser and its zone name through the zone lookup. A zone that cannot be used does not stop
 * the read: the station gets UTC and a note. Only a refused query makes the read fail.
 */
#include "central/station_settings.h"

#include <libpq-fe.h>

#include <cstdlib>

#include "attendance/zone_rules.h"
#include "central/database.h"

namespace central {

namespace {

// Steps over whatever strtol cannot start a number at, so braces and commas need no parsing of
// their own. For {1,3} it skips '{', sets bit 1, skips ',', sets bit 3 and skips '}'; {} gives an
// empty set.
std::bitset<256> status_set(const char* array) {
  // An integer array as the server writes it: {1,3}.
  std::bitset<256> set;
  for (const char* p = array; *p != '\0';) {
    char* end = nullptr;
    const long n = std::strtol(p, &end, 10);
    if (end == p) {
      ++p;
      continue;
    }
    // A number outside 0..255 is dropped, since bitset::set would throw for it.
    if (n >= 0 && n < 256) set.set(static_cast<std::size_t>(n));
    p = end;
  }
  return set;
}

}  // namespace

attendance::LocalTimeZone* station_zone(const std::string& name, std::string* note) {
  note->clear();
  std::string unknown;
  attendance::LocalTimeZone* zone = name.empty() ? nullptr : attendance::named_zone(name, &unknown);
  if (zone != nullptr) return zone;
  *note = name.empty() ? "the station has not said its time zone"
                       : "its time zone '" + name + "' is unknown here (" + unknown + ")";
  return attendance::named_zone("UTC0", &unknown);  // a rule, so always known
}

bool read_stations_settings(PGconn* connection, const std::vector<std::string>& stations, bool payroll,
                            StationsSettings* out, std::string* error) {
  // An empty list makes cardinality($1) 0 in the WHERE clause, which then lets every visible row
  // through.
  const std::string asked = text_array(stations);
  const char* params[] = {asked.c_str()};
  // Both texts return the same ten columns in the same order, because the loop below reads them by
  // position; without payroll, constant zeros stand in columns 5 to 8.
  const char* settings_sql =
      payroll ? "SELECT station, coalesce(status_in::text, '{}'), coalesce(status_out::text, '{}'), "
                "       coalesce(max_shift_hours, 16), coalesce(repeat_seconds, 60), coalesce(overtime_day_minutes, 0), "
                "       coalesce(overtime_week_minutes, 0), coalesce(break_after_minutes, 0), coalesce(break_minutes, 0), "
                "       coalesce(time_zone, '') "
                "FROM stations WHERE cardinality($1::text[]) = 0 OR station = ANY($1::text[])"
              : "SELECT station, coalesce(status_in::text, '{}'), coalesce(status_out::text, '{}'), "
                "       coalesce(max_shift_hours, 16), coalesce(repeat_seconds, 60), 0, 0, 0, 0, coalesce(time_zone, '') "
                "FROM stations WHERE cardinality($1::text[]) = 0 OR station = ANY($1::text[])";
  Result r(PQexecParams(connection, settings_sql, 1, nullptr, params, nullptr, nullptr, 0));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
    *error = "station settings: " + one_line(PQresultErrorMessage(r.get()));
    return false;
  }
  // Cleared only after the first query succeeded, so its failure leaves `*out` as it was. If the
  // payroll query fails later, the stations are already filled in.
  out->stations.clear();
  out->payroll_numbers.clear();
  out->zone_notes.clear();
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    report::StationSettings s;
    s.pairing.in = status_set(PQgetvalue(r.get(), i, 1));
    s.pairing.out = status_set(PQgetvalue(r.get(), i, 2));
    s.pairing.max_shift_hours = std::atoi(PQgetvalue(r.get(), i, 3));
    s.pairing.repeat_seconds = std::atoi(PQgetvalue(r.get(), i, 4));
    s.totals = {std::atoi(PQgetvalue(r.get(), i, 5)), std::atoi(PQgetvalue(r.get(), i, 6)),
                std::atoi(PQgetvalue(r.get(), i, 7)), std::atoi(PQgetvalue(r.get(), i, 8))};
    std::string note;
    s.zone = station_zone(PQgetvalue(r.get(), i, 9), &note);
    if (!note.empty()) out->zone_notes[PQgetvalue(r.get(), i, 0)] = note;
    out->stations.emplace(PQgetvalue(r.get(), i, 0), s);
  }
  if (!payroll) return true;
  Result n(PQexecParams(connection,
                        "SELECT station, staff_no, payroll_no FROM payroll_numbers "
                        "WHERE cardinality($1::text[]) = 0 OR station = ANY($1::text[])",
                        1, nullptr, params, nullptr, nullptr, 0));
  if (PQresultStatus(n.get()) != PGRES_TUPLES_OK) {
    *error = "payroll numbers: " + one_line(PQresultErrorMessage(n.get()));
    return false;
  }
  for (int i = 0; i < PQntuples(n.get()); ++i)
    out->payroll_numbers[{PQgetvalue(n.get(), i, 0), std::atoi(PQgetvalue(n.get(), i, 1))}] = PQgetvalue(n.get(), i, 2);
  return true;
}

}  // namespace central
