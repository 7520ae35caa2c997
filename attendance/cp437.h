// Employee names are typed on the station and stored in the PC's code page
// 437; every report shows them in UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace attendance {

// Appends the CP437 bytes `text` to `out` as UTF-8.  Bytes 0x01..0x1F and
// 0x7F become the symbols the PC shows for them (so no control character
// reaches a report); byte 0 becomes U+FFFD.
void append_utf8(std::string& out, std::string_view text);
std::string to_utf8(std::string_view text);

// Number of characters `text` shows as (one per byte in CP437).
inline std::size_t display_width(std::string_view text) { return text.size(); }

}  // namespace attendance
