#include "stationdir/exit_status.h"

namespace stationdir {

std::string exit_status_help(const std::string& program) {
  std::string text = "Exit status:\n";
  for (const ExitStatus& e : kExitStatuses) {
    if (e.program[0] != '\0' && program != e.program) continue;
    std::string number = std::to_string(e.status);
    text += "  " + number + std::string(5 - number.size(), ' ') + e.meaning + "\n";
  }
  return text;
}

}  // namespace stationdir
