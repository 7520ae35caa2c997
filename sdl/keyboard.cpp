#include "sdl/keyboard.h"

#include <SDL.h>

#include <algorithm>
#include <cstring>

#include "host/keys.h"
#include "stationdir/code_page.h"

namespace sdl {

namespace {

// Scan codes of the PC keyboard for the keys that read as 0 then a code.
int scan_code(SDL_Keycode sym, SDL_Scancode scancode, uint16_t mods) {
  switch (sym) {
    case SDLK_F1: return 59;
    case SDLK_F2: return 60;
    case SDLK_F3: return 61;
    case SDLK_F4: return 62;
    case SDLK_F5: return 63;
    case SDLK_F6: return 64;
    case SDLK_F7: return 65;
    case SDLK_F8: return 66;
    case SDLK_F9: return 67;
    case SDLK_F10: return 68;
    case SDLK_F11: return 133;
    case SDLK_F12: return 134;
    case SDLK_HOME: return 71;
    case SDLK_UP: return 72;
    case SDLK_PAGEUP: return 73;
    case SDLK_LEFT: return 75;
    case SDLK_RIGHT: return 77;
    case SDLK_END: return 79;
    case SDLK_DOWN: return 80;
    case SDLK_PAGEDOWN: return 81;
    case SDLK_INSERT: return 82;
    case SDLK_DELETE: return 83;
    default: break;
  }
  if (mods & KMOD_NUM) return 0;  // with Num Lock the keypad types digits
  switch (scancode) {
    case SDL_SCANCODE_KP_7: return 71;
    case SDL_SCANCODE_KP_8: return 72;
    case SDL_SCANCODE_KP_9: return 73;
    case SDL_SCANCODE_KP_4: return 75;
    case SDL_SCANCODE_KP_6: return 77;
    case SDL_SCANCODE_KP_1: return 79;
    case SDL_SCANCODE_KP_2: return 80;
    case SDL_SCANCODE_KP_3: return 81;
    case SDL_SCANCODE_KP_0: return 82;
    case SDL_SCANCODE_KP_PERIOD: return 83;
    default: return 0;
  }
}

}  // namespace

bool is_ctrl_chord(uint16_t mods) { return (mods & KMOD_CTRL) != 0 && (mods & (KMOD_RALT | KMOD_MODE)) == 0; }

PcKey translate_key(const SDL_Keysym& key) {
  switch (key.sym) {
    case SDLK_RETURN:
    case SDLK_KP_ENTER: return {PcKey::code, keys::kEnter};
    case SDLK_BACKSPACE: return {PcKey::code, keys::kBackspace};
    case SDLK_ESCAPE: return {PcKey::code, keys::kEsc};
    case SDLK_TAB: return {PcKey::code, keys::kTab};
    default: break;
  }
  if (const int scan = scan_code(key.sym, key.scancode, key.mod)) return {PcKey::scan, scan};
  if (!is_ctrl_chord(key.mod) || (key.mod & KMOD_LALT)) return {};
  if (key.sym >= SDLK_a && key.sym <= SDLK_z) return {PcKey::code, keys::ctrl('A') + (key.sym - SDLK_a)};
  // A non-Latin layout: the letter printed in the Latin position counts.
  if (key.scancode >= SDL_SCANCODE_A && key.scancode <= SDL_SCANCODE_Z)
    return {PcKey::code, keys::ctrl('A') + (key.scancode - SDL_SCANCODE_A)};
  return {};
}

void TextCodes::convert(const char* text, std::size_t size, const std::function<void(int)>& typed) {
  std::size_t i = 0;
  while (i < size) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      if (lead >= 32 && lead <= 126) typed(lead);
      ++i;
      continue;
    }
    std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    len = std::min(len, size - i);
    // One character of two or three bytes; longer ones lie beyond the code
    // page, and a broken sequence is no character.
    char32_t c = len == 2 ? lead & 0x1F : lead & 0x0F;
    bool whole = len == 2 || len == 3;
    for (std::size_t k = 1; whole && k < len; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      whole = (next & 0xC0) == 0x80;
      c = (c << 6) | (next & 0x3F);
    }
    const int code = whole ? stationdir::upper_code_for(c) : -1;
    if (code >= 128) typed(code);  // characters without a code page 437 form are dropped
    i += len;
  }
}

}  // namespace sdl
