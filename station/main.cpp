// The station program, kadrun-station (what `kadrun` runs unless a
// subcommand names another program): settings, then the ports wired
// together (the SDL backend for display and console, the line library for
// the serial line, the system clock, the exit below), then the station's
// start-up.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "graphics/graphics.h"
#include "host/clock.h"
#include "files/files.h"
#include "host/host.h"
#include "host/waker.h"
#include "line/station_line.h"
#include "messages/messages.h"
#include "messages/shown_value.h"
#include "sdl/sdl_host.h"
#include "station/command_line.h"
#include "settings/settings.h"
#include "station/intake.h"
#include "station/kadrun.h"
#include "station/passwd.h"
#include "station/station_state.h"
#include "stationdir/exit_status.h"
#include "stationdir/station_dir.h"

namespace {

// The SDL host that, with --screenshot, writes the screen the first time the
// station has nothing to do, and ends.
class StationHost : public sdl::SdlHost {
 public:
  StationHost(const station::Settings& settings, host::Waker& waker)
      : sdl::SdlHost({.scale = settings.scale, .mouse = settings.mouse, .fullscreen = settings.fullscreen}, waker),
        screenshot_(settings.screenshot) {}

  void idle(unsigned ms) override {
    if (!screenshot_.empty()) {
      std::string reason;
      const bool ok = gfx::write_png(screenshot_, &reason);
      if (!ok) messages::sayf("--screenshot %s: %s", messages::shown(screenshot_).c_str(), reason.c_str());
      host::process().exit(ok ? 0 : stationdir::kExitUsage);
    }
    sdl::SdlHost::idle(ms);
  }

 private:
  std::string screenshot_;
};

// Ending the program: the line first (its reader stops, its note goes),
// then the window and SDL.
class StationExit : public host::Process {
 public:
  StationExit(sdl::SdlHost& sdl, serial::StationLine& line) : sdl_(sdl), line_(line) {}

  [[noreturn]] void exit(int status) override {
    // Whatever ends the program, the frames already received are stored
    // first; the window may be gone, so nothing is drawn meanwhile.
    if (!ending_) {
      ending_ = true;
      line_.stop_events();
      store_received_frames();
    }
    line_.close();
    sdl_.shut_down();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
  }

 private:
  sdl::SdlHost& sdl_;
  serial::StationLine& line_;
  bool ending_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  station::Options options;
  std::string error;
  if (!station::parse_command_line(argc, argv, &options, &error)) {
    messages::say(error);
    return stationdir::kExitUsage;
  }
  switch (options.mode) {
    case station::Mode::help:
      std::fputs(station::usage_text(options.command).c_str(), stdout);
      return 0;
    case station::Mode::version:
      std::printf("%s\n", station::version_text().c_str());
      return 0;
    case station::Mode::passwd:
      messages::speak_as("passwd");
      return set_admin_password(options.settings.dir);
    case station::Mode::run:
      break;
  }
  // The register, the logs and the settings live in the station directory,
  // held open for the whole run: a directory renamed meanwhile is still
  // the one written to.
  const std::string dir_shown = messages::shown(options.settings.dir);
  files::Dir station_dir;
  std::string why;
  if (!files::Dir::open(options.settings.dir, &station_dir, &why)) {
    messages::sayf("cannot work in station directory '%s' (--dir): %s", dir_shown.c_str(), why.c_str());
    return stationdir::kExitUsage;
  }
  // One station per directory: a second one would write the same logs and
  // replace the first one's kadrun.pty.
  if (!files::lock_directory(station_dir, &why)) {
    if (errno == EWOULDBLOCK) {
      messages::sayf("another station is already working in station directory '%s'", dir_shown.c_str());
      return stationdir::kExitUsage;
    }
    messages::sayf("station directory '%s': %s; running without the one-station guard", dir_shown.c_str(),
                   why.c_str());
  }
  if (options.settings.admin_password.empty())
    messages::sayf("no administrator password is set, so ADD/DEL stays locked; set one with: kadrun passwd --dir %s",
                   dir_shown.c_str());

  StationState state;  // what the station's routines share, for the whole run
  host::Waker waker;  // a line byte or a signal ends the console's wait
  StationHost sdl(options.settings, waker);
  serial::StationLine line(options.settings.serial, waker, &sdl, &station_dir);
  // With the display gone the window cannot be closed, but the frames
  // received can still be stored and the line closed.
  sdl::SdlHost::set_display_lost_handler([&line] {
    line.stop_events();
    store_received_frames();
    line.close();
  });
  host::SystemClock clock;
  StationExit process(sdl, line);
  host::install(
      {.display = &sdl, .console = &sdl, .line = &line, .clock = &clock, .process = &process, .dir = &station_dir});
  StationSettings station;
  station.frame_gap_ms = options.settings.frame_gap_ms;
  station.admin_hash = options.settings.admin_password.c_str();
  station.dir_path = options.settings.dir.c_str();
  configure_station(station);
  kadrun_main();
  return 0;
}
