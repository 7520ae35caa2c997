// A mouse driver with the int 0x33 behaviour the station relies on, fed by
// whatever pointer device the host has.  Both hosts share it, so the
// show/hide counting and the click latching are the same in tests and in
// production.
#pragma once

#include "host/host.h"

namespace host {

class MouseDriver {
 public:
  // `present` false: no pointer device; every call changes nothing and the
  // status reads button 0 at (0, 0).
  explicit MouseDriver(bool present = true) : present_(present) {}

  // Input from the device, in frame pixels.  A press is kept, with the
  // position where it happened, until the next status read reports it.
  void moved(int x, int y);
  void pressed(int button_bit);
  void released(int button_bit);

  // While the station waits for a key in a blocking read, no loop polls the
  // mouse: presses made then are not kept, so that no click nobody saw is
  // acted on later.
  void set_key_wait(bool waiting) { key_wait_ = waiting; }

  // One driver call.
  void call(const Regs& in, Regs* out);

  // The system pointer is shown only while the counter is 0.
  bool pointer_visible() const { return present_ && counter_ == 0; }
  int counter() const { return counter_; }
  // A press that no status read has reported yet.
  bool press_unread() const { return latched_ != 0; }
  bool present() const { return present_; }

 private:
  bool present_;
  int counter_ = -1;  // hidden until the first show after a reset
  int x_ = 0, y_ = 0;
  int down_ = 0;      // buttons held now
  int latched_ = 0;   // buttons pressed since the last status read
  int press_x_ = 0, press_y_ = 0;  // where the last of them was pressed
  bool key_wait_ = false;
  int min_x_ = 0, max_x_ = 639, min_y_ = 0, max_y_ = 479;
};

}  // namespace host
