// The station's window: the frame shown at a whole-number scale, in a
// window of its own or over the whole screen, centred on black.  The CPU
// draws it into the window's own surface: a 640x480 16-colour screen needs
// no GPU, and leaving the GL stack out spares its memory and threads and
// its failures under a tight memory limit.
#pragma once

#include <string>

#include "host/host.h"

struct SDL_Window;
struct SDL_Surface;

namespace sdl {

class FrameWindow {
 public:
  struct Options {
    int scale = 0;            // 1..8; 0: chosen from the screen (ignored full screen)
    bool fullscreen = false;  // the largest scale that fits, the pointer kept on the frame
  };

  FrameWindow() = default;
  ~FrameWindow() { close(); }
  FrameWindow(const FrameWindow&) = delete;
  FrameWindow& operator=(const FrameWindow&) = delete;

  // Starts SDL's video, opens the window and shows `frame` once.  False with
  // a reason when no usable display answers or the window cannot be drawn.
  bool open(const host::Frame& frame, const Options& options, std::string* reason);
  void close();
  bool is_open() const { return window_ != nullptr; }

  void mark_dirty() { dirty_ = true; }
  bool dirty() const { return dirty_; }
  // Shows the frame as it is now.  False with a reason when the window
  // cannot be drawn any more.
  bool show(std::string* failure);

  // A position in window pixels as a frame pixel, clamped to the frame.
  void to_frame(int window_x, int window_y, int* x, int* y) const;
  // Full screen, a pointer that moved onto the black border is put back on
  // the nearest pixel of the frame.  (SDL's own confinement would only
  // clamp the positions it reports, and leave the pointer where it is.)
  void keep_pointer_on_frame(int window_x, int window_y);
  // SDL's window events (SDL_WindowEventID): uncovered or resized.
  void window_event(int event);
  void show_pointer(bool visible);
  // False for SDL's headless drivers, which have no pointer.
  bool has_pointer() const;
  // The X connection (a Display*) when the window lives on X11, else null.
  void* x11_display() const { return x11_display_; }

 private:
  void lay_out(int surface_width, int surface_height);

  SDL_Window* window_ = nullptr;
  SDL_Surface* staging_ = nullptr;  // the frame in true colour, before scaling
  host::Frame frame_;
  bool fullscreen_ = false;
  int scale_ = 1, left_ = 0, top_ = 0;   // where the frame sits in the window
  int laid_width_ = -1, laid_height_ = -1;
  bool dirty_ = false;
  void* x11_display_ = nullptr;
};

}  // namespace sdl
