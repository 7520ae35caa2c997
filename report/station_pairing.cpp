/*
 * Splits one merged run of events by station and pairs each station's events in a builder of its
 * own, under that station's rules and zone. pair_by_station() numbers a station's streams anew
 * from 0 and keeps the way back in `streams`. join_stations() uses that to give the employees the
 * source's stream ids again before it pours the builders into one. unpaired_stations_note() needs
 * only the settings kept beside the days.
 */
#include "report/station_pairing.h"

#include <algorithm>
#include <map>

#include "report/cells.h"
#include "report/command.h"

namespace report {

std::vector<PairedStation> pair_by_station(EventSource& source, const Selection& range,
                                           const StationPairingOptions& options,
                                           attendance::LocalTimeZone& process_zone,
                                           const std::function<void()>& tick) {
  const bool keep_events = options.keep_events;
  std::vector<PairedStation> stations;
  std::vector<Selection> readings;  // beside stations: what each one's own report reads
  std::map<std::string, uint32_t> by_station;
  struct Place {
    int32_t station = -1;  // -1: not known yet
    uint32_t stream = 0;   // the station's own number for it
  };
  std::vector<Place> place_of_stream;  // by the source's stream id
  const PairingRules none;
  Event e;
  uint64_t n = 0;
  while (source.next(&e)) {
    if ((++n & 0xfff) == 0 && tick) tick();
    // A stream seen for the first time gets station -1, so the lookup by station name below is
    // done once per stream, not once per event.
    if (e.stream >= place_of_stream.size()) place_of_stream.resize(e.stream + 1);
    Place& at = place_of_stream[e.stream];
    if (at.station < 0) {
      const std::string& id = source.stream(e.stream).station;
      auto [it, fresh] = by_station.emplace(id, static_cast<uint32_t>(stations.size()));
      if (fresh) {
        PairedStation s;
        s.station = id;
        s.settings = source.station_settings(id);
        const PairingRules& rules = s.settings ? s.settings->pairing : none;
        attendance::LocalTimeZone* zone = s.settings && s.settings->zone ? s.settings->zone : &process_zone;
        s.days = std::make_unique<DaysBuilder>(rules, options.with_marks, zone);
        if (options.remark_items) s.days->keep_remark_items();
        stations.push_back(std::move(s));
        readings.push_back(reading_range(range, rules));
      }
      at.station = static_cast<int32_t>(it->second);
      PairedStation& s = stations[it->second];
      // Source streams 7 and 9 of one station become its 0 and 1, and `streams` then holds {7, 9}.
      at.stream = static_cast<uint32_t>(s.streams.size());
      s.streams.push_back(e.stream);
    }
    PairedStation& s = stations[static_cast<std::size_t>(at.station)];
    // The source reads as far as the longest shift of any station reaches;
    // a station with shorter shifts would pair events its own report never
    // reads.
    const int date = e.when.date_key();
    const Selection& reading = readings[static_cast<std::size_t>(at.station)];
    // Station and stream are registered by now, so a station whose events are all skipped here is
    // still in the result.
    if (!in_range(reading, date)) continue;
    Event own = e;
    own.stream = at.stream;
    s.days->add(own);
    // Events past the asked range are paired, since they may belong to a shift begun within it,
    // but they are not kept.
    if (keep_events && in_range(range, date)) {
      const uint32_t emp = s.days->employee_of(own);
      if (s.events.size() <= emp) s.events.resize(emp + 1);
      s.events[emp].emplace_back(own);
    }
  }
  if (tick) tick();
  for (PairedStation& s : stations) {
    s.days->finish();
    // One list for each employee, empty for those without an event in the range: join_stations()
    // counts on lists and employees lining up.
    if (keep_events) s.events.resize(s.days->employees().size());
  }
  return stations;
}

void join_stations(std::vector<PairedStation>& stations, DaysBuilder* all,
                   std::vector<std::vector<PackedEvent>>* events) {
  for (PairedStation& s : stations) {
    // Must come before absorb(): every station numbers its streams from 0, so its own numbers
    // would clash with those of the others. The builder is moved from next, so a set of stations
    // can be joined only once.
    for (Employee& emp : s.days->employees()) emp.stream = s.streams[emp.stream];
    all->absorb(std::move(*s.days));
    if (events != nullptr)
      for (auto& list : s.events) events->push_back(std::move(list));
  }
}

std::string unpaired_stations_note(const std::vector<PairedStation>& stations) {
  std::vector<std::string> unpaired;
  for (const PairedStation& s : stations)
    if (s.settings == nullptr || !s.settings->pairing.configured()) unpaired.push_back(s.station);
  if (unpaired.empty()) return "";
  std::sort(unpaired.begin(), unpaired.end());
  std::string names;
  for (const std::string& id : unpaired) names += (names.empty() ? "'" : ", '") + id + "'";
  return "Worked time is not computed for " + std::string(unpaired.size() == 1 ? "station " : "stations ") + names +
         ": status_in and status_out are not set in " + (unpaired.size() == 1 ? "its" : "their") +
         " settings as shipped.";
}

}  // namespace report
