/*
 * Copies what pairing and totals need from a station's settings file into one ReportSettings.
 */
#include "report/station_rules.h"

#include "settings/settings.h"

namespace report {

bool read_station_rules(const std::string& dir, ReportSettings* out, std::string* error) {
  station::Settings settings;
  // A failed read returns before `*out` is touched.
  if (!station::read_settings_file(station::settings_path(dir), &settings, error)) return false;
  PairingRules* rules = &out->pairing;
  // Statuses are added to the bits already set, while the fields below are overwritten, so `*out`
  // should come in without statuses.
  for (const int s : settings.status_in) rules->in.set(static_cast<std::size_t>(s));
  for (const int s : settings.status_out) rules->out.set(static_cast<std::size_t>(s));
  rules->max_shift_hours = settings.max_shift_hours;
  rules->repeat_seconds = settings.repeat_seconds;
  out->totals = {settings.overtime_day_minutes, settings.overtime_week_minutes, settings.break_after_minutes,
                 settings.break_minutes};
  out->station = settings.station_id;
  return true;
}

}  // namespace report
