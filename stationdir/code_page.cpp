#include "stationdir/code_page.h"

namespace stationdir {

int upper_code_for(char32_t c) {
  for (int code = 128; code < 256; ++code)
    if (kCodePage437[code] == c) return code;
  return -1;
}

}  // namespace stationdir
