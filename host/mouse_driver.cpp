#include "host/mouse_driver.h"

#include <algorithm>

namespace host {

void MouseDriver::moved(int x, int y) {
  x_ = std::clamp(x, min_x_, max_x_);
  y_ = std::clamp(y, min_y_, max_y_);
}

void MouseDriver::pressed(int button_bit) {
  down_ |= button_bit;
  if (key_wait_) return;
  latched_ |= button_bit;
  press_x_ = x_;
  press_y_ = y_;
}

void MouseDriver::released(int button_bit) { down_ &= ~button_bit; }

void MouseDriver::call(const Regs& in, Regs* out) {
  *out = in;
  if (!present_) {
    // No driver answers: AX 0 on reset, nothing moves, nothing is pressed.
    out->ax = 0;
    out->bx = out->cx = out->dx = 0;
    return;
  }
  switch (in.ax) {
    case 0:  // reset and status
      counter_ = -1;
      min_x_ = 0, max_x_ = 639, min_y_ = 0, max_y_ = 479;
      latched_ = 0;
      out->ax = 0xFFFF;
      out->bx = 3;
      break;
    case 1:  // show: the counter rises, never above 0
      if (counter_ < 0) ++counter_;
      break;
    case 2:  // hide
      if (counter_ > -32768) --counter_;
      break;
    case 3:  // position and buttons; a press since the last read counts,
             // where it was made
      out->bx = static_cast<uint16_t>((down_ | latched_) & 7);
      out->cx = static_cast<uint16_t>(latched_ != 0 ? press_x_ : x_);
      out->dx = static_cast<uint16_t>(latched_ != 0 ? press_y_ : y_);
      latched_ = 0;
      break;
    case 7: {  // horizontal range
      int a = static_cast<int16_t>(in.cx), b = static_cast<int16_t>(in.dx);
      min_x_ = std::clamp(std::min(a, b), 0, 639);
      max_x_ = std::clamp(std::max(a, b), 0, 639);
      moved(x_, y_);
      break;
    }
    case 8: {  // vertical range
      int a = static_cast<int16_t>(in.cx), b = static_cast<int16_t>(in.dx);
      min_y_ = std::clamp(std::min(a, b), 0, 479);
      max_y_ = std::clamp(std::max(a, b), 0, 479);
      moved(x_, y_);
      break;
    }
    default:
      break;
  }
}

}  // namespace host
