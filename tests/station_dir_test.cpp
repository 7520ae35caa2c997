// Which names in a station directory are the station's own files and which
// may be attendance logs: what reports and the forwarder rely on.
#include <gtest/gtest.h>

#include <string>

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
      {"CLERK", false, true},
      {"KADRUN.DAT", false, true},      // names are compared exactly
      {"kadrun.dat.old", false, true},
      {"", false, false},
      {".", false, false},
      {"..", false, false},
      {"sub/CLERK", false, false},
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

}  // namespace
