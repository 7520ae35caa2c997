/*
 * Sorts an employee's events into day rows as they arrive and keeps between them only the last
 * status and the in still open. add() files each event under its date, then decides whether it
 * repeats the last one, opens a stretch, closes one or stays unpaired. Remarks are collected in
 * pieces, because some become known only later; finish() orders and joins them, so it must run
 * before the remark texts are read or absorb() joins builders. employees_ and states_ grow
 * together and share one index until finish() empties the states.
 */
#include "report/pairing.h"

#include <algorithm>
#include <cstdio>

namespace report {

namespace {

int32_t seconds_of_day(const attendance::LocalDateTime& t) { return t.hour * 3600 + t.minute * 60 + t.second; }

}  // namespace

// Digits by hand: these run for every row of a report.
std::string clock_text(int32_t s) {
  const int h = s / 3600, m = s / 60 % 60, sec = s % 60;
  // The array has no terminating zero, so the length is passed below; 3725 gives 1, 2 and 5, hence
  // "01:02:05".
  const char text[8] = {static_cast<char>('0' + h / 10),   static_cast<char>('0' + h % 10),   ':',
                        static_cast<char>('0' + m / 10),   static_cast<char>('0' + m % 10),   ':',
                        static_cast<char>('0' + sec / 10), static_cast<char>('0' + sec % 10)};
  return std::string(text, 8);
}

std::string date_text(int date) {
  const int y = date / 10000, m = date / 100 % 100, d = date % 100;
  const char text[10] = {static_cast<char>('0' + y / 1000),     static_cast<char>('0' + y / 100 % 10),
                         static_cast<char>('0' + y / 10 % 10),  static_cast<char>('0' + y % 10),
                         '-',
                         static_cast<char>('0' + m / 10),       static_cast<char>('0' + m % 10),
                         '-',
                         static_cast<char>('0' + d / 10),       static_cast<char>('0' + d % 10)};
  return std::string(text, 10);
}

std::string status_word(const PairingRules& rules, int status) {
  // The mask keeps the index inside the 256-bit sets, while the text shows the number unmasked. A
  // status in both sets reads "in", just as add() tests for an in first.
  const std::size_t s = static_cast<std::size_t>(status) & 0xff;
  return rules.in[s] ? "in" : rules.out[s] ? "out" : "status " + std::to_string(status);
}

// zone_ may refer to what own_zone_ holds, so own_zone_ must stay declared before it: members are
// initialised in declaration order. A shared zone must outlive the builder.
DaysBuilder::DaysBuilder(PairingRules rules, bool with_marks, attendance::LocalTimeZone* zone)
    : rules_(rules),
      with_marks_(with_marks),
      own_zone_(zone ? nullptr : std::make_unique<attendance::LocalTimeZone>()),
      zone_(zone ? *zone : *own_zone_) {}

uint32_t DaysBuilder::employee_of(const Event& e) {
  // Each stream has 256 slots, so stream 2, staff 5 is slot 517; staff must lie in 0 to 255 or it
  // would land on another stream's slots. Entries hold the index plus one, which lets the zeros
  // from resize() mean "not seen yet".
  const std::size_t slot = static_cast<std::size_t>(e.stream) * 256 + static_cast<std::size_t>(e.staff);
  if (slot >= index_.size()) index_.resize(slot + 256, 0);
  if (index_[slot] == 0) {
    employees_.push_back({e.stream, e.staff, {}, {}});
    states_.emplace_back();
    index_[slot] = static_cast<int32_t>(employees_.size());
  }
  return static_cast<uint32_t>(index_[slot] - 1);
}

// Rows stay sorted by date with one row a day. The reference returned holds only until the next
// row is added, since that may move the others.
DayRow& DaysBuilder::row_for(Employee& emp, int date) {
  auto& rows = emp.rows;
  if (rows.empty() || rows.back().date < date) {
    rows.push_back({});
    rows.back().date = date;
    rows.back().not_paired = !rules_.configured();
    return rows.back();
  }
  if (rows.back().date == date) return rows.back();
  // The log went back in time: the day may have a row already.
  auto it = std::lower_bound(rows.begin(), rows.end(), date, [](const DayRow& r, int d) { return r.date < d; });
  if (it == rows.end() || it->date != date) {
    it = rows.insert(it, DayRow{});
    it->date = date;
    it->not_paired = !rules_.configured();
  }
  return *it;
}

void DaysBuilder::remark(Employee& emp, int date, int32_t at, RemarkKind kind, std::string text, bool exception) {
  DayRow& row = row_for(emp, date);
  if (exception) ++row.exceptions;
  // Index 0 means no remark, and its entry is the empty text both vectors start with. They grow
  // together, so one index serves both.
  if (row.remarks == 0) {
    row.remarks = static_cast<uint32_t>(remarks_.size());
    remarks_.emplace_back();
    remark_parts_.emplace_back();
  }
  remark_parts_[row.remarks].push_back({at, {kind, exception, std::move(text)}});
}

void DaysBuilder::mark(Employee& emp, const attendance::LocalDateTime& t) {
  if (!with_marks_) return;
  const int32_t s = seconds_of_day(t);
  emp.marks.push_back({t.date_key(), s, s, false, false});
}

void DaysBuilder::bar(Employee& emp, const Open& from, const attendance::LocalDateTime& to) {
  if (!with_marks_) return;
  // A bar from 22:00 to 06:00 becomes 79200 to 86400 on the first day and 0 to 21600 on the day of
  // the out.
  const int32_t start = seconds_of_day(from.when), end = seconds_of_day(to);
  if (from.when.date_key() == to.date_key()) {
    emp.marks.push_back({to.date_key(), start, end, false, false});
    return;
  }
  emp.marks.push_back({from.when.date_key(), start, 86400, false, true});
  emp.marks.push_back({to.date_key(), 0, end, true, false});
}

void DaysBuilder::unpaired_in(Employee& emp, const Open& open, RemarkKind kind, const char* why) {
  row_for(emp, open.when.date_key()).has_unpaired = true;
  remark(emp, open.when.date_key(), seconds_of_day(open.when), kind,
         "in " + clock_text(seconds_of_day(open.when)) + " without out" + why);
  // add() draws nothing for an in when it comes, since a bar may yet cover it; its single mark is
  // made here once no pair is possible.
  mark(emp, open.when);
}

void DaysBuilder::add(const Event& e) {
  const uint32_t id = employee_of(e);
  Employee& emp = employees_[id];
  State& st = states_[id];
  const int date = e.when.date_key();
  const int32_t sec = seconds_of_day(e.when);

  if (e.correction != nullptr) {
    remark(emp, date, sec, RemarkKind::correction, status_word(rules_, e.status) + " " + clock_text(sec) + " " + e.correction->note,
           false);
    // A voided punch leaves its remark, and a row if the day had none, but is not counted and
    // touches neither the open in nor the repeat window.
    if (e.correction->voided) return;
  }
  DayRow& row = row_for(emp, date);
  // Tested by count, not by whether the row is new: a voided punch may have made the row with
  // first still 0, which std::min would then keep.
  if (row.events == 0) {
    row.first = row.last = sec;
  } else {
    row.first = std::min(row.first, sec);
    row.last = std::max(row.last, sec);
  }
  ++row.events;

  const attendance::Instant at = zone_.instant(e.when);
  // The window runs from the previous event even if that was itself a repeat: with 60 seconds
  // allowed, the same status at 0, 50 and 100 gives two repeats. An event stamped before the
  // previous one is not a repeat.
  const bool repeat = st.has_last && st.last_status == e.status && at.utc_seconds >= st.last_utc &&
                      at.utc_seconds - st.last_utc <= rules_.repeat_seconds;
  st.has_last = true;
  st.last_status = e.status;
  st.last_utc = at.utc_seconds;
  const bool is_in = rules_.in[static_cast<std::size_t>(e.status)];
  const bool is_out = rules_.out[static_cast<std::size_t>(e.status)];
  // Every time a clock change makes doubtful is named; it is an open
  // exception only where it is paired.
  if (at.kind != attendance::LocalKind::unique)
    remark(emp, date, sec, RemarkKind::clock_change,
           clock_text(sec) + (at.kind == attendance::LocalKind::ambiguous
                                  ? " occurs twice (clock change): the earlier taken"
                                  : " does not exist (clock change): read as the time before the change"),
           rules_.configured() && (is_in || is_out) && !repeat);
  if (repeat) {
    remark(emp, date, sec, RemarkKind::repeat, "status " + std::to_string(e.status) + " repeated at " + clock_text(sec));
    mark(emp, e.when);
    // Leaving here keeps an open in at its first time, so a doubled in does not shorten the shift.
    return;
  }
  if (!rules_.configured()) {
    mark(emp, e.when);
    return;
  }
  if (is_in) {
    if (st.open.any) unpaired_in(emp, st.open, RemarkKind::in_without_out, "");
    st.open = {true, at.utc_seconds, e.when};
    return;
  }
  if (!is_out) {
    mark(emp, e.when);
    return;
  }
  // Meaningful only while an in is open, which both uses below check. Taken from UTC, so 22:00 to
  // 06:00 over a night that skips an hour is 25200 seconds, not 28800. A shift of exactly the
  // longest length still pairs.
  const int64_t elapsed = at.utc_seconds - st.open.utc;
  if (st.open.any && elapsed >= 0 && elapsed <= int64_t{rules_.max_shift_hours} * 3600) {
    // The whole time goes to the day of the in, even past midnight. The day of the out counts a
    // shift end instead, so that a day holding nothing else is not taken as present.
    DayRow& start = row_for(emp, st.open.when.date_key());
    start.worked += elapsed;
    start.has_pair = true;
    bar(emp, st.open, e.when);
    if (st.open.when.date_key() != date) {
      ++row_for(emp, date).shift_ends;
      remark(emp, date, sec, RemarkKind::shift_end,
             "out " + clock_text(sec) + " ends the shift begun " + date_text(st.open.when.date_key()), false);
    }
  } else {
    // The in is reported on its own day, then the out on this one. The text built for `why` is a
    // temporary that lives until the call ends, long enough because unpaired_in() copies it.
    if (st.open.any)
      unpaired_in(emp, st.open, elapsed < 0 ? RemarkKind::in_without_out : RemarkKind::longer_than_shift,
                  elapsed < 0 ? " (the next out is stamped earlier)"
                              : (" within " + std::to_string(rules_.max_shift_hours) + " h").c_str());
    DayRow& here = row_for(emp, date);
    here.has_unpaired = true;
    remark(emp, date, sec, RemarkKind::out_without_in, "out " + clock_text(sec) + " without in");
    mark(emp, e.when);
  }
  // An out uses up the open in whether or not they paired, so a further out has no in to pair
  // with.
  st.open.any = false;
}

void DaysBuilder::finish() {
  for (std::size_t i = 0; i < employees_.size(); ++i) {
    if (states_[i].open.any) unpaired_in(employees_[i], states_[i].open, RemarkKind::in_without_out, "");
    states_[i].open.any = false;
    auto& marks = employees_[i].marks;
    // By day; bars under single events, so that a mark on a bar shows.
    auto before = [](const Mark& a, const Mark& b) {
      // A shift ending exactly at midnight leaves a carried bar from 0 to 0, so equal start and
      // end alone do not make a single event.
      const bool a_single = a.end == a.start && !a.carried && !a.continues;
      const bool b_single = b.end == b.start && !b.carried && !b.continues;
      if (a.date != b.date) return a.date < b.date;
      if (a_single != b_single) return b_single;
      return a.start < b.start;
    };
    // Marks come by day unless a log goes back in time: then each day's
    // few are put in order on their own, the same order as sorting them all.
    if (std::is_sorted(marks.begin(), marks.end(), [](const Mark& a, const Mark& b) { return a.date < b.date; })) {
      for (auto day = marks.begin(); day != marks.end();) {
        auto day_end = day + 1;
        while (day_end != marks.end() && day_end->date == day->date) ++day_end;
        // Insertion costs grow with the square of the count, so a longer day goes to stable_sort.
        // Swapping only when strictly before keeps equal marks in their order of arrival.
        if (day_end - day <= 32) {
          for (auto m = day + 1; m < day_end; ++m)  // insertion: stable, and fast for a day's few
            for (auto k = m; k != day && before(*k, *(k - 1)); --k) std::iter_swap(k, k - 1);
        } else {
          std::stable_sort(day, day_end, before);
        }
        day = day_end;
      }
    } else {
      std::stable_sort(marks.begin(), marks.end(), before);
    }
  }
  // A row's remarks in the order of the times they name (an in without
  // out is known only at the next in, or at the end).
  if (keep_items_) items_.resize(remark_parts_.size());
  for (std::size_t i = 1; i < remark_parts_.size(); ++i) {
    auto& parts = remark_parts_[i];
    if (parts.empty()) continue;
    // An in at 08:00 found unpaired at 17:00 is added after a remark about 12:00 and moves before
    // it here; remarks on the same second keep their order.
    std::stable_sort(parts.begin(), parts.end(), [](const PendingRemark& a, const PendingRemark& b) { return a.at < b.at; });
    std::string& text = remarks_[i];
    for (std::size_t k = 0; k < parts.size(); ++k) {
      if (k > 0) text += "; ";
      text += parts[k].item.text;
    }
    // The texts are moved out, so this must follow the joining above.
    if (keep_items_)
      for (PendingRemark& part : parts) items_[i].push_back(std::move(part.item));
  }
  // Only the rows are needed from here on.
  remark_parts_ = {{}};
  states_ = {};
  // With the index gone employee_of() would enter a known employee anew, so neither it nor add()
  // may be called after this.
  index_ = {};
}

void DaysBuilder::absorb(DaysBuilder&& other) {
  // With three remarks here base is 3, so the other builder's remark 1 becomes 4, the place its
  // text takes when appended below.
  const auto base = static_cast<uint32_t>(remarks_.size() - 1);  // both hold the empty remark 0
  for (Employee& emp : other.employees_) {
    for (DayRow& row : emp.rows)
      if (row.remarks != 0) row.remarks += base;
    employees_.push_back(std::move(emp));
  }
  remarks_.insert(remarks_.end(), std::make_move_iterator(other.remarks_.begin() + 1),
                  std::make_move_iterator(other.remarks_.end()));
  if (keep_items_) {
    // Padding to the length of the texts before and after keeps items and texts at the same index,
    // even when the other builder kept no items.
    items_.resize(base + 1);
    if (other.items_.size() > 1)
      items_.insert(items_.end(), std::make_move_iterator(other.items_.begin() + 1),
                    std::make_move_iterator(other.items_.end()));
    items_.resize(remarks_.size());
  }
  other.items_.clear();
  other.employees_.clear();
  other.remarks_.resize(1);
}

std::string DaysBuilder::worked_text(const DayRow& row) const {
  char text[24];
  return std::string(text, put_worked(text, row));
}

std::size_t DaysBuilder::put_worked(char* out, const DayRow& row) const {
  // By the row, not by this builder's rules: rows absorbed from builders
  // of other rules keep their own.
  if (row.not_paired) return 0;
  // A day with a pair shows that pair's time despite an unpaired event; a day with neither, such
  // as one that only ends a shift, shows 0:00.
  if (!row.has_pair && row.has_unpaired) return 0;
  const int64_t minutes = row.worked / 60;
  uint64_t hours = static_cast<uint64_t>(minutes / 60);
  // Twenty digits hold the largest 64-bit number, and ":MM" brings the total to 23, within the
  // caller's 24 bytes. Digits come lowest first and are copied out backwards; 27059 seconds, cut
  // to 450 minutes, give "7:30".
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + hours % 10);
    hours /= 10;
  } while (hours != 0);
  char* p = out;
  while (n > 0) *p++ = digits[--n];
  *p++ = ':';
  *p++ = static_cast<char>('0' + minutes % 60 / 10);
  *p++ = static_cast<char>('0' + minutes % 10);
  return static_cast<std::size_t>(p - out);
}

}  // namespace report
