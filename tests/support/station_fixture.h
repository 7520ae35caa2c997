// A station in a scratch directory of its own, driven by the scripted host.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "graphics/graphics.h"
#include "register/register_file.h"
#include "station/kadrun.h"
#include "station/station_state.h"
#include "support/scripted_host.h"
#include "support/screen_probes.h"

namespace testing_host {

// A fresh, empty directory that is the current directory while it lives.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_, previous_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);
// A password hash as `kadrun passwd` writes it, made with libsodium's
// smallest limits so that tests need not wait for it.
std::string quick_password_hash(const char* password);
// A register record as the panel writes it.
logging record(const char* stno, const char* name);
void write_register(const std::vector<logging>& records, const std::string& tail = "");
// `n` records with staff numbers 101, 102, ... and names EMP1, EMP2, ...
std::vector<logging> numbered(int n);


class StationTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Starts the station and lets it settle on its main screen.
  void start(ScriptedHost::Options options = {});
  // A new station in place of the last one (whose host is gone), on a
  // blank graphics surface, as a new program would start.
  void fresh_station();
  ScriptedHost& host() { return *host_; }

  std::unique_ptr<StationState> station_;
  StationSettings settings_;
  std::unique_ptr<ScratchDir> dir_;
  std::unique_ptr<ScriptedHost> host_;
};

}  // namespace testing_host
