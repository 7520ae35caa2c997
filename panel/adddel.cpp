// The Add/Delete panel: the ADD dialog on the left of the divider, the
// DELETE dialog on the right, CLOSE below.  Every outcome is one line of
// text that stays until a later clearing covers it.
#include <cstring>

#include "graphics/graphics.h"
#include "mouse/rascal.h"
#include "host/host.h"
#include "host/keys.h"
#include "panel/panel.h"
#include "register/register_file.h"
#include "screens/button.h"

namespace {

constexpr unsigned kIdleMs = host::kIdleWaitMs;
constexpr int kRed = 4, kLightGreen = 10;

// Black with the background fill, as every clearing of the panel but CLOSE.
void clear_area(int left, int top, int right, int bottom) {
  setfillstyle(0, 1);
  bar(left, top, right, bottom);
}

void message(int x, int y, int colour, const char* text) {
  setcolor(colour);
  settextstyle(0, 0, 1);
  outtextxy(x, y, text);
}

// Copies the text entry's result into `field`, cut to the field's
// capacity; true when the whole text fitted.
template <std::size_t N>
bool copy_from_entry(char (&field)[N]) {
  const char* str = entered_text();
  const std::size_t len = strnlen(str, sizeof EntryField::str);
  const std::size_t kept = len < N - 1 ? len : N - 1;
  std::memcpy(field, str, kept);
  field[kept] = '\0';
  return kept == len;
}

// A staff number the logging unit can send: 0 to 255 in decimal, no
// leading zeros, since the intake looks up exactly that text.
bool is_frame_stno(const char* stno) {
  const std::size_t len = std::strlen(stno);
  if (len == 0 || len > 3) return false;
  if (stno[0] == '0' && len > 1) return false;
  int value = 0;
  for (std::size_t i = 0; i < len; ++i) {
    if (stno[i] < '0' || stno[i] > '9') return false;
    value = value * 10 + (stno[i] - '0');
  }
  return value <= 255;
}

// Why the new record cannot be added, or nullptr when it can.  Every text
// fits the area of the success line (x 20 to 283: 33 cells).
const char* refusal(const logging& l) {
  if (l.name[0] == '\0') return "Name is empty.";
  if (l.stno[0] == '\0') return "Staff No is empty.";
  if (!is_frame_stno(l.stno)) return "Staff No must be 0 to 255.";
  // A piece of a record at the end would misalign the new one.
  if (register_damaged()) return "Register is damaged; not added.";
  switch (register_changeable()) {
    case Changeable::read_only:
      return "Register is read-only; not added.";
    case Changeable::gone:
      return "Register file is gone; not added.";
    case Changeable::unreadable:
      return "Register could not be read.";
    case Changeable::yes:
      break;
  }
  logging found;
  int position = 0;
  switch (lookup_staff(l.stno, &found, &position, nullptr)) {
    case Lookup::found:
      return "Staff No is already registered.";
    case Lookup::unreadable:
      return "Register could not be read.";
    case Lookup::not_found:
      break;
  }
  if (!is_plain_log_name(l.name)) return "Name is not a usable file name.";
  return nullptr;
}

struct Panel {
  int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  int c = 0;
  int button = 0, x = 0, y = 0;

  // The panel's buttons; every hit box is its face.  The dialogs' OK and
  // CANCEL sit under the dialog they belong to.
  Button add() const { return {120, 80, 165, 100, 132, 132, "ADD", keys::kCtrlA}; }
  Button del() const { return {450, 80, 515, 100, 462, 462, "DELETE", keys::kCtrlD}; }
  Button close() const { return {x2 - 30, y2 + 150, x2 + 30, y2 + 170, x2 - 18, x2 - 10, "CLOSE", keys::kCtrlL}; }
  Button add_ok() const { return {60, y2 + 80, 105, y2 + 100, 72, 72, "OK", keys::kCtrlO}; }
  Button add_cancel() const { return {180, y2 + 80, 245, y2 + 100, 192, 200, "CANCEL", keys::kCtrlA}; }
  Button del_ok() const { return {390, y2 + 80, 435, y2 + 100, 402, 402, "OK", keys::kCtrlO}; }
  Button del_cancel() const { return {530, y2 + 80, 595, y2 + 100, 542, 550, "CANCEL", keys::kCtrlA}; }

  void raised_add() const { add().draw_raised(); }
  void raised_delete() const { del().draw_raised(); }
  void raised_close() const { close().draw_raised(); }

  void clear_narrow_left() const { clear_area(10, 150, x2 - 50, 350); }
  void clear_right() const { clear_area(x2 + 10, 150, x1 - 10, 350); }
  void clear_wide_left() const { clear_area(10, 120, x2 - 10, 350); }
  void clear_lower_left() const { clear_area(10, 150, x2 - 10, 350); }

  // The confirmation loop of either dialog: waits until OK or CANCEL is
  // chosen, OK tested first in every pass.  `c` is cleared at the start of
  // every pass, so the key that opened the dialog neither confirms nor
  // cancels it.  Both actions end the loop with `c` = 0.
  template <class OnOk, class OnCancel>
  void confirm(const Button& ok, const Button& cancel, OnOk on_ok, OnCancel on_cancel) {
    for (bool o_loop = true; o_loop;) {
      c = 0;
      srascal();
      grascal(&button, &x, &y);
      const bool key_read = kbhit();
      if (key_read) c = getch();
      bool ran = false;
      if (ok.chosen_by(button, x, y, c)) {
        hrascal();
        on_ok();
        o_loop = false;
        c = 0;
        ran = true;
      }
      if (cancel.chosen_by(button, x, y, c)) {
        hrascal();
        on_cancel();
        o_loop = false;
        c = 0;
        ran = true;
      }
      if (!key_read && !ran) host::console().idle(kIdleMs);
    }
  }

  void add_dialog() {
    hrascal();
    clear_narrow_left();
    clear_right();
    add().draw_pressed();
    add_ok().draw_raised();
    add_cancel().draw_raised();
    raised_delete();
    setcolor(kRed);
    settextstyle(0, 0, 1);
    outtextxy(20, 150, "Employee Name :");
    outtextxy(20, 200, "Staff No      :");

    logging l;
    std::memset(&l, 0, sizeof l);
    getgraphtext(150, 150);
    copy_from_entry(l.name);  // the field delivers at most 19 characters
    getgraphtext(150, 200);
    // A staff number cut here keeps five characters, more than any number
    // up to 255 has, so the checks below refuse it.
    copy_from_entry(l.stno);
    // The current colour: yellow after an echo, else the labels' red.
    outtextxy(110, 290, "CONFORM!!!");

    confirm(
        add_ok(), add_cancel(),
        [&] {
          add_ok().draw_pressed();
          raised_add();
          // Checked before anything is written, so a refused record never
          // reaches the register.
          const char* refused = refusal(l);
          const bool added = refused == nullptr && append_record(l, nullptr);
          clear_wide_left();
          if (added) {
            message(20, 210, kLightGreen, "New Employee Added to the Server.");
          } else {
            message(20, 210, kRed, refused != nullptr ? refused : "Employee NOT added: disk error.");
          }
        },
        [&] {
          add_cancel().draw_pressed();
          raised_add();
          clear_wide_left();
          message(20, 210, kRed, "Entered Details was cancelled.");
        });
  }

  void delete_dialog() {
    hrascal();
    clear_right();
    clear_narrow_left();
    del().draw_pressed();
    del_ok().draw_raised();
    del_cancel().draw_raised();
    raised_add();
    setcolor(kRed);
    settextstyle(0, 0, 1);
    outtextxy(340, 180, "Staff No   :");

    char ano[10];
    getgraphtext(x2 + 130, 180);
    // A longer text is not cut to fit: no record can hold it.
    const bool ano_fitted = copy_from_entry(ano);
    outtextxy(450, 240, "CONFORM!!!");

    confirm(
        del_ok(), del_cancel(),
        [&] {
          del_ok().draw_pressed();
          raised_delete();
          int removed = 0;
          // What ADD may not change, DELETE may not either.
          const Changeable changeable = register_changeable();
          const bool rewritten =
              ano_fitted && changeable == Changeable::yes && delete_staff(ano, &removed, nullptr);
          clear_right();
          clear_lower_left();
          if (changeable == Changeable::read_only) {
            message(x2 + 15, 210, kRed, "Register is read-only; not deleted.");
          } else if (changeable == Changeable::gone) {
            message(x2 + 15, 210, kRed, "Register file is gone; not deleted.");
          } else if (rewritten && removed > 0) {
            message(x2 + 15, 210, kLightGreen, "EMPLOYEE Deleted from the Server.");
          } else if (rewritten || !ano_fitted) {
            message(x2 + 15, 210, kRed, "No employee has that Staff No.");
          } else {
            message(x2 + 15, 210, kRed, "Delete failed; register kept.");
          }
        },
        [&] {
          del_cancel().draw_pressed();
          raised_delete();
          clear_right();
          message(x2 + 15, 210, kRed, "Employee is Not Delete from the Server.");
        });
  }

  void run() {
    x1 = getmaxx();
    y1 = getmaxy();
    x2 = x1 / 2;
    y2 = y1 / 2;
    raised_add();
    raised_delete();
    raised_close();
    setcolor(8);
    line(x2, 60, x2, 370);

    for (bool c_loop = true; c_loop;) {
      srascal();
      grascal(&button, &x, &y);
      // `c` is not cleared between passes: a key that opens nothing stays.
      bool busy = false;
      if (kbhit()) {
        c = getch();
        busy = true;
      }
      if (add().chosen_by(button, x, y, c)) {
        add_dialog();
        busy = true;
      }
      if (del().chosen_by(button, x, y, c)) {
        delete_dialog();
        busy = true;
      }
      if (close().chosen_by(button, x, y, c)) {
        hrascal();
        setfillstyle(1, 0);
        bar(4, 41, x1 - 4, y1 - 53);
        c_loop = false;
        c = 0;
        busy = true;
      }
      if (!busy) host::console().idle(kIdleMs);
    }
  }
};

}  // namespace

int adddel() {
  Panel panel;
  panel.run();
  return 0;
}
