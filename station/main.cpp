// The station program: settings, the host, then the station's start-up.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "graphics/graphics.h"
#include "platform/sdl_host.h"
#include "platform/settings.h"
#include "report/command.h"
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
      if (!ok) std::fprintf(stderr, "kadrun: --screenshot %s: %s\n", screenshot_.c_str(), reason.c_str());
      exit(ok ? 0 : 2);
    }
    platform::SdlHost::idle(ms);
  }

 private:
  std::string screenshot_;
};

// The pairing settings of a station directory, for `kadrun report`.
bool read_report_settings(const std::string& dir, report::PairingRules* rules, std::string* error) {
  platform::Settings settings;
  if (!platform::read_settings_file(platform::settings_path(dir), &settings, error)) return false;
  for (const int s : settings.status_in) rules->in.set(static_cast<std::size_t>(s));
  for (const int s : settings.status_out) rules->out.set(static_cast<std::size_t>(s));
  rules->max_shift_hours = settings.max_shift_hours;
  rules->repeat_seconds = settings.repeat_seconds;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The report has a command line of its own.
  if (argc >= 2 && std::string(argv[1]) == "report") return report::run_command(argc - 1, argv + 1, read_report_settings);
  platform::Options options;
  std::string error;
  if (!platform::parse_command_line(argc, argv, &options, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  switch (options.mode) {
    case platform::Mode::help:
      std::fputs(platform::usage_text(options.command).c_str(), stdout);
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
  if (::chdir(options.settings.dir.c_str()) != 0) {
    std::fprintf(stderr, "kadrun: cannot work in station directory '%s' (--dir): %s\n",
                 options.settings.dir.c_str(), std::strerror(errno));
    return 2;
  }
  if (options.settings.admin_password.empty())
    std::fprintf(stderr,
                 "kadrun: no administrator password is set, so ADD/DEL stays locked; "
                 "set one with: kadrun passwd --dir %s\n",
                 options.settings.dir.c_str());

  StationHost sdl(options.settings);
  host::set_host(&sdl);
  StationSettings station;
  station.frame_gap_ms = options.settings.frame_gap_ms;
  station.admin_hash = options.settings.admin_password.c_str();
  configure_station(station);
  kadrun_main();
  return 0;
}
