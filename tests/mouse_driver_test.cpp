// The mouse driver's status read: a kept press reports where it was made,
// and presses during a blocking key read are not kept.
#include <gtest/gtest.h>

#include "host/mouse_driver.h"

namespace {

struct Status {
  int buttons, x, y;
  bool operator==(const Status&) const = default;
};

Status read_status(host::MouseDriver& mouse) {
  host::Regs in, out;
  in.ax = 3;
  mouse.call(in, &out);
  return {out.bx, out.cx, out.dx};
}

TEST(MouseDriver, APressIsReportedWhereItWasMadeAndOnlyIfSomeoneWasListening) {
  struct Case {
    const char* what;
    bool during_key_wait;
    bool released;
    Status first, second;
  } cases[] = {
      {"click, then the pointer moves on", false, true, {1, 10, 20}, {0, 300, 400}},
      {"press held while the pointer moves", false, false, {1, 10, 20}, {1, 300, 400}},
      {"click during a key read", true, true, {0, 300, 400}, {0, 300, 400}},
      {"press during a key read, still held", true, false, {1, 300, 400}, {1, 300, 400}},
  };
  for (const Case& c : cases) {
    host::MouseDriver mouse;
    mouse.set_key_wait(c.during_key_wait);
    mouse.moved(10, 20);
    mouse.pressed(1);
    if (c.released) mouse.released(1);
    mouse.moved(300, 400);
    mouse.set_key_wait(false);
    EXPECT_EQ(read_status(mouse), c.first) << c.what;
    EXPECT_EQ(read_status(mouse), c.second) << c.what;
  }
}

}  // namespace
