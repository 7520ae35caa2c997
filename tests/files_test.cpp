// The file layer: a directory held open and worked on by name, and files
// replaced in one step.  Real files in a scratch directory; faults through
// the layer's own seam.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "files/files.h"
#include "support/station_fixture.h"

namespace testing_host {
namespace {

// A directory renamed while it is held is still the one written to, and
// says where it went; once deleted nothing more is made in it, not even
// when a new directory takes its old name.
TEST(Files, AHeldDirectoryFollowsItsRenameAndRefusesWritesOnceDeleted) {
  ScratchDir scratch;
  std::filesystem::create_directory("first");
  files::Dir dir;
  std::string why;
  ASSERT_TRUE(files::Dir::open("first", &dir, &why)) << why;
  const std::string first = scratch.path() + "/first", moved = scratch.path() + "/moved";
  EXPECT_FALSE(files::whereabouts(dir, first).moved);

  std::filesystem::rename("first", "moved");
  ASSERT_EQ(files::append_durably(dir, "CLERK", "a ", 2, 1, &why), files::Append::stored) << why;
  EXPECT_EQ(read_file("moved/CLERK"), "a ");
  const files::Whereabouts renamed = files::whereabouts(dir, first);
  EXPECT_TRUE(renamed.moved);
  EXPECT_FALSE(renamed.deleted);
  EXPECT_EQ(renamed.now_at, moved);

  std::filesystem::remove_all("moved");
  std::filesystem::create_directory("first");
  const files::Whereabouts gone = files::whereabouts(dir, first);
  EXPECT_TRUE(gone.deleted);
  EXPECT_TRUE(gone.moved) << "the new directory under the old name is another one";
  EXPECT_EQ(files::append_durably(dir, "CLERK", "b ", 2, 1, &why), files::Append::failed);
  EXPECT_NE(why.find("No such file or directory"), std::string::npos) << why;
  EXPECT_FALSE(file_exists("first/CLERK"));
  EXPECT_FALSE(files::can_store_in(dir, "temp.dat", &why));
}

// A replacement leaves the old file or the whole new one, and never a
// scratch file behind: committed, abandoned, or failed at any step.  A
// link planted under the scratch name is removed, never written through.
TEST(Files, AReplacementLeavesTheOldFileOrTheWholeNewOneAndNoScratch) {
  struct Case {
    const char* what;
    std::function<void()> fault;
    bool commit;
    bool replaced;
  } cases[] = {
      {"committed", [] {}, true, true},
      {"abandoned", [] {}, false, false},
      {"write fails part way", [] { files::fail_next(files::Step::write, ENOSPC, 3); }, true, false},
      {"sync fails", [] { files::fail_next(files::Step::sync, EIO); }, true, false},
      {"close fails", [] { files::fail_next(files::Step::close, EIO); }, true, false},
      {"rename fails", [] { files::fail_next(files::Step::rename, EXDEV); }, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir scratch;
    write_file("note", "old\n");
    write_file("precious", "keep me\n");
    std::filesystem::create_symlink("precious", "note.new");
    const files::Dir here;
    std::string why;
    {
      files::Replacement r;
      ASSERT_TRUE(r.begin(here, "note", "note.new", 0644, &why)) << why;
      c.fault();
      const bool written = r.write("new text\n", 9, &why);
      if (c.commit) EXPECT_EQ(written && r.commit(&why), c.replaced) << why;
    }
    files::clear_faults();
    EXPECT_EQ(read_file("note"), c.replaced ? "new text\n" : "old\n");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status("note.new"))) << "no scratch file left";
    EXPECT_EQ(read_file("precious"), "keep me\n");
  }
}

}  // namespace
}  // namespace testing_host
