/*
 * Plays one square-wave tone at a time: sound() and nosound() put the frequency in an atomic and
 * start or pause the device, while SDL's audio thread runs fill(), which reads that atomic once
 * per buffer. The device is opened by the first tone, and a failure is remembered so that later
 * tones return at once.
 */
#include "sdl/speaker.h"

#include <SDL.h>

#include <algorithm>
#include <type_traits>

namespace sdl {

static_assert(std::is_same_v<SDL_AudioDeviceID, uint32_t> && std::is_same_v<Uint8, uint8_t>);

Speaker::~Speaker() { close(); }

void Speaker::prepare() {
  if (SDL_WasInit(SDL_INIT_AUDIO) == 0 && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) failed_ = true;
}

void Speaker::fill(void* self_ptr, uint8_t* stream, int len) {
  auto* self = static_cast<Speaker*>(self_ptr);
  auto* samples = reinterpret_cast<int16_t*>(stream);
  const int count = len / static_cast<int>(sizeof(int16_t));
  const unsigned hz = self->tone_hz_.load();
  const double step = self->rate_ > 0 ? static_cast<double>(hz) / self->rate_ : 0;
  for (int i = 0; i < count; ++i) {
    if (hz == 0) {
      samples[i] = 0;
      continue;
    }
    // phase_ is the place within one wave, 0 to 1, kept between buffers so that the wave runs on
    // unbroken: 1000 Hz steps by 1/48, about 24 samples high, then 24 low.
    samples[i] = self->phase_ < 0.5 ? 6000 : -6000;
    self->phase_ += step;
    if (self->phase_ >= 1.0) self->phase_ -= static_cast<int>(self->phase_);
  }
}

bool Speaker::ensure_device() {
  if (device_ != 0) return true;
  if (failed_) return false;
  if (SDL_WasInit(SDL_INIT_AUDIO) == 0 && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    failed_ = true;
    return false;
  }
  SDL_AudioSpec want{};
  want.freq = 48000;
  want.format = AUDIO_S16SYS;
  want.channels = 1;
  want.samples = 1024;
  want.callback = fill;
  want.userdata = this;
  SDL_AudioSpec have{};
  rate_ = want.freq;
  device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (device_ == 0) {
    failed_ = true;
    return false;
  }
  return true;
}

void Speaker::close() {
  if (device_ != 0) SDL_CloseAudioDevice(device_);
  device_ = 0;
}

void Speaker::sound(unsigned hz) {
  if (hz == 0) {
    nosound();
    return;
  }
  tone_hz_ = std::min(hz, 20000u);
  if (ensure_device()) SDL_PauseAudioDevice(device_, 0);
}

void Speaker::nosound() {
  tone_hz_ = 0;
  if (device_ != 0) SDL_PauseAudioDevice(device_, 1);
}

}  // namespace sdl
