#include "report/formats.h"

#include <functional>
#include <memory>

#include "report/cells.h"
#include "report/pool.h"
#include "report/station_pairing.h"

namespace report {

namespace {

// Reads every stream of a source whose streams are read apart, each into
// a builder of its own on the pool, and joins the builders in stream order:
// the same rows as one builder reading stream after stream.  The messages
// of each stream are said as it is joined.
void read_apart(Kind kind, EventSource& source, const Selection& range, DaysBuilder& days,
                std::vector<std::vector<PackedEvent>>& events, const std::function<void()>& tick) {
  struct Part {
    std::unique_ptr<DaysBuilder> days;
    std::vector<std::vector<PackedEvent>> events;
    std::vector<std::string> notices;
  };
  const uint32_t streams = source.stream_count();
  std::vector<Part> parts(streams);
  attendance::LocalTimeZone zone;  // shared: libc's zone calls all take one lock
  OrderedPool pool(OrderedPool::threads_for(streams), OrderedPool::kWindow, [](std::string&) {});
  for (uint32_t id = 0; id < streams; ++id) {
    pool.ask(
        [&, id](std::string&) {
          Part& part = parts[id];
          part.days = std::make_unique<DaysBuilder>(days.rules(), days.with_marks(), &zone);
          // The events page keeps the events only of a stream the source cannot read again.
          bool keep_events = kind == Kind::events;
          Batch batch;
          do {
            source.read_batch(id, &batch, 4096);
            for (auto& [at, line] : batch.notices) part.notices.push_back(std::move(line));
            if (keep_events && !source.parts_to_read_again(id).empty()) keep_events = false;
            for (const PackedEvent& p : batch.events) {
              const Event e = p.unpack(id);
              part.days->add(e);
              if (keep_events && in_range(range, e.when.date_key())) {
                const uint32_t emp = part.days->employee_of(e);
                if (part.events.size() <= emp) part.events.resize(emp + 1);
                part.events[emp].push_back(p);
              }
            }
          } while (!batch.last);
          part.days->finish();
          for (auto& list : part.events) list.shrink_to_fit();
          part.events.resize(part.days->employees().size());
        },
        [&, id] {
          Part& part = parts[id];
          for (const std::string& line : part.notices) source.say(line);
          days.absorb(std::move(*part.days));
          for (auto& list : part.events) events.push_back(std::move(list));
          part = {};
          tick();
        });
  }
  pool.finish();
  tick();
}

}  // namespace

void put_csv_field(std::string& out, std::string_view f) {
  if (f.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(f);
    return;
  }
  out.push_back('"');
  for (const char c : f) {
    // A quote inside is doubled: a"b becomes "a""b".
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

void put_html_head(std::string& out, const std::string& title, const Heading& heading, std::string_view style) {
  out.append("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>");
  put_html_text(out, title + ", " + heading.period);
  out.append("</title>\n<style>\n").append(style).append("</style>\n</head>\n<body>\n<h1>");
  put_html_text(out, title);
  out.append("</h1>\n<p class=\"meta\">Period: ");
  put_html_text(out, heading.period);
  out.append(" &middot; ");
  put_html_text(out, heading.origin);
  out.append(" &middot; made ");
  put_html_text(out, heading.made);
}

void put_html_text(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&quot;"); break;
      case '\'': out.append("&#39;"); break;
      default: out.push_back(c);
    }
  }
}

std::size_t text_width(std::string_view utf8) {
  std::size_t n = 0;
  // Bytes of the form 10xxxxxx continue a character and are not counted: "é", bytes c3 a9, has
  // width 1.
  for (const char c : utf8)
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++n;
  return n;
}

namespace {

// The events of a source that merges its streams itself, into `days`
// (and, for the events page, `events` per employee).
void read_merged(Kind kind, EventSource& source, const Selection& range, DaysBuilder& days,
                 std::vector<std::vector<PackedEvent>>& events, const std::function<void()>& tick) {
  Event e;
  uint64_t n = 0;
  while (source.next(&e)) {
    if ((++n & 0xfff) == 0) tick();
    days.add(e);
    if (kind == Kind::events && in_range(range, e.when.date_key())) {
      const uint32_t id = days.employee_of(e);
      if (events.size() <= id) events.resize(id + 1);
      events[id].emplace_back(e);
    }
  }
  tick();
  days.finish();
}

}  // namespace

namespace {

// Every station of `source` paired by its own settings and zone, joined
// into `days`; what a station lacks for worked time is said when the
// format has no heading of its own, else put in `heading`.
void read_by_station(EventSource& source, const Selection& range, DaysBuilder& days,
                     std::vector<std::vector<PackedEvent>>* events, Heading* heading,
                     const std::function<void()>& tick) {
  attendance::LocalTimeZone process_zone;
  std::vector<PairedStation> stations =
      pair_by_station(source, range, {days.with_marks(), events != nullptr, false}, process_zone, tick);
  const std::string note = unpaired_stations_note(stations);
  join_stations(stations, &days, events);
  if (note.empty()) return;
  if (heading != nullptr) heading->note = note;
  else source.say(note);
}

}  // namespace

void read_days(EventSource& source, DaysBuilder& days, const std::function<void()>& tick, const Selection& range) {
  std::vector<std::vector<PackedEvent>> none;
  if (source.knows_station_settings()) {
    read_by_station(source, range, days, nullptr, nullptr, tick);
  } else if (source.streams_apart()) {
    read_apart(Kind::days, source, Selection{}, days, none, tick);
  } else {
    read_merged(Kind::days, source, Selection{}, days, none, tick);
  }
}

void write_days(Format format, DaysBuilder& days, EventSource& source, const Selection& range, const Heading& heading,
                Sink& out) {
  days_table(format, days, source, range, heading, out);
  out.flush();
}

void write_report(Kind kind, Format format, EventSource& source, const Selection& range, const PairingRules& rules,
                  const Heading& heading, Sink& out, const std::function<void()>& tick) {
  if (kind == Kind::events && format != Format::html) {
    events_table(format, source, range, heading, out, tick);
    out.flush();
    return;
  }
  DaysBuilder days(rules, format == Format::html);
  std::vector<std::vector<PackedEvent>> events;  // per employee, for the HTML events page
  Heading shown = heading;
  if (source.knows_station_settings()) {
    read_by_station(source, range, days, kind == Kind::events ? &events : nullptr,
                    format == Format::csv ? nullptr : &shown, tick);
  } else if (source.streams_apart()) {
    read_apart(kind, source, range, days, events, tick);
  } else {
    read_merged(kind, source, range, days, events, tick);  // pairing is per employee; rows are put in order at the end
  }
  events.resize(days.employees().size());
  if (format == Format::html) {
    html_page(kind, days, source, range, shown, events, out);
  } else {
    days_table(format, days, source, range, shown, out);
  }
  out.flush();
}

}  // namespace report
