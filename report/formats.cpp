#include "report/formats.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "report/cells.h"
#include "report/cores.h"

namespace report {

namespace {

// Reads the streams of a source that can read them apart on every core,
// one builder per stream, and joins the builders in stream order: the same
// rows as one builder reading stream after stream.
void read_apart(Kind kind, EventSource& source, uint32_t streams, const Selection& range, DaysBuilder& days,
                std::vector<std::vector<StoredEvent>>& events, const std::function<void()>& tick) {
  struct Part {
    std::unique_ptr<DaysBuilder> days;
    std::vector<std::vector<StoredEvent>> events;
  };
  std::vector<Part> parts(streams);
  // The events page keeps the events only of a source that cannot read them again.
  const bool keep_events = kind == Kind::events && !source.can_read_again();
  std::atomic<uint32_t> next_stream{0};
  std::mutex lock;
  std::condition_variable all_read;
  uint32_t read = 0;
  attendance::LocalTimeZone zone;  // shared: libc's zone calls all take one lock
  auto work = [&] {
    for (uint32_t id; (id = next_stream++) < streams;) {
      Part& part = parts[id];
      part.days = std::make_unique<DaysBuilder>(days.rules(), days.with_marks(), &zone);
      source.read_stream(id, [&](const Event& e) {
        part.days->add(e);
        if (keep_events && in_range(range, e.when.date_key())) {
          const uint32_t emp = part.days->employee_of(e);
          if (part.events.size() <= emp) part.events.resize(emp + 1);
          part.events[emp].emplace_back(e);
        }
      });
      part.days->finish();
      for (auto& list : part.events) list.shrink_to_fit();
      part.events.resize(part.days->employees().size());
      std::lock_guard<std::mutex> hold(lock);
      ++read;
      all_read.notify_one();
    }
  };
  const uint32_t threads = std::max(1u, std::min(usable_cores(), streams));
  std::vector<std::thread> pool;
  try {
    for (uint32_t i = 0; i < threads; ++i) pool.emplace_back(work);
  } catch (const std::system_error&) {
    if (pool.empty()) work();  // no thread to be had: read here
  }
  {
    std::unique_lock<std::mutex> hold(lock);
    while (read < streams) {
      all_read.wait_for(hold, std::chrono::milliseconds(100));
      hold.unlock();
      tick();
      hold.lock();
    }
  }
  for (auto& t : pool) t.join();
  tick();
  for (uint32_t id = 0; id < streams; ++id) {
    source.pass_notices(id);
    days.absorb(std::move(*parts[id].days));
    for (auto& list : parts[id].events) events.push_back(std::move(list));
    parts[id] = {};
  }
}

}  // namespace

void put_csv_field(std::string& out, std::string_view f) {
  if (f.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(f);
    return;
  }
  out.push_back('"');
  for (const char c : f) {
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
  for (const char c : utf8)
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++n;
  return n;
}

void read_days(EventSource& source, DaysBuilder& days, const std::function<void()>& tick) {
  std::vector<std::vector<StoredEvent>> none;
  if (const uint32_t streams = source.read_streams_apart(); streams > 0) {
    read_apart(Kind::days, source, streams, Selection{}, days, none, tick);
    return;
  }
  source.allow_stream_order();
  Event e;
  uint64_t n = 0;
  while (source.next(&e)) {
    if ((++n & 0xfff) == 0) tick();
    days.add(e);
  }
  tick();
  days.finish();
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
  std::vector<std::vector<StoredEvent>> events;  // per employee, for the HTML events page
  if (const uint32_t streams = source.read_streams_apart(); streams > 0) {
    read_apart(kind, source, streams, range, days, events, tick);
  } else {
    source.allow_stream_order();  // pairing is per employee; rows are put in order at the end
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
  events.resize(days.employees().size());
  if (format == Format::html) {
    html_page(kind, days, source, range, heading, events, out);
  } else {
    days_table(format, days, source, range, heading, out);
  }
  out.flush();
}

}  // namespace report
