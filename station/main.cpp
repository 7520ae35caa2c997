// The station program: settings, the host, then the station's start-up.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "graphics/graphics.h"
#include "platform/files.h"
#include "platform/message_text.h"
#include "platform/sdl_host.h"
#include "platform/settings.h"
#include "station/kadrun.h"
#include "station/passwd.h"

namespace {

// The SDL host that, with --screenshot, writes the screen the first time the
// station has nothing to do, and ends.
class StationHost : public platform::SdlHost {
 public:
  explicit StationHost(const platform::Settings& settings)
      : platform::SdlHost(settings), screenshot_(settings.screenshot) {}

  void idle(unsigned ms) override {
    if (!screenshot_.empty()) {
      std::string reason;
      const bool ok = gfx::write_png(screenshot_, &reason);
      if (!ok) std::fprintf(stderr, "kadrun: --screenshot %s: %s\n", platform::shown(screenshot_).c_str(), reason.c_str());
      exit(ok ? 0 : 2);
    }
    platform::SdlHost::idle(ms);
  }

 private:
  std::string screenshot_;
};

}  // namespace

int main(int argc, char** argv) {
  platform::Options options;
  std::string error;
  if (!platform::parse_command_line(argc, argv, &options, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  switch (options.mode) {
    case platform::Mode::help:
      std::fputs(platform::usage_text().c_str(), stdout);
      return 0;
    case platform::Mode::version:
      std::printf("%s\n", platform::version_text().c_str());
      return 0;
    case platform::Mode::passwd:
      return set_admin_password(platform::settings_path(options.settings.dir));
    case platform::Mode::run:
      break;
  }
  // A screenshot path is taken before the station directory becomes current.
  if (!options.settings.screenshot.empty() && options.settings.screenshot.front() != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) options.settings.screenshot = std::string(cwd) + "/" + options.settings.screenshot;
  }
  // The register, the logs and the settings live in the station directory.
  const std::string dir_shown = platform::shown(options.settings.dir);
  if (::chdir(options.settings.dir.c_str()) != 0) {
    std::fprintf(stderr, "kadrun: cannot work in station directory '%s' (--dir): %s\n",
                 dir_shown.c_str(), std::strerror(errno));
    return 2;
  }
  // One station per directory: a second one would write the same logs and
  // replace the first one's kadrun.pty.
  std::string why;
  if (!files::lock_directory(".", &why)) {
    if (errno == EWOULDBLOCK) {
      std::fprintf(stderr, "kadrun: another station is already working in station directory '%s'\n",
                   dir_shown.c_str());
      return 2;
    }
    std::fprintf(stderr, "kadrun: station directory '%s': %s; running without the one-station guard\n",
                 dir_shown.c_str(), why.c_str());
  }
  if (options.settings.admin_password.empty())
    std::fprintf(stderr,
                 "kadrun: no administrator password is set, so ADD/DEL stays locked; "
                 "set one with: kadrun passwd --dir %s\n",
                 dir_shown.c_str());

  StationHost sdl(options.settings);
  host::set_host(&sdl);
  StationSettings station;
  station.frame_gap_ms = options.settings.frame_gap_ms;
  station.admin_hash = options.settings.admin_password.c_str();
  configure_station(station);
  kadrun_main();
  return 0;
}
