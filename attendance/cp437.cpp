/*
 * Turns code page 437 bytes into UTF-8 through a 256-entry table built once at start-up.
 * append_utf8 copies printable ASCII straight through and looks up the other bytes; to_utf8 wraps
 * it for a fresh string.
 */
#include "attendance/cp437.h"

#include "stationdir/code_page.h"

namespace attendance {

namespace {

// The UTF-8 of every byte, made once from the code page's table.
struct Utf8Table {
  char bytes[256][4] = {};
  unsigned char size[256] = {};
  Utf8Table() {
    for (int b = 0; b < 256; ++b) {
      const char32_t c = b == 0 ? U'\uFFFD' : stationdir::kCodePage437[b];
      char* out = bytes[b];
      if (c < 0x80) {
        out[0] = static_cast<char>(c);
        size[b] = 1;
      } else if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        size[b] = 2;
      } else {
        // Three bytes reach U+FFFF, the widest case handled here: U+FFFD, the entry for byte 0,
        // gives EF BF BD.
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        size[b] = 3;
      }
    }
  }
};

const Utf8Table kUtf8;

}  // namespace

void append_utf8(std::string& out, std::string_view text) {
  for (const char c : text) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7f) {
      out += c;
    } else {
      out.append(kUtf8.bytes[b], kUtf8.size[b]);
    }
  }
}

std::string to_utf8(std::string_view text) {
  std::string out;
  // A lower bound only: a looked-up byte may take up to three.
  out.reserve(text.size());
  append_utf8(out, text);
  return out;
}

}  // namespace attendance
