// The window's keys as the station reads them: SDL's key presses and typed
// text turned into the PC keyboard's codes.
#include <gtest/gtest.h>

#include <SDL.h>

#include <string>
#include <vector>

#include "host/keys.h"
#include "sdl/keyboard.h"

namespace {

// Builds a key press as SDL reports it, with the layout's key (sym), the physical position
// (scancode) and the modifiers apart; the braces leave the other fields zero.
SDL_Keysym key(SDL_Keycode sym, SDL_Scancode scancode, uint16_t mod = KMOD_NONE) {
  SDL_Keysym k{};
  k.sym = sym;
  k.scancode = scancode;
  k.mod = mod;
  return k;
}

TEST(Keyboard, KeyPressesGiveTheirPcCodes) {
  using sdl::PcKey;
  struct Case {
    const char* what;
    SDL_Keysym key;
    PcKey::Kind kind;
    int value;
  } cases[] = {
      {"Enter", key(SDLK_RETURN, SDL_SCANCODE_RETURN), PcKey::code, keys::kEnter},
      {"keypad Enter", key(SDLK_KP_ENTER, SDL_SCANCODE_KP_ENTER), PcKey::code, keys::kEnter},
      {"Esc", key(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE), PcKey::code, keys::kEsc},
      {"Ctrl+A", key(SDLK_a, SDL_SCANCODE_A, KMOD_LCTRL), PcKey::code, keys::kCtrlA},
      {"right Ctrl+V", key(SDLK_v, SDL_SCANCODE_V, KMOD_RCTRL), PcKey::code, keys::kCtrlV},
      // A Cyrillic layout: the letter in the Latin position counts.
      {"Ctrl+Cyrillic ef on the A key", key(0x0444, SDL_SCANCODE_A, KMOD_LCTRL), PcKey::code, keys::kCtrlA},
      {"Ctrl with AltGr types a character, no chord", key(SDLK_q, SDL_SCANCODE_Q, KMOD_LCTRL | KMOD_RALT),
       PcKey::none, 0},
      {"Ctrl+left Alt is no chord", key(SDLK_a, SDL_SCANCODE_A, KMOD_LCTRL | KMOD_LALT), PcKey::none, 0},
      {"a plain letter comes as text", key(SDLK_a, SDL_SCANCODE_A), PcKey::none, 0},
      {"F1", key(SDLK_F1, SDL_SCANCODE_F1), PcKey::scan, 59},
      {"F12", key(SDLK_F12, SDL_SCANCODE_F12), PcKey::scan, 134},
      {"Delete", key(SDLK_DELETE, SDL_SCANCODE_DELETE), PcKey::scan, 83},
      {"keypad 8 without Num Lock is Up", key(SDLK_KP_8, SDL_SCANCODE_KP_8), PcKey::scan, 72},
      {"keypad 8 with Num Lock types a digit", key(SDLK_KP_8, SDL_SCANCODE_KP_8, KMOD_NUM), PcKey::none, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PcKey got = sdl::translate_key(c.key);
    // The kind must be checked beside the value, since the numbers overlap: 72 is the scan value
    // expected for Up, yet as a character code it is H.
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.value, c.value);
  }
}

TEST(Keyboard, TypedTextGivesCodePage437CodesAndDropsTheRest) {
  struct Case {
    const char* what;
    // UTF-8, with several bytes to a character but at most one code: C3 A9 gives 130, the three
    // bytes of the euro sign nothing. Some literals are split in two because a hex escape takes
    // every hex digit after it, so \xAC followed directly by the letter a would be read as one
    // escape.
    std::string text;
    std::vector<int> codes;
  } cases[] = {
      {"ASCII", "Az9 ~", {'A', 'z', '9', ' ', '~'}},
      {"letters of the code page", "\xC3\xA9\xC3\x9C\xC3\x91", {130, 154, 165}},  // é Ü Ñ
      {"box drawing and a Greek letter", "\xE2\x95\x94\xCE\xB1", {201, 224}},     // ╔ α
      {"without a code page form: the euro sign, an emoji", "\xE2\x82\xAC" "a\xF0\x9F\x98\x80", {'a'}},
      {"control bytes", "\t\x7F" "b\n", {'b'}},
      {"a character cut short", "c\xC3", {'c'}},
      {"a stray continuation byte", "\x80" "d", {'d'}},
  };
  // One converter serves the cases in turn, so each text must give its codes whatever was
  // converted before it, the character cut short included.
  sdl::TextCodes text_codes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int> got;
    // The codes arrive one at a time through the callback, in the order of the text; a dropped
    // character makes no call.
    text_codes.convert(c.text.data(), c.text.size(), [&](int code) { got.push_back(code); });
    EXPECT_EQ(got, c.codes);
  }
}

}  // namespace
