/*
 * Exercises the plat::fs calls on a real file system: finding the settings and private temporary
 * folders, making folders, links and new files, replacing and reading files, and judging whether
 * other users could change a path. Tests mostly build their files in a TempDir of their own, make
 * the call, then look at modes, owners and the names left behind. Environment and umask belong to
 * the whole process, so the tests set them explicitly before the call. Cases about a second user
 * need root, either to chown to uid 65534 or to act under another uid, and are left out without
 * it.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include "ScopedEnv.h"
#include "platform/Fs.h"
#include "support/OtherUserClient.h"
#include "support/SmallDisk.h"
#include "support/TempDir.h"

namespace {

using platformtest::ScopedEnv;

// Uses lstat, so a link is judged itself and not its target. The mask 07777 keeps the setuid,
// setgid and sticky bits, so comparing with 0700 also fails when one of those is set. A path that
// cannot be read is recorded as a failure and the test goes on.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
  return st.st_mode & 07777;
}

// nullopt stands for a variable that is not set at all, "" for one set to nothing; the two are
// separate cases with the same result.
struct AppDataCase {
  std::optional<std::string> xdgConfigHome;
  std::optional<std::string> home;
  std::string expected;
};

TEST(FsAppDataDir, FollowsXdgConfigHomeElseHome) {
  const AppDataCase cases[] = {
      {"/x/config", "/home/u", "/x/config"},
      {"/x/config/", "/home/u", "/x/config"},  // no trailing '/'
      {std::nullopt, "/home/u", "/home/u/.config"},
      {"", "/home/u", "/home/u/.config"},              // empty counts as unset
      {"relative/cfg", "/home/u", "/home/u/.config"},  // relative values are ignored
      {std::nullopt, "/home/u/", "/home/u/.config"},
  };
  for (const AppDataCase& c : cases) {
    ScopedEnv env;
    // Each row sets both variables, so neither the tester's own environment nor an earlier row can
    // decide the result.
    env.Set("XDG_CONFIG_HOME", c.xdgConfigHome);
    env.Set("HOME", c.home);
    EXPECT_EQ(c.expected, plat::fs::AppDataDir()) << "XDG_CONFIG_HOME=" << c.xdgConfigHome.value_or("<unset>")
                                                  << " HOME=" << c.home.value_or("<unset>");
  }
}

// base_ plays the runtime folder or TMPDIR, as each test chooses. Members are destroyed in reverse
// order, so env_ goes first and the folder its variables name outlives it.
class FsTempDir : public ::testing::Test {
 protected:
  testsupport::TempDir base_;
  ScopedEnv env_;
};

TEST_F(FsTempDir, CreatesPrivateFolderUnderRuntimeDir) {
  env_.Set("XDG_RUNTIME_DIR", base_.path());
  // A name that does not exist, so the expected path can only come from XDG_RUNTIME_DIR.
  env_.Set("TMPDIR", "/nonexistent-should-not-be-used");
  const std::string expected = base_.path() + "/norv-zederid/";
  EXPECT_EQ(expected, plat::fs::TempDir());
  EXPECT_TRUE(plat::fs::IsDirectory(expected));
  EXPECT_EQ(0700u, ModeOf(base_.path() + "/norv-zederid"));
  EXPECT_EQ(expected, plat::fs::TempDir()) << "an existing private folder is reused";
}

// Under TMPDIR, which users may share, the folder's name carries the effective uid; under the
// runtime folder it does not. The '/' at the end of TMPDIR must not turn up doubled in the result.
TEST_F(FsTempDir, FallsBackToTmpdirWithUid) {
  env_.Set("XDG_RUNTIME_DIR", std::nullopt);
  env_.Set("TMPDIR", base_.path() + "/");
  const std::string name = base_.path() + "/norv-zederid-" + std::to_string(geteuid());
  EXPECT_EQ(name + "/", plat::fs::TempDir());
  EXPECT_EQ(0700u, ModeOf(name));
}

TEST_F(FsTempDir, RefusesSymlinkAndFile) {
  env_.Set("XDG_RUNTIME_DIR", base_.path());
  const std::string name = base_.path() + "/norv-zederid";
  // A symlink planted at the name must not be followed, even to a folder
  // that is ours and private.
  const std::string target = base_.path() + "/elsewhere";
  ASSERT_EQ(0, mkdir(target.c_str(), 0700));
  ASSERT_EQ(0, plat::fs::Symlink(target, name));
  // Something else at the name inside a runtime folder of our own gives "", with no move to
  // TMPDIR. Only a runtime folder that is itself missing, no folder or another user's gives way,
  // as AStaleRuntimeDirGivesWayToTmpdir shows.
  EXPECT_EQ("", plat::fs::TempDir());
  // The link has to go first: a write through it would meet the folder "elsewhere" instead of
  // making a plain file at the name.
  ASSERT_EQ(0, unlink(name.c_str()));

  base_.Write("norv-zederid", "not a folder");
  EXPECT_EQ("", plat::fs::TempDir());
}

TEST_F(FsTempDir, TightensOwnFolderLeftOpen) {
  env_.Set("XDG_RUNTIME_DIR", base_.path());
  const std::string name = base_.path() + "/norv-zederid";
  ASSERT_EQ(0, mkdir(name.c_str(), 0700));
  // mkdir's mode is cut by the umask, so 0777 asked there could end as 0755; chmod sets the open
  // mode exactly.
  ASSERT_EQ(0, chmod(name.c_str(), 0777));
  EXPECT_EQ(name + "/", plat::fs::TempDir());
  EXPECT_EQ(0700u, ModeOf(name));
}

TEST_F(FsTempDir, RefusesFolderOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  env_.Set("XDG_RUNTIME_DIR", base_.path());
  const std::string name = base_.path() + "/norv-zederid";
  ASSERT_EQ(0, mkdir(name.c_str(), 0700));
  // The mode stays 0700, so the owner alone is what makes TempDir refuse the folder.
  ASSERT_EQ(0, chown(name.c_str(), 65534, 65534));
  EXPECT_EQ("", plat::fs::TempDir());
}

TEST_F(FsTempDir, AStaleRuntimeDirGivesWayToTmpdir) {
  env_.Set("TMPDIR", base_.path() + "/");
  // The result ends in '/', so the expected name carries one too.
  const std::string name = base_.path() + "/norv-zederid-" + std::to_string(geteuid()) + "/";
  const std::string file = base_.Write("file", "not a folder");
  // A runtime folder that does not exist, then one that is a plain file: both must lead to the
  // folder under TMPDIR.
  for (const std::string& runtime : {base_.path() + "/gone", file}) {
    SCOPED_TRACE(runtime);
    env_.Set("XDG_RUNTIME_DIR", runtime);
    EXPECT_EQ(name, plat::fs::TempDir());
  }
  // A plain return rather than GTEST_SKIP, since the two cases above have already been checked and
  // a skip would report the test as not run.
  if (geteuid() != 0) return;  // giving a folder away needs root
  const std::string foreign = base_.path() + "/foreign";
  ASSERT_EQ(0, mkdir(foreign.c_str(), 0700));
  ASSERT_EQ(0, chown(foreign.c_str(), 65534, 65534));
  env_.Set("XDG_RUNTIME_DIR", foreign);
  EXPECT_EQ(name, plat::fs::TempDir());
  // Root could write in the foreign folder regardless of its mode, so this shows that its owner is
  // what counts and that nothing was created there on the way.
  EXPECT_FALSE(plat::fs::IsDirectory(foreign + "/norv-zederid"));
}

// A TMPDIR left over from another session, or naming a drive not mounted,
// must not leave the client without logs and hand-over, nor the launcher
// without a folder to download into: /tmp serves as it does for the C
// library's own temporary files.
TEST_F(FsTempDir, ATmpdirThatNamesNoFolderOfOursGivesWayToTmp) {
  env_.Set("XDG_RUNTIME_DIR", std::nullopt);
  const std::string inTmp = "/tmp/norv-zederid-" + std::to_string(geteuid());
  const std::string file = base_.Write("file", "not a folder");
  // The user's real folder: left as found, so that a test run leaves no
  // folder of its own in /tmp.
  const bool existed = plat::fs::IsDirectory(inTmp);
  // A missing folder, a missing folder within a missing one, and a plain file.
  for (const std::string& tmpdir : {base_.path() + "/gone", base_.path() + "/gone/deeper/", file}) {
    SCOPED_TRACE("TMPDIR=" + tmpdir);
    env_.Set("TMPDIR", tmpdir);
    const std::string folder = plat::fs::TempDir();
    // The name itself, or our spare beside it when another user has it.
    ASSERT_EQ(0u, folder.rfind(inTmp, 0)) << folder;
    struct stat st {};
    ASSERT_EQ(0, lstat(folder.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(geteuid(), st.st_uid);
    // The folder may have been there before the test, so this also holds a reused one to mode
    // 0700.
    EXPECT_EQ(0700u, st.st_mode & 07777);
  }
  // A missing TMPDIR is passed over, not created.
  EXPECT_FALSE(plat::fs::IsDirectory(base_.path() + "/gone"));
  // rmdir removes only an empty folder, so anything another process has put there meanwhile stays,
  // and the result can be ignored.
  if (!existed) ::rmdir(inTmp.c_str());
}

// A TMPDIR the user may not write in (another user's folder, as one left by
// su or sudo): the user's own private folder in /tmp serves.
TEST_F(FsTempDir, ATmpdirTheUserMayNotWriteInGivesWayToTmp) {
  // With 0755 the other user can enter the folder but not create anything in it, so the refusal
  // comes from the missing write permission and not from an unreachable path.
  ASSERT_EQ(0, chmod(base_.path().c_str(), 0755));  // root's, as su leaves it
  std::string said;
  const auto outcome = testsupport::RunAsOtherUser(
      [this](std::string& text) {
        if (setenv("TMPDIR", base_.path().c_str(), 1) != 0 || unsetenv("XDG_RUNTIME_DIR") != 0) return false;
        // Worked out inside the callback because geteuid() must give the other user's uid here;
        // outside it would give the tester's and the prefix would never match.
        const std::string inTmp = "/tmp/norv-zederid-" + std::to_string(geteuid());
        const bool existed = plat::fs::IsDirectory(inTmp);
        // Handed back through the text so that the failure message can show which folder was
        // chosen.
        text = plat::fs::TempDir();
        const bool ok = text.rfind(inTmp, 0) == 0 && plat::fs::IsDirectory(text);
        if (!existed) rmdir(text.c_str());
        return ok;
      },
      said);
  // Being unable to change uid says nothing about TempDir, so it skips the test instead of failing
  // it.
  if (outcome == testsupport::OtherUserOutcome::kCannotChangeUid) {
    GTEST_SKIP() << "this test cannot change uid (it needs root, as CI has)";
  }
  EXPECT_EQ(testsupport::OtherUserOutcome::kDone, outcome) << "the other user's folder: \"" << said << "\"";
}

// Without a runtime folder the private folder's name lies in the shared
// /tmp, where any user may make it first: the client would run without logs
// and hand-over, and the launcher could not download. A folder of ours with
// a random suffix serves instead, one for every process of this user, and
// never one the other user made to look like it.
TEST_F(FsTempDir, ANameAnotherUserTookFirstGivesWayToAPrivateFolderOfOurs) {
  // Everyone may create names here, but the sticky bit keeps users from renaming or removing each
  // other's, so our process cannot count on clearing the name away.
  ASSERT_EQ(0, chmod(base_.path().c_str(), 01777));  // as /tmp is
  env_.Set("XDG_RUNTIME_DIR", std::nullopt);
  env_.Set("TMPDIR", base_.path());
  const std::string name = base_.path() + "/norv-zederid-" + std::to_string(geteuid());
  const std::string decoy = name + ".0";  // sorts before any name mkdtemp gives
  // Both folders are 0700, just as ours would be; only their owner tells them apart.
  const auto outcome = testsupport::RunAsOtherUser([&name, &decoy] {
    return mkdir(name.c_str(), 0700) == 0 && mkdir(decoy.c_str(), 0700) == 0;
  });
  if (outcome == testsupport::OtherUserOutcome::kCannotChangeUid) {
    GTEST_SKIP() << "this test cannot change uid (it needs root, as CI has)";
  }
  ASSERT_EQ(testsupport::OtherUserOutcome::kDone, outcome) << "the other user could not make the folders";

  const std::string folder = plat::fs::TempDir();
  // rfind with position 0 can match only at the start, so this reads "begins with". The dot after
  // the uid marks a spare, as opposed to the plain name.
  ASSERT_EQ(0u, folder.rfind(name + ".", 0)) << folder;
  EXPECT_NE(decoy + "/", folder);
  struct stat st {};
  ASSERT_EQ(0, lstat(folder.c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(geteuid(), st.st_uid);
  EXPECT_EQ(0700u, st.st_mode & 07777);
  // Every later call, as every other process of ours, finds the same one.
  EXPECT_EQ(folder, plat::fs::TempDir());
  std::vector<std::string> spares;
  for (const auto& entry : std::filesystem::directory_iterator(base_.path())) spares.push_back(entry.path().string());
  std::sort(spares.begin(), spares.end());
  // Exactly three names: the one taken, the decoy and a single spare, so the second call made no
  // further folder. The last character is cut because the listing gives paths without the closing
  // '/'.
  EXPECT_EQ((std::vector<std::string>{name, decoy, folder.substr(0, folder.size() - 1)}), spares);
}

TEST(FsModule, PathIsThisExecutable) {
  const std::string path = plat::fs::ModulePath();
  EXPECT_EQ(std::filesystem::read_symlink("/proc/self/exe").string(), path);
  // Ties the test to the name of its executable: building it under another name fails here.
  EXPECT_EQ("platform_tests", path.substr(path.rfind('/') + 1));
  EXPECT_EQ(path.substr(0, path.rfind('/')), plat::fs::ModuleDir());
  EXPECT_TRUE(plat::fs::IsRegularFile(path));
}

TEST(FsMakeDirs, CreatesMissingParents) {
  testsupport::TempDir dir;
  // The doubled and the closing '/' are deliberate: neither may count as a folder with an empty
  // name.
  const std::string deep = dir.path() + "/a//b/c/";
  // A fixed umask makes the mode check below independent of the tester's: 0750 passes 022
  // unchanged, while 077 would leave 0700. It is put back before the first expectation.
  const mode_t oldMask = umask(022);
  const bool made = plat::fs::MakeDirs(deep, 0750);
  umask(oldMask);
  EXPECT_TRUE(made);
  EXPECT_TRUE(plat::fs::IsDirectory(dir.path() + "/a/b/c"));
  // Looks at a parent, not the last folder: the parents get the mode asked for as well.
  EXPECT_EQ(0750u, ModeOf(dir.path() + "/a/b"));
  EXPECT_TRUE(plat::fs::MakeDirs(deep)) << "an existing folder is success";
}

TEST(FsMakeDirs, FailsWhenAFileIsInTheWay) {
  testsupport::TempDir dir;
  dir.Write("file", "x");
  // A file is in the way first as a parent, then as the last name itself. Only an existing folder
  // counts as success.
  EXPECT_FALSE(plat::fs::MakeDirs(dir.path() + "/file/sub"));
  EXPECT_FALSE(plat::fs::MakeDirs(dir.path() + "/file"));
  EXPECT_FALSE(plat::fs::MakeDirs(""));
}

// Symlink returns the error number itself, 0 for success, so there is no errno to read. The target
// need not exist: "target" names nothing here and the link is still made.
TEST(FsSymlink, ReportsErrno) {
  testsupport::TempDir dir;
  const std::string link = dir.path() + "/link";
  EXPECT_EQ(0, plat::fs::Symlink("target", link));
  EXPECT_EQ("target", std::filesystem::read_symlink(link).string());
  EXPECT_EQ(EEXIST, plat::fs::Symlink("target", link));
  EXPECT_EQ(ENOENT, plat::fs::Symlink("target", dir.path() + "/missing/link"));
}

TEST(FsCreateExclusive, CreatesOnlyNewFiles) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/fresh";
  // The descriptor comes back open and belongs to the caller, who has to close it.
  const int fd = plat::fs::CreateExclusive(path);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(0600u, ModeOf(path));

  // Cleared first, so that EEXIST can only come from the call below.
  errno = 0;
  EXPECT_EQ(-1, plat::fs::CreateExclusive(path));
  EXPECT_EQ(EEXIST, errno);

  // A dangling symlink must not let the create land on its target.
  const std::string link = dir.path() + "/link";
  ASSERT_EQ(0, plat::fs::Symlink(dir.path() + "/victim", link));
  EXPECT_EQ(-1, plat::fs::CreateExclusive(link));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/victim"));
}

// The names in a folder, sorted.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  // The iterator leaves out "." and ".." but lists hidden files, so a leftover temporary file
  // shows up whatever it is called.
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename());
  // Directory order is unspecified; the comparisons with fixed lists need this sort.
  std::sort(names.begin(), names.end());
  return names;
}

// Passes the length along with the data, so an empty string is a valid content of zero bytes.
bool Replace(const std::string& path, const std::string& bytes,
             const plat::fs::ReplaceOptions& options = {}) {
  return plat::fs::ReplaceFile(path, bytes.data(), bytes.size(), options);
}

TEST(FsReplaceFile, PutsTheNewContentInPlaceWithTheModeAsked) {
  testsupport::TempDir dir;
  // With 022 in force, 0666 becomes 0644 unless exactMode is set, which gives the full 0666. The
  // modes 0700 and 0600 hold no bit that 022 would take away.
  const mode_t savedMask = umask(022);
  struct Case {
    const char* name;
    mode_t mode;
    bool exact;
    mode_t expected;
  };
  const Case cases[] = {
      {"the umask applies", 0666, false, 0644},
      {"a program", 0700, false, 0700},
      {"an exact mode passes the umask", 0666, true, 0666},
      {"an exact private mode", 0600, true, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Longer than the new content, so that a tail left by overwriting in place would show in the
    // comparison.
    const std::string path = dir.Write("file", "old content that is longer");
    // No case expects 0640, so a replacement that kept the old file's mode would be noticed.
    chmod(path.c_str(), 0640);
    plat::fs::ReplaceOptions options;
    options.mode = c.mode;
    options.exactMode = c.exact;
    EXPECT_TRUE(Replace(path, "new", options));
    EXPECT_EQ("new", testsupport::ReadFile(path));
    EXPECT_EQ(c.expected, ModeOf(path));
    // Only the file itself may remain, with no working copy beside it.
    EXPECT_EQ(std::vector<std::string>{"file"}, Names(dir.path()));
  }
  umask(savedMask);
  // Nothing has to exist at the name beforehand, and empty content still makes a file.
  EXPECT_TRUE(Replace(dir.File("fresh"), ""));
  EXPECT_TRUE(plat::fs::IsRegularFile(dir.File("fresh")));
}

// A link at the name is replaced by a file: what it pointed at is untouched.
TEST(FsReplaceFile, ReplacesASymbolicLinkWithoutFollowingIt) {
  testsupport::TempDir dir;
  const std::string victim = dir.Write("victim", "keep me");
  ASSERT_EQ(0, plat::fs::Symlink(victim, dir.File("link")));
  EXPECT_TRUE(Replace(dir.File("link"), "new"));
  EXPECT_EQ("keep me", testsupport::ReadFile(victim));
  struct stat st {};
  // stat would follow a link and report a regular file either way; lstat shows that the link
  // itself is gone.
  ASSERT_EQ(0, lstat(dir.File("link").c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ("new", testsupport::ReadFile(dir.File("link")));
}

TEST(FsReplaceFile, ExclusiveNeverReplacesAnExistingName) {
  testsupport::TempDir dir;
  plat::fs::ReplaceOptions exclusive;
  exclusive.exclusive = true;
  EXPECT_TRUE(Replace(dir.File("key"), "first", exclusive));
  EXPECT_EQ("first", testsupport::ReadFile(dir.File("key")));
  // This link leads nowhere, yet the name is taken: an existence check that follows links would
  // miss it and replace the link.
  ASSERT_EQ(0, plat::fs::Symlink("nowhere", dir.File("link")));
  for (const char* name : {"key", "link"}) {
    SCOPED_TRACE(name);
    errno = 0;
    EXPECT_FALSE(Replace(dir.File(name), "second", exclusive));
    EXPECT_EQ(EEXIST, errno);
  }
  EXPECT_EQ("first", testsupport::ReadFile(dir.File("key")));
  EXPECT_EQ((std::vector<std::string>{"key", "link"}), Names(dir.path()));
}

TEST(FsReplaceFile, AFailureKeepsWhatWasThereAndLeavesNothingBehind) {
  testsupport::TempDir dir;
  ASSERT_EQ(0, mkdir(dir.File("folder").c_str(), 0700));
  // A folder at the name cannot be replaced by a file, and a missing parent is not created. The
  // caller learns the cause from errno.
  const struct {
    std::string path;
    int error;
  } cases[] = {
      {dir.File("folder"), EISDIR},
      {dir.File("missing/file"), ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    errno = 0;
    EXPECT_FALSE(Replace(c.path, "new"));
    EXPECT_EQ(c.error, errno);
  }
  EXPECT_TRUE(plat::fs::IsDirectory(dir.File("folder")));
  EXPECT_EQ(std::vector<std::string>{"folder"}, Names(dir.path()));
}

// A disk with no room for the new content keeps the old content whole.
TEST(FsReplaceFile, AFullDiskKeepsTheOldFileWhole) {
  testsupport::TempDir dir;
  const testsupport::SmallDiskOutcome outcome =
      testsupport::RunOnFullDisk(dir.path(), [&](std::string& report) {
        // Room for the old file, then full again.
        const std::string filler = dir.File("filler");
        struct stat st {};
        // Cutting one page off the filler frees just enough for the short settings file, which
        // uses it up again. The 8192 bytes that follow then find no room.
        if (stat(filler.c_str(), &st) != 0 || truncate(filler.c_str(), st.st_size - sysconf(_SC_PAGESIZE)) != 0) {
          report = "cannot make room";
          return false;
        }
        const std::string path = dir.Write("settings", "old content");
        const bool replaced = Replace(path, std::string(8192, 'n'));
        // Saved at once, since reading the file and listing the folder below may change errno.
        const int error = errno;
        const std::string content = testsupport::ReadFile(path);
        const std::vector<std::string> names = Names(dir.path());
        report = "replaced " + std::to_string(replaced) + ", errno " + std::to_string(error) +
                 ", content \"" + content.substr(0, 20) + "\", " + std::to_string(names.size()) + " names";
        // All of it must hold: the call fails with ENOSPC, the old text is intact, and no
        // half-written copy is left next to the two files.
        return !replaced && error == ENOSPC && content == "old content" &&
               names == std::vector<std::string>{"filler", "settings"};
      });
  // A machine that cannot set up the small disk skips the test; only a run that took place can
  // fail it.
  if (!outcome.ran) GTEST_SKIP() << "no mount namespace here: " << outcome.why;
  EXPECT_TRUE(outcome.passed) << outcome.why;
}

TEST(FsKinds, DirectoryAndRegularFile) {
  testsupport::TempDir dir;
  const std::string file = dir.Write("f", "x");
  EXPECT_TRUE(plat::fs::IsDirectory(dir.path()));
  EXPECT_FALSE(plat::fs::IsRegularFile(dir.path()));
  EXPECT_TRUE(plat::fs::IsRegularFile(file));
  EXPECT_FALSE(plat::fs::IsDirectory(file));
  EXPECT_FALSE(plat::fs::IsDirectory(dir.path() + "/none"));
  EXPECT_FALSE(plat::fs::IsRegularFile(dir.path() + "/none"));
}

// A folder opens as a stream too, and its "size" is no size: it must read as
// unreadable rather than throw or allocate gigabytes.
TEST(FsReadAll, ReadsFilesWholeAndRefusesWhatIsNone) {
  testsupport::TempDir dir;
  // The length is given because the text holds a zero byte: built from the literal alone, the
  // string would end after "a".
  const std::string bytes("a\0b\nc", 5);
  const std::string file = dir.Write("f", bytes);
  std::string out = "kept";
  ASSERT_TRUE(plat::fs::ReadAll(file, out));
  EXPECT_EQ(bytes, out);
  // out still holds the bytes of the file before, so an empty file has to clear it and not just
  // add nothing.
  ASSERT_TRUE(plat::fs::ReadAll(dir.Write("empty", ""), out));
  EXPECT_EQ("", out);

  for (const std::string& path : {dir.path(), dir.path() + "/none"}) {
    // Starts as true, so a call that throws before assigning fails the second check as well.
    bool read = true;
    EXPECT_NO_THROW(read = plat::fs::ReadAll(path, out)) << path;
    EXPECT_FALSE(read) << path;
  }
}

// Settings beside a program count only where no other user could have put
// them or could change them.
TEST(FsOthersMayChange, OnlyWhatNoOtherUserCanTouchIsTrusted) {
  testsupport::TempDir dir;
  // The folders around a file count too. If the base is already open to others, the rows that
  // expect false would fail for that reason alone.
  if (plat::fs::OthersMayChange(dir.path())) GTEST_SKIP() << "the temporary folder itself is open to others";
  const bool root = geteuid() == 0;  // giving files away needs root
  const uid_t other = 65534;
  struct Row {
    const char* what;
    bool needsRoot;
    // A function and not a ready path, so that a row's files are made only when its turn comes;
    // rows needing root are passed over before their chown could fail.
    std::function<std::string()> make;  // the path to judge
    bool othersMayChange;
    // A uid whose ownership is accepted as well; rows that leave it out pass 0, which is root's.
    uid_t alsoTrusted = 0;
  };
  const auto folder = [&](const std::string& name, mode_t mode) {
    const std::string path = dir.File(name);
    std::filesystem::create_directories(path);
    // create_directories is subject to the umask, so modes such as 0777 or 01777 need this chmod
    // to come out exactly.
    EXPECT_EQ(0, chmod(path.c_str(), mode));
    return path;
  };
  const auto file = [&](const std::string& in, mode_t mode) {
    const std::string path = in + "/settings.ini";
    // The stream is a temporary, closed at the end of this statement, so the content is written
    // before the mode changes.
    std::ofstream(path) << "[a]\nb=c\n";
    EXPECT_EQ(0, chmod(path.c_str(), mode));
    return path;
  };
  // Write access to the folder matters as much as to the file, because whoever may write there can
  // swap the file for another. The sticky bit prevents that, so 01777 passes where 0777 does not.
  // Group write is accepted for our own group only. A missing file and a relative path count as
  // changeable.
  const Row rows[] = {
      {"a file of ours in a folder of ours", false, [&] { return file(folder("own", 0755), 0644); }, false},
      {"ours in a shared folder with the sticky bit", false, [&] { return file(folder("sticky", 01777), 0644); },
       false},
      {"ours, writable by everyone", false, [&] { return file(folder("open-file", 0755), 0646); }, true},
      {"ours, writable by our own group", false, [&] { return file(folder("own-group", 0775), 0664); }, false},
      {"ours in a folder everyone may write, without the sticky bit", false,
       [&] { return file(folder("open", 0777), 0644); }, true},
      {"ours, writable by another group", true,
       [&] {
         const std::string path = file(folder("other-group", 0755), 0664);
         // Only the group changes; the mode 0664 that passes with our own group must now be
         // reported.
         EXPECT_EQ(0, chown(path.c_str(), geteuid(), other));
         return path;
       },
       true},
      {"ours in a folder of another user", true,
       [&] {
         const std::string in = folder("foreign", 0755);
         const std::string path = file(in, 0644);
         // The file stays ours, but the folder's owner can remove it and put another in its place.
         EXPECT_EQ(0, chown(in.c_str(), other, other));
         return path;
       },
       true},
      {"another user's file in a folder of ours", true,
       [&] {
         const std::string path = file(folder("planted", 0755), 0644);
         // The mode 0644 keeps others from writing, but the owner can always write or change the
         // mode.
         EXPECT_EQ(0, chown(path.c_str(), other, other));
         return path;
       },
       true},
      {"another user's file in their folder, that user trusted (the program's owner)", true,
       [&] {
         const std::string in = folder("installed", 0755);
         const std::string path = file(in, 0644);
         // Here file and folder both belong to the other uid, which the row passes as alsoTrusted;
         // that alone turns the answer to false.
         EXPECT_EQ(0, chown(path.c_str(), other, other));
         EXPECT_EQ(0, chown(in.c_str(), other, other));
         return path;
       },
       false, other},
      {"another user's link to a file of ours", true,
       [&] {
         const std::string target = file(folder("target", 0755), 0644);
         const std::string link = folder("link", 0755) + "/settings.ini";
         EXPECT_EQ(0, symlink(target.c_str(), link.c_str()));
         // lchown changes the link itself. chown would follow it, give away the target and leave
         // the link ours.
         EXPECT_EQ(0, lchown(link.c_str(), other, other));
         return link;
       },
       true},
      {"our link into a folder everyone may write", false,
       [&] {
         // The link and its own folder are in order; only the folder it leads to is open, so the
         // target's surroundings have to be judged as well.
         const std::string target = file(folder("open-target", 0777), 0644);
         const std::string link = folder("own-link", 0755) + "/settings.ini";
         EXPECT_EQ(0, symlink(target.c_str(), link.c_str()));
         return link;
       },
       true},
      {"nothing there", false, [&] { return dir.File("none/settings.ini"); }, true},
      {"a relative path", false, [&] { return std::string("settings.ini"); }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Passes over this row only, so the others are still checked without root.
    if (row.needsRoot && !root) continue;
    EXPECT_EQ(row.othersMayChange, plat::fs::OthersMayChange(row.make(), row.alsoTrusted));
  }
}

}  // namespace
