// Which names in a station directory are the station's own files and which
// may be attendance logs: what reports and the forwarder rely on.
#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

#include "stationdir/code_page.h"
#include "stationdir/station_dir.h"

namespace {

TEST(StationDir, TellsStationFilesFromLogNames) {
  struct Case {
    std::string name;
    bool station_file;
    bool log_name;
  };
  const Case cases[] = {
      {"kadrun.dat", true, false},
      {"temp.dat", true, false},
      {"kadrun.conf", true, false},
      {"kadrun.pty", true, false},
      {"kadrun.pty.new", true, false},  // the note while it is written
      {"kadrun.conf.new", true, false},  // the settings while they are rewritten
      {"kadrun.passwd", true, false},    // the password hash, its owner's only
      {"kadrun.passwd.new", true, false},
      {"CLERK", false, true},
      {"JOHN SMITH", false, true},
      {"a.b", false, true},
      {"KADRUN.DAT", false, true},      // names are compared exactly
      {"kadrun.dat.old", false, true},
      {"", false, false},
      {".", false, false},
      {"..", false, false},
      {"sub/CLERK", false, false},
      {"../x", false, false},
      {"/etc/passwd", false, false},
      {std::string("CL\0ERK", 6), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stationdir::is_station_file(c.name), c.station_file);
    EXPECT_EQ(stationdir::is_log_name(c.name), c.log_name);
  }
}

TEST(StationDir, PathInJoinsWithOneSlash) {
  EXPECT_EQ(stationdir::path_in("/srv/st", "kadrun.pty"), "/srv/st/kadrun.pty");
  EXPECT_EQ(stationdir::path_in("/srv/st/", "kadrun.pty"), "/srv/st/kadrun.pty");
  EXPECT_EQ(stationdir::path_in("", "kadrun.pty"), "kadrun.pty");
}

// The code page's one table agrees with the C library's own CP437 for
// every byte that is a character there (1..31 and 127 are the PC's
// symbols, which the converter gives as control characters), and every
// upper byte is found again from its character.  The font's variant
// differs from it only at 16 and 17.
TEST(CodePage, AgreesWithTheCLibraryAndFindsEveryUpperByteAgain) {
  iconv_t to_utf32 = iconv_open("UTF-32LE", "CP437");
  ASSERT_NE(to_utf32, reinterpret_cast<iconv_t>(-1));
  for (int code = 32; code < 256; ++code) {
    if (code == 127) continue;
    char in_byte = static_cast<char>(code);
    unsigned char out_bytes[4] = {};
    char* in = &in_byte;
    char* out = reinterpret_cast<char*>(out_bytes);
    size_t in_left = 1, out_left = sizeof out_bytes;
    ASSERT_NE(iconv(to_utf32, &in, &in_left, &out, &out_left), static_cast<size_t>(-1)) << code;
    const char32_t expected = out_bytes[0] | (out_bytes[1] << 8) | (out_bytes[2] << 16);
    EXPECT_EQ(stationdir::kCodePage437[code], expected) << code;
    if (code >= 128) EXPECT_EQ(stationdir::upper_code_for(expected), code);
  }
  iconv_close(to_utf32);
  EXPECT_EQ(stationdir::upper_code_for(U'A'), -1) << "the upper half only";
  EXPECT_EQ(stationdir::upper_code_for(U'\u20AC'), -1) << "no euro sign in code page 437";
  for (int code = 0; code < 256; ++code)
    if (code != 16 && code != 17) EXPECT_EQ(stationdir::font_glyph_for(static_cast<uint8_t>(code)), stationdir::kCodePage437[code]);
  EXPECT_EQ(stationdir::font_glyph_for(16), U'\u25B6');
  EXPECT_EQ(stationdir::font_glyph_for(17), U'\u25C0');
}

}  // namespace
