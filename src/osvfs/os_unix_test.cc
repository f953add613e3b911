/*
 * Runs the operating-system VFS against real files and links, with each test working in its
 * fixture's own directory. Results are compared mostly as numbers: an extended SQLite code keeps
 * the primary code in its low byte, so 5898 is 23 * 256 + 10, a kind of IOERR. Working directory
 * and environment belong to the whole process, so tests that change them put them back before
 * checking anything. Tests that need a permission refused fork a child, which drops its privileges
 * and reports through its exit status.
 */
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "osvfs/os.h"
#include "osvfs/os_testing.h"
#include "util/child.h"
#include "util/temp_dir.h"

namespace orvak::vfs::internal {
namespace {

using orvak::testing::TempDir;

int32_t CodeOf(const Error& e) { return e.code(); }

// The temporary stream closes at the end of the statement, so the byte is in the file on return.
// ReadableFileOpensReadOnly reads this 'x' back.
void Touch(const std::string& path) { std::ofstream(path) << "x"; }

class OSVFSTest : public ::testing::Test {
 protected:
  VFS& vfs() { return *vfsOS(); }
  TempDir dir_;
  NameMaker names_;
};

TEST_F(OSVFSTest, ReservedNamesAnswerTheOSVFS) {
  EXPECT_EQ(Find("os"), vfsOS());
  EXPECT_EQ(Find(""), vfsOS());
}

TEST_F(OSVFSTest, FullPathnameResolvesLinksAndReportsOnlyLinks) {
  // The expected paths are spelled with the directory's own name, so that name must itself contain
  // no link, or the cases wanting 0 would answer 512.
  const std::string real = dir_.File("real");
  std::filesystem::create_directory(real);
  std::filesystem::create_directory_symlink(real, dir_.File("link"));
  Touch(real + "/x.db");
  std::filesystem::create_symlink(real + "/x.db", dir_.File("dblink"));
  std::filesystem::create_symlink(dir_.File("nowhere"), dir_.File("dangling"));

  struct Case {
    std::string in, want;
    // 512 is 2 * 256 + 0, SQLITE_OK_SYMLINK: a success that notes a link was followed. It travels
    // in err beside a usable value, which is why both are checked for each case.
    int32_t code;
  } cases[] = {
      {real + "/x.db", real + "/x.db", 0},
      {real + "/new.db", real + "/new.db", 0},
      {dir_.File("link/x.db"), real + "/x.db", 512},
      {dir_.File("link/new.db"), real + "/new.db", 512},
      {dir_.File("dblink"), real + "/x.db", 512},
      {real + "//./x.db", real + "/x.db", 0},
      {real + "/../real/x.db", real + "/x.db", 0},
      {dir_.File("link/../real/x.db"), real + "/x.db", 512},
  };
  for (const Case& c : cases) {
    Result<std::string> r = vfs().FullPathname(c.in);
    EXPECT_EQ(r.value, c.want) << c.in;
    EXPECT_EQ(CodeOf(r.err), c.code) << c.in << ": " << r.err.Text();
  }
  // A dangling link cannot be resolved.
  EXPECT_FALSE(vfs().FullPathname(dir_.File("dangling")).err.ok());
  // Only the last component may be missing: new.db in an existing directory resolves above, but
  // here the directory itself is absent.
  EXPECT_FALSE(vfs().FullPathname(dir_.File("nowhere/x.db")).err.ok());

  // Relative names are made absolute; cleaning them is no link.
  const auto cwd = std::filesystem::current_path();
  // Relative names resolve against this directory, so all three calls must come before it is
  // restored.
  std::filesystem::current_path(real);
  Result<std::string> dot = vfs().FullPathname("./missing.db");
  Result<std::string> plain = vfs().FullPathname("missing.db");
  Result<std::string> linked = vfs().FullPathname("../link/x.db");
  std::filesystem::current_path(cwd);
  EXPECT_EQ(dot.value, real + "/missing.db");
  EXPECT_TRUE(dot.err.ok()) << dot.err.Text();
  EXPECT_EQ(plain.value, real + "/missing.db");
  EXPECT_TRUE(plain.err.ok());
  EXPECT_EQ(linked.value, real + "/x.db");
  EXPECT_EQ(CodeOf(linked.err), 512);
}

TEST_F(OSVFSTest, DeleteAndAccess) {
  const std::string f = dir_.File("f.db");
  EXPECT_EQ(CodeOf(vfs().Delete(f, false)), 5898);  // IOERR_DELETE_NOENT
  Result<bool> exists = vfs().Access(f, AccessFlag::EXISTS);
  EXPECT_FALSE(exists.value);
  EXPECT_TRUE(exists.err.ok());
  // Absence is a plain answer to EXISTS but an error to READWRITE, so a caller must look at err as
  // well as value.
  Result<bool> rw = vfs().Access(f, AccessFlag::READWRITE);
  EXPECT_FALSE(rw.value);
  EXPECT_FALSE(rw.err.ok());

  Touch(f);
  EXPECT_TRUE(vfs().Access(f, AccessFlag::EXISTS).value);
  EXPECT_TRUE(vfs().Access(f, AccessFlag::READWRITE).value);
  EXPECT_TRUE(vfs().Access(f, AccessFlag::READ).value);
  EXPECT_TRUE(vfs().Delete(f, true).ok());
  EXPECT_FALSE(std::filesystem::exists(f));
}

TEST_F(OSVFSTest, OpenFailuresCarryTheirCodes) {
  std::filesystem::create_directory(dir_.File("d"));
  Touch(dir_.File("target.db"));
  std::filesystem::create_symlink(dir_.File("target.db"), dir_.File("sym.db"));
  struct Case {
    std::string name;
    OpenFlag flags;
    // 0 does not mean success here, since has_value() has already ruled that out; it means the
    // error carries no SQLite code of its own.
    int32_t code;
  } cases[] = {
      {dir_.File("d"), kMainRW, 526},  // CANTOPEN_ISDIR
      {dir_.File("d"), OpenFlag::READONLY | OpenFlag::MAIN_DB, 526},
      {dir_.File("missing.db"), OpenFlag::READWRITE | OpenFlag::MAIN_DB, 0},  // no CREATE
      {dir_.File("sym.db"), kMainRW, 0},  // a final link is refused (ELOOP)
      {dir_.File("nodir/x.db"), kMainRW, 0},
  };
  for (const Case& c : cases) {
    auto f = OpenOS(names_, c.name, c.flags);
    ASSERT_FALSE(f.has_value()) << c.name;
    EXPECT_EQ(CodeOf(f.error()), c.code) << c.name << ": " << f.error().Text();
  }
  // By a name given as a string, a file opens as through OpenFilename, its
  // failures with the same codes.
  auto by_name = vfs().Open(dir_.File("x.db"), kMainRW);
  ASSERT_TRUE(by_name.has_value()) << by_name.error().Text();
  EXPECT_TRUE(std::filesystem::exists(dir_.File("x.db")));
  EXPECT_EQ(CodeOf(vfs().Open(dir_.File("d"), kMainRW).error()), 526);
}

TEST_F(OSVFSTest, TemporaryFilesLiveOnlyThroughTheirDescriptor) {
  // Points temporary files at the fixture's directory, where the emptiness check below can look
  // for them.
  setenv("SQLITE_TMPDIR", dir_.path().c_str(), 1);
  auto o = vfs().Open("", OpenFlag::READWRITE | OpenFlag::CREATE | OpenFlag::DELETEONCLOSE |
                              OpenFlag::TEMP_JOURNAL);
  unsetenv("SQLITE_TMPDIR");
  ASSERT_TRUE(o.has_value()) << o.error().Text();
  // The file is still open, yet the directory shows no entry for it.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
  const uint8_t data[5] = {1, 2, 3, 4, 5};
  ASSERT_TRUE(o->file->WriteAt(data, 100).ok());
  uint8_t back[10] = {};
  // Five bytes written at 100 end the file at 105, so a ten-byte read from 100 gets 5 and reports
  // the end of the file with them.
  Result<size_t> r = o->file->ReadAt(back, 100);
  EXPECT_EQ(r.value, 5u);
  EXPECT_TRUE(r.err.Is(EndOfFile()));
  EXPECT_EQ(back[4], 5);
  EXPECT_TRUE(o->file->Close().ok());

  // A named directory that does not exist fails the open; no other directory is tried in its
  // place.
  setenv("SQLITE_TMPDIR", dir_.File("missing").c_str(), 1);
  auto bad = vfs().Open("", OpenFlag::READWRITE | OpenFlag::CREATE);
  unsetenv("SQLITE_TMPDIR");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(CodeOf(bad.error()), 6410);  // IOERR_GETTEMPPATH
}

TEST_F(OSVFSTest, ModeofCopiesPermissions) {
  const std::string db = dir_.File("m.db");
  Touch(db);
  // chmod is not subject to the umask, so the mode is exactly 0640. Under the common umask 022 a
  // plain 0666 create would give 0644, which tells a copied mode from a default one.
  ASSERT_EQ(chmod(db.c_str(), 0640), 0);
  // OpenFilename belongs to a separate interface, and it is needed here because the modeof
  // parameter travels with the name that names_ makes.
  auto* vf = dynamic_cast<VFSFilename*>(vfsOS().get());
  const OpenFlag flags = OpenFlag::READWRITE | OpenFlag::CREATE | OpenFlag::MAIN_JOURNAL;
  auto o = vf->OpenFilename(names_.Make(dir_.File("m.db-journal"), flags, {{"modeof", db}}), flags);
  ASSERT_TRUE(o.has_value()) << o.error().Text();
  EXPECT_EQ(std::filesystem::status(dir_.File("m.db-journal")).permissions(),
            std::filesystem::perms(0640));
  ASSERT_TRUE(o->file->Close().ok());

  // With no file to take the mode from, the open fails instead of settling for a default mode.
  auto bad = vf->OpenFilename(
      names_.Make(dir_.File("n.db-journal"), flags, {{"modeof", dir_.File("none")}}), flags);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(CodeOf(bad.error()), 1802);  // IOERR_FSTAT
}

// Root ignores permission bits, so the refusal is provoked in a child that
// gave up its privileges.
TEST_F(OSVFSTest, JournalInReadOnlyDirectoryIsReadonlyDirectory) {
  const std::string ro = dir_.File("ro");
  std::filesystem::create_directory(ro);
  ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
  // The child must be able to pass through the outer directory; otherwise it would be stopped
  // there and never reach the refusal in ro.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  auto child = orvak::testing::Child::Fork([&] {
    // The group goes first, because a process that has given up root may no longer change it. 77
    // tells the parent to skip.
    if (setgid(65534) != 0 || setuid(65534) != 0) return 77;
    NameMaker names;
    auto f = OpenOS(names, ro + "/x.db-journal",
                    OpenFlag::READWRITE | OpenFlag::CREATE | OpenFlag::MAIN_JOURNAL);
    // A failed assertion in a forked child would not reach the parent's test result, so each
    // outcome gets its own exit number.
    if (f.has_value()) return 1;
    return f.error().code() == 1544 ? 0 : 2;  // READONLY_DIRECTORY
  });
  const int status = child.Wait();
  if (status == 77) GTEST_SKIP() << "cannot drop privileges here";
  EXPECT_EQ(status, 0);
}

// A file the process may read but not write opens read-only and says so in
// the returned flags; an exclusive create never falls back to it.
TEST_F(OSVFSTest, ReadableFileOpensReadOnly) {
  const std::string db = dir_.File("r.db");
  Touch(db);
  ASSERT_EQ(chmod(db.c_str(), 0444), 0);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  auto child = orvak::testing::Child::Fork([&] {
    if (setgid(65534) != 0 || setuid(65534) != 0) return 77;
    NameMaker names;
    auto* vf = dynamic_cast<VFSFilename*>(vfsOS().get());
    auto o = vf->OpenFilename(names.Make(db, kMainRW), kMainRW);
    if (!o) return 1;
    // The comparison is exact: READONLY has replaced READWRITE, MAIN_DB is kept, and no other flag
    // may remain.
    if (o->flags != (OpenFlag::READONLY | OpenFlag::MAIN_DB)) return 2;
    // The cast is unchecked and relies on the file opened here being a vfsFile, whose own flags
    // must agree with those returned.
    auto* f = static_cast<vfsFile*>(o->file.get());
    if ((f->flags() & static_cast<uint32_t>(OpenFlag::READWRITE)) != 0) return 3;
    std::array<uint8_t, 1> byte{};
    if (f->ReadAt(byte, 0).value != 1 || byte[0] != 'x') return 4;
    if (f->WriteAt(byte, 0).ok()) return 5;
    // SHARED is enough for reading and is granted. RESERVED, which is taken from SHARED and
    // announces a writer, is refused.
    if (!f->Lock(LockLevel::SHARED).ok()) return 6;
    if (f->Lock(LockLevel::RESERVED).code() != 3850) return 7;  // IOERR_LOCK
    const OpenFlag excl = kMainRW | OpenFlag::EXCLUSIVE;
    if (vf->OpenFilename(names.Make(db, excl), excl).has_value()) return 8;
    return 0;
  });
  const int status = child.Wait();
  if (status == 77) GTEST_SKIP() << "cannot drop privileges here";
  EXPECT_EQ(status, 0);
}

// A relative name that climbs above the working directory to a file that
// does not exist yet (a database about to be made) names it in the parent.
TEST_F(OSVFSTest, FullPathnameClimbsAboveTheWorkingDirectory) {
  const std::string sub = dir_.File("sub");
  std::filesystem::create_directories(sub + "/deeper");
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(sub + "/deeper");
  Result<std::string> up = vfs().FullPathname("../../new.db");
  // From sub/deeper this climbs to the fixture's directory, enters sub, ignores the dot, then
  // enters and leaves deeper, ending at sub/new.db.
  Result<std::string> across = vfs().FullPathname("../../sub/./deeper/../new.db");
  std::filesystem::current_path(cwd);
  EXPECT_EQ(up.value, dir_.File("new.db"));
  EXPECT_TRUE(up.err.ok()) << up.err.Text();
  EXPECT_EQ(across.value, sub + "/new.db");
  EXPECT_TRUE(across.err.ok()) << across.err.Text();
}

// A name that exists but cannot be removed is an error of its own, not a
// missing file that the engine may ignore.
TEST_F(OSVFSTest, DeleteOfWhatCannotBeRemoved) {
  const std::string full = dir_.File("full");
  std::filesystem::create_directory(full);
  // One entry is enough to make the system refuse removal with ENOTEMPTY, even to root, so this
  // test needs no child.
  Touch(full + "/x");
  const Error err = vfs().Delete(full, false);
  EXPECT_FALSE(err.ok());
  EXPECT_FALSE(err.Is(ErrorCode::IOERR_DELETE_NOENT)) << err.Text();
  EXPECT_EQ(err.errnum(), ENOTEMPTY) << err.Text();
  EXPECT_TRUE(std::filesystem::exists(full + "/x"));
}

}  // namespace
}  // namespace orvak::vfs::internal
