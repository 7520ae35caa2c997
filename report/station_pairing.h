// Pairing over several stations, each by its own settings and zone as the
// source knows them (EventSource::station_settings): what days, events
// and totals of a central database share.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "attendance/local_time.h"
#include "report/event_source.h"
#include "report/pairing.h"
#include "report/totals.h"

namespace report {

struct PairedStation {
  std::string station;
  const StationSettings* settings = nullptr;  // nullptr: the station shipped none
  // Finished.  Its streams are numbered from 0, so that its index of
  // streams and staff numbers is as large as its station, not the source.
  std::unique_ptr<DaysBuilder> days;
  std::vector<uint32_t> streams;  // the source's id of each of its streams
  // Per employee of `days`, its events within the range, when kept.
  std::vector<std::vector<PackedEvent>> events;
};

// What the builders keep beside the days' rows.
struct StationPairingOptions {
  bool with_marks = false;    // each day's bars and marks, for timelines
  bool keep_events = false;   // each employee's events within the range
  bool remark_items = false;  // each remark's parts apart (DaysBuilder::keep_remark_items)
};

// Reads every event of `source` (merged) and pairs each station's by its
// own rules and zone (`process_zone` for a station without one), reading
// only as far past `range` as its own longest shift reaches, as its own
// report would.  Stations in the order their first event came.
std::vector<PairedStation> pair_by_station(EventSource& source, const Selection& range,
                                           const StationPairingOptions& options,
                                           attendance::LocalTimeZone& process_zone,
                                           const std::function<void()>& tick);

// The days of all `stations` in one builder, for writing their rows (its
// employees name the source's streams again), and their kept events in
// the order of its employees.
void join_stations(std::vector<PairedStation>& stations, DaysBuilder* all,
                   std::vector<std::vector<PackedEvent>>* events);

// What a report's heading says of the stations whose worked time is not
// computed; empty when every one pairs.
std::string unpaired_stations_note(const std::vector<PairedStation>& stations);

}  // namespace report
