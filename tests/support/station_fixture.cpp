/*
 * Gives each station test a directory, a blank graphics surface and a new station, then runs the
 * station's main function under the scripted host. Helpers write the files a test needs beforehand
 * and count screen pixels afterwards. Relative file names land in the scratch directory because it
 * is the process's current directory, so setup enters it before building the station.
 */
#include "support/station_fixture.h"

#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "files/files.h"

namespace testing_host {

// mkdtemp fills in the X's in place, hence the writable array. The old directory is noted before
// moving, for the destructor to return to.
ScratchDir::ScratchDir() {
  char tmpl[] = "/tmp/zavorin-test-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  previous_ = std::filesystem::current_path().string();
  std::filesystem::current_path(path_);
}

// Leaves the directory before deleting it; the error_code overloads keep failures from throwing
// out of a destructor.
ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
  std::filesystem::remove_all(path_, ec);
}

// A file that can't be opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

std::string quick_password_hash(const char* password) {
  char out[crypto_pwhash_STRBYTES];
  if (sodium_init() < 0) return "";
  if (crypto_pwhash_str(out, password, std::strlen(password), crypto_pwhash_OPSLIMIT_MIN,
                        crypto_pwhash_MEMLIMIT_MIN) != 0)
    return "";
  return out;
}

// The memset and the "- 1" keep both fields zero-terminated; longer text is cut.
logging record(const char* stno, const char* name) {
  logging l;
  std::memset(&l, 0, sizeof l);
  std::strncpy(l.stno, stno, sizeof l.stno - 1);
  std::strncpy(l.name, name, sizeof l.name - 1);
  return l;
}

void write_register(const std::vector<logging>& records, const std::string& tail) {
  std::string bytes;
  for (const logging& l : records) bytes.append(reinterpret_cast<const char*>(&l), sizeof l);
  write_file(kRegisterFile, bytes + tail);
}

std::vector<logging> numbered(int n) {
  std::vector<logging> out;
  for (int i = 1; i <= n; ++i) {
    const std::string stno = std::to_string(100 + i), name = "EMP" + std::to_string(i);
    out.push_back(record(stno.c_str(), name.c_str()));
  }
  return out;
}

int count_colour(int left, int top, int right, int bottom, int colour) {
  int n = 0;
  for (int y = top; y <= bottom; ++y)
    for (int x = left; x <= right; ++x) n += gfx::pixel(x, y) == colour;
  return n;
}

// Both corners are inside, so 10..19 by 0..4 is 50 pixels, less those of the colour.
int count_not(int left, int top, int right, int bottom, int colour) {
  return (right - left + 1) * (bottom - top + 1) - count_colour(left, top, right, bottom, colour);
}

void StationTest::SetUp() {
  dir_ = std::make_unique<ScratchDir>();
  fresh_station();
  files::clear_faults();
}

// The old station is destroyed before the new one is built; assignment alone would overlap them.
void StationTest::fresh_station() {
  station_.reset();
  gfx::reset();
  station_ = std::make_unique<StationState>();
}

void StationTest::TearDown() {
  host_.reset();
  station_.reset();
  files::clear_faults();
  dir_.reset();
}

// A test must change settings_ before this call.
void StationTest::start(ScriptedHost::Options options) {
  host_ = std::make_unique<ScriptedHost>(options);
  configure_station(settings_);
  host_->run([] { kadrun_main(); });
}

}  // namespace testing_host
