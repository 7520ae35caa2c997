// The PC speaker as a square wave on SDL's audio.  The device runs only
// while a tone sounds, so silence costs nothing; a machine without sound
// stays silent, never fails.
#pragma once

#include <atomic>
#include <cstdint>

namespace sdl {

class Speaker {
 public:
  Speaker() = default;
  ~Speaker();
  Speaker(const Speaker&) = delete;
  Speaker& operator=(const Speaker&) = delete;

  // Starts SDL's audio ahead of the first tone, so that it sounds at once.
  void prepare();
  void sound(unsigned hz);
  void nosound();
  void close();

 private:
  bool ensure_device();
  static void fill(void* self, uint8_t* stream, int len);

  uint32_t device_ = 0;  // SDL_AudioDeviceID
  bool failed_ = false;
  int rate_ = 0;
  std::atomic<unsigned> tone_hz_{0};
  double phase_ = 0;  // audio thread only
};

}  // namespace sdl
