/*
 * Draws a palette frame in software: each pixel byte is looked up in the palette into a 32-bit
 * staging surface, which is then scaled into the window's own surface. open() prepares SDL, the
 * window and the staging surface and draws once through show(); close() also cleans up after an
 * open() that failed halfway. The layout show() keeps current (scale_, left_, top_) is what the
 * pointer methods use to turn window positions into frame pixels.
 */
#include "sdl/window.h"

#include <SDL.h>
#include <SDL_syswm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "messages/shown_value.h"
#include "sdl/x11_errors.h"

namespace sdl {

namespace {

constexpr int kMaxFrameSide = 4096;

bool headless(const char* driver) {
  return driver == nullptr || std::strcmp(driver, "dummy") == 0 || std::strcmp(driver, "offscreen") == 0;
}

// SDL falls back to its headless drivers when no window system answers;
// they show nothing, so they count only when the user asked for one.
bool headless_by_accident() {
  const char* asked = std::getenv("SDL_VIDEODRIVER");
  return headless(SDL_GetCurrentVideoDriver()) && (asked == nullptr || *asked == '\0');
}

// Doubles the frame only when twice its size and the margin fit: 640x480 needs 1344x1024 usable
// pixels, so a 1280x1024 screen gets 1.
int automatic_scale(int width, int height) {
  constexpr int kMargin = 64;  // room for the window frame and panels
  SDL_Rect usable{};
  if (SDL_GetDisplayUsableBounds(0, &usable) != 0) return 1;
  return usable.w >= 2 * width + kMargin && usable.h >= 2 * height + kMargin ? 2 : 1;
}

// Rounds down for a positive b, where plain division rounds toward zero: floor_div(-1, 2) is -((1
// + 2 - 1) / 2) = -1, not 0.
int floor_div(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

}  // namespace

bool FrameWindow::open(const host::Frame& frame, const Options& options, std::string* reason) {
  if (window_ != nullptr) {
    *reason = "the display is already open";
    return false;
  }
  if (frame.pixels == nullptr || frame.palette == nullptr || frame.width <= 0 || frame.height <= 0 ||
      frame.width > kMaxFrameSide || frame.height > kMaxFrameSide) {
    *reason = "bad frame size";
    return false;
  }
  x11::install_error_handlers();
  // The window's surface in plain memory, never a texture of a GPU renderer.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
    *reason = SDL_GetError();
    return false;
  }
  if (headless_by_accident()) {
    const char* display = std::getenv("DISPLAY");
    *reason = display == nullptr || *display == '\0'
                  ? std::string("DISPLAY is not set and no other video driver answered")
                  : "the X server at DISPLAY=" + messages::shown(display) + " cannot be used";
    SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
    return false;
  }
  frame_ = frame;
  fullscreen_ = options.fullscreen;
  // Full screen, the 1 is only a start: the first show() lays the frame out and sets the real
  // scale.
  scale_ = fullscreen_ ? 1 : options.scale > 0 ? options.scale : automatic_scale(frame.width, frame.height);
  // No surface has the size -1, so the first show() must compute a layout and blacken the border.
  laid_width_ = laid_height_ = -1;
  if (fullscreen_) {
    // Borderless over the whole screen, also where no window manager acts
    // on the request for full screen.
    SDL_Rect screen{};
    if (SDL_GetDisplayBounds(0, &screen) != 0) {
      *reason = std::string("the screen's size is unknown: ") + SDL_GetError();
      close();
      return false;
    }
    window_ = SDL_CreateWindow("ZAVORIN", screen.x, screen.y, screen.w, screen.h,
                               SDL_WINDOW_BORDERLESS | SDL_WINDOW_FULLSCREEN_DESKTOP);
  } else {
    window_ = SDL_CreateWindow("ZAVORIN", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, frame.width * scale_,
                               frame.height * scale_, 0);
  }
  // Without a window staging_ stays null, so the single test below catches either failure.
  if (window_ != nullptr)
    staging_ = SDL_CreateRGBSurfaceWithFormat(0, frame.width, frame.height, 32, SDL_PIXELFORMAT_ARGB8888);
  if (staging_ == nullptr) {
    *reason = SDL_GetError();
    close();
    return false;
  }
  SDL_SysWMinfo wm;
  // SDL fills in the window information only when the struct already carries the version it was
  // compiled for.
  SDL_VERSION(&wm.version);
  if (SDL_GetWindowWMInfo(window_, &wm) && wm.subsystem == SDL_SYSWM_X11) x11_display_ = wm.info.x11.display;
  std::string failure;
  if (!show(&failure)) {
    *reason = failure;
    close();
    return false;
  }
  // X errors come back later than the request that caused them.
  if (x11_display_ != nullptr) XSync(static_cast<::Display*>(x11_display_), False);
  if (const std::string x_failure = x11::failure(); !x_failure.empty()) {
    *reason = x_failure;
    close();
    return false;
  }
  return true;
}

// Leaves SDL's video running, and may be called again: each pointer is tested, then cleared.
void FrameWindow::close() {
  if (staging_ != nullptr) SDL_FreeSurface(staging_);
  if (window_ != nullptr) SDL_DestroyWindow(window_);
  staging_ = nullptr;
  window_ = nullptr;
  x11_display_ = nullptr;
  dirty_ = false;
}

// The largest whole-number scale that fits, at least 1, centred.
void FrameWindow::lay_out(int surface_width, int surface_height) {
  laid_width_ = surface_width;
  laid_height_ = surface_height;
  // A 1920x1080 surface and a 640x480 frame give min(3, 2) = 2, with left_ 320 and top_ 60. A
  // surface smaller than the frame keeps scale 1, and the offsets turn negative.
  scale_ = std::max(1, std::min(surface_width / frame_.width, surface_height / frame_.height));
  left_ = (surface_width - frame_.width * scale_) / 2;
  top_ = (surface_height - frame_.height * scale_) / 2;
}

bool FrameWindow::show(std::string* failure) {
  if (window_ == nullptr) return true;
  // Asked for on every draw, since SDL makes a new surface when the window's size changes and the
  // old pointer is then invalid.
  SDL_Surface* target = SDL_GetWindowSurface(window_);
  if (target == nullptr) {
    *failure = std::string("the window cannot be drawn: ") + SDL_GetError();
    return false;
  }
  if (target->w != laid_width_ || target->h != laid_height_) {
    lay_out(target->w, target->h);
    // The blit below covers only the frame's rectangle, so the border has to be painted whenever
    // the layout moves.
    SDL_FillRect(target, nullptr, SDL_MapRGB(target->format, 0, 0, 0));
  }
  uint32_t argb[host::Frame::kColours];
  for (int i = 0; i < host::Frame::kColours; ++i) argb[i] = 0xFF000000u | frame_.palette[i];
  for (int y = 0; y < frame_.height; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(staging_->pixels) +
                                            static_cast<std::ptrdiff_t>(y) * staging_->pitch);
    const uint8_t* src = frame_.pixels + static_cast<std::ptrdiff_t>(y) * frame_.width;
    // The remainder keeps a pixel byte beyond the palette from reading past argb.
    for (int x = 0; x < frame_.width; ++x) row[x] = argb[src[x] % host::Frame::kColours];
  }
  SDL_Rect placed{left_, top_, frame_.width * scale_, frame_.height * scale_};
  if (SDL_BlitScaled(staging_, nullptr, target, &placed) != 0 || SDL_UpdateWindowSurface(window_) != 0) {
    *failure = std::string("the window cannot be drawn: ") + SDL_GetError();
    return false;
  }
  // Cleared only after a complete draw; a failed one leaves the flag as it was.
  dirty_ = false;
  return true;
}

// With left_ 320 and scale 2, window x 325 is frame x 2, and x 100 gives -110, clamped to 0.
void FrameWindow::to_frame(int window_x, int window_y, int* x, int* y) const {
  *x = std::clamp(floor_div(window_x - left_, scale_), 0, frame_.width - 1);
  *y = std::clamp(floor_div(window_y - top_, scale_), 0, frame_.height - 1);
}

void FrameWindow::keep_pointer_on_frame(int window_x, int window_y) {
  if (!fullscreen_ || window_ == nullptr) return;
  const int x = std::clamp(window_x, left_, left_ + frame_.width * scale_ - 1);
  const int y = std::clamp(window_y, top_, top_ + frame_.height * scale_ - 1);
  // The warp raises a motion event of its own, but at a place on the frame, so it does not set off
  // another.
  if (x != window_x || y != window_y) SDL_WarpMouseInWindow(window_, x, y);
}

void FrameWindow::window_event(int event) {
  if (event == SDL_WINDOWEVENT_EXPOSED || event == SDL_WINDOWEVENT_SIZE_CHANGED || event == SDL_WINDOWEVENT_RESTORED ||
      event == SDL_WINDOWEVENT_SHOWN)
    dirty_ = true;
}

void FrameWindow::show_pointer(bool visible) {
  if (window_ != nullptr) SDL_ShowCursor(visible ? SDL_ENABLE : SDL_DISABLE);
}

bool FrameWindow::has_pointer() const { return !headless(SDL_GetCurrentVideoDriver()); }

}  // namespace sdl
