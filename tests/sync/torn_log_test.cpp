// `kadrun sync` on logs torn by a power loss: each log ends in part of a
// record (cut at a different byte), a first pass ships what is whole, then
// the station's next record is appended right after the part and a second
// pass ships it: once, whole, with its own staff number.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "attendance/record.h"
#include "central/database.h"
#include "support/postgres/pg_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& bytes, std::ios::openmode mode = std::ios::trunc) {
  std::ofstream(path, std::ios::binary | mode) << bytes;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// `kadrun sync --once --dir DIR`: its exit status and standard error.
std::pair<int, std::string> sync_once(const fs::path& dir) {
  const fs::path err = dir.string() + ".err";
  std::string kadrun = KADRUN_BINARY, sync = "sync", once = "--once", flag = "--dir", where = dir.string();
  char* argv[] = {kadrun.data(), sync.data(), once.data(), flag.data(), where.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const std::string said = read_file(err);
  fs::remove(err);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, said};
}

TEST(SyncTornLog, TheRecordAppendedAfterATornOneIsShippedOnceWithItsOwnNumber) {
  pgtest::Server& server = pgtest::shared_server();
  ASSERT_TRUE(server.ok()) << server.failure();
  const std::string db = server.create_database("t_sync_torn_log");
  {
    central::Database d;
    central::Database::SchemaChange change;
    std::string why;
    ASSERT_TRUE(d.connect(server.conninfo(db), &why)) << why;
    ASSERT_TRUE(d.create_schema(&change, &why)) << why;
  }
  char tmpl[] = "/tmp/zavorin-torn-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  write_file(dir / "kadrun.conf", "database = " + server.conninfo(db) + "\nstation_id = door-9\n");

  // Staff 20 to 46, each log cut after 1 to 27 bytes of its last record:
  // cut after "2" the part and the next record read "220 E20 ...", cut
  // after "|3/3/20" they read as the year 2020 ("20" + "20 E20").
  constexpr int kFirst = 20, kCuts = 27;
  using attendance::Bay;
  using attendance::BayKind;
  std::string reg;
  std::vector<std::string> next(kCuts);
  for (int i = 0; i < kCuts; ++i) {
    const int staff = kFirst + i;
    const std::string name = "E" + std::to_string(staff);
    std::string entry(26, '\0');
    entry.replace(0, std::to_string(staff).size(), std::to_string(staff));
    entry.replace(6, name.size(), name);
    reg += entry;
    const std::string earlier = attendance::format_record(staff, name, Bay{BayKind::rnd, 1}, 1, {2020, 3, 3, 8, 0, 0});
    const std::string last = attendance::format_record(staff, name, Bay{BayKind::rnd, 1}, 2, {2020, 3, 3, 9, 5, 7});
    ASSERT_EQ(earlier.size(), 28u);
    write_file(dir / name, earlier + last.substr(0, static_cast<std::size_t>(i + 1)));
    next[i] = attendance::format_record(staff, name, Bay{BayKind::off, 2}, 1, {2026, 12, 24, 22, 10, 5});
  }
  write_file(dir / "kadrun.dat", reg);

  const auto first = sync_once(dir);
  EXPECT_EQ(first.first, 0) << first.second;
  EXPECT_EQ(server.query_value(db, "SELECT count(*) FROM events"), std::to_string(kCuts))
      << "the whole records only; each part may still be a record being written";

  for (int i = 0; i < kCuts; ++i) write_file(dir / ("E" + std::to_string(kFirst + i)), next[i], std::ios::app);
  const auto second = sync_once(dir);
  EXPECT_EQ(second.first, 0) << second.second;
  for (int i = 0; i < kCuts; ++i) {
    const int staff = kFirst + i;
    const std::string log = "E" + std::to_string(staff);
    SCOPED_TRACE(log + ", cut after " + std::to_string(i + 1) + " bytes");
    EXPECT_EQ(server.query_value(db, "SELECT string_agg(staff_no || ' ' || byte_offset || ' ' || status || ' ' || "
                                     "local_time, ',' ORDER BY byte_offset) FROM events WHERE log = '" + log + "'"),
              std::to_string(staff) + " 0 1 2020-03-03 08:00:00," + std::to_string(staff) + " " +
                  std::to_string(28 + i + 1) + " 1 2026-12-24 22:10:05");
    EXPECT_EQ(server.query_value(db, "SELECT convert_from(raw, 'LATIN1') FROM events WHERE log = '" + log +
                                         "' AND byte_offset > 0"),
              next[i]);
    EXPECT_NE(second.second.find(log + ": bytes 28 to " + std::to_string(28 + i) + " are not records; skipped"),
              std::string::npos)
        << second.second;
  }
  fs::remove_all(dir);
}

}  // namespace
