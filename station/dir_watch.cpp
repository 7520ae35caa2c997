/*
 * Compares the station directory and the employee register with what was last seen and reports a
 * difference on standard error and the notice line. The last seen states live in the station's
 * shared DirWatch, which watch_station_dir() updates on each look; handle_frame() in
 * station/intake.cpp calls it for a complete frame before looking up the employee. The directory
 * is judged first, because a deleted one makes the register check pointless.
 */
#include "station/dir_watch.h"

#include "files/files.h"
#include "host/host.h"
#include "messages/messages.h"
#include "messages/shown_value.h"
#include "register/register_file.h"
#include "station/notice.h"
#include "station/station_state.h"

namespace {

using DirState = DirWatch::DirState;

DirWatch& watch() { return station_state().watch; }

void tell_directory(DirState state, const files::Whereabouts& w) {
  const DirWatch& seen = watch();
  const std::string shown = messages::shown(seen.path.empty() ? std::string(".") : seen.path);
  switch (state) {
    case DirState::deleted:
      messages::sayf("station directory '%s' was deleted: no attendance record can be stored until the station is "
                     "started again on a directory that exists",
                     shown.c_str());
      set_notice(NoticeTopic::directory, "Station directory deleted: nothing can be stored. Restart the station.");
      break;
    case DirState::moved:
      // The new place may be unknown (`now_at` empty); both texts then say only that the directory
      // was moved.
      messages::sayf("station directory '%s' was moved%s; the station goes on working in it there", shown.c_str(),
                     w.now_at.empty() ? "" : (" to '" + messages::shown(w.now_at) + "'").c_str());
      set_notice(NoticeTopic::directory, "Station directory moved" + (w.now_at.empty() ? "" : " to " + w.now_at) +
                                             "; records still go there.");
      break;
    case DirState::fine:
      messages::sayf("station directory '%s' is in its place again", shown.c_str());
      set_notice(NoticeTopic::directory, "");
      break;
  }
}

void tell_register(KeptRegister::OnDisk state) {
  using OnDisk = KeptRegister::OnDisk;
  // Counts the records held in memory, not those on disk, so the number still holds when the file
  // is gone.
  const std::size_t known = kept_register().records().size();
  const std::string employees = std::to_string(known) + (known == 1 ? " employee" : " employees");
  switch (state) {
    case OnDisk::gone:
      messages::sayf("the employee register %s was removed; frames of the %s read before are still stored, and ADD "
                     "and DELETE are refused until a register is put back",
                     kRegisterFile, employees.c_str());
      set_notice(NoticeTopic::register_file, std::string("Register ") + kRegisterFile + " is gone; the " + employees +
                                                 " read before still count.");
      break;
    // Both cases share one message, differing in a single word, and one notice, since the remedy
    // is the same: press r.
    case OnDisk::replaced:
    case OnDisk::changed:
      messages::sayf("the employee register %s was %s by another program; frames are still looked up among the %s "
                     "read before, until the table is redrawn (key r)",
                     kRegisterFile, state == OnDisk::replaced ? "replaced" : "changed", employees.c_str());
      set_notice(NoticeTopic::register_file, std::string("Register ") + kRegisterFile +
                                                 " changed on disk: press r to read it again.");
      break;
    case OnDisk::same:
      messages::sayf("the employee register %s was read again: %s", kRegisterFile, employees.c_str());
      set_notice(NoticeTopic::register_file, "");
      break;
  }
}

}  // namespace

void watch_directory_at(const std::string& path) { watch().path = path; }

void watch_station_dir() {
  DirWatch& seen = watch();
  const files::Whereabouts w = files::whereabouts(host::station_dir(), seen.path);
  // Deleted takes precedence when both marks are set.
  const DirState dir = w.deleted ? DirState::deleted : w.moved ? DirState::moved : DirState::fine;
  // Only a change of state is told: ten frames after a deletion give one message, and a second
  // move straight after a first gives none.
  if (dir != seen.dir) tell_directory(dir, w);
  seen.dir = dir;
  // `seen.reg` keeps its old value here, so if the directory comes back the register is compared
  // with its state before the deletion.
  if (dir == DirState::deleted) return;  // its register went with it: said once above
  const KeptRegister::OnDisk reg = kept_register().on_disk();
  // A register that changed again in the same way is not news.
  const bool same_news = (reg == KeptRegister::OnDisk::replaced || reg == KeptRegister::OnDisk::changed) &&
                         (seen.reg == KeptRegister::OnDisk::replaced || seen.reg == KeptRegister::OnDisk::changed);
  // From replaced to changed, or back, stays silent; from gone to replaced is told, and so is a
  // return to same.
  if (reg != seen.reg && !same_news) tell_register(reg);
  // Stored even when nothing was told, so that the next look compares with the latest state.
  seen.reg = reg;
}
