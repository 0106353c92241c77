// The video password store: sealed per user name, in 0600 files of the
// config folder, and never in a log line.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "controller/VideoConfigStore.h"
#include "platform/Fs.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

// Values are inserted unescaped, so a test that wants markup characters in them must pass them
// already escaped.
std::string Args(const std::string& password, const std::string& username) {
  return "<Arguments><password>" + password + "</password><username>" + username + "</username></Arguments>";
}
std::string UserArgs(const std::string& username) {
  return "<Arguments><username>" + username + "</username></Arguments>";
}

// lstat reports on a link itself rather than its target. The mask keeps the setuid, setgid and
// sticky bits too, so a stray one fails the comparison.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
  return st.st_mode & 07777;
}

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// the store reads it. An existing file keeps its mode.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class VideoConfigStoreTest : public ::testing::Test {
 protected:
  // Must be declared before store_, whose initializer uses its path; members are built in order of
  // declaration.
  testsupport::TempDir dir_;
  // A folder that doesn't exist yet, as on a first start.
  VideoConfigStore store_{dir_.path() + "/Olvarin/Norv Zederid"};
};

TEST_F(VideoConfigStoreTest, AnswersThePasswordOnlyToTheSameUserName) {
  ASSERT_TRUE(store_.OnSetVideoCfg(Args("s3cret pass", "alice@example.com")));

  EXPECT_EQ("s3cret pass", store_.OnGetVideoCfg(UserArgs("alice@example.com")));
  // A name sharing a long prefix is still another name.
  EXPECT_EQ("", store_.OnGetVideoCfg(UserArgs("alice@example.co")));
  EXPECT_EQ("", store_.OnGetVideoCfg(UserArgs("bob")));
  // Input that can't be parsed gets the same empty answer as a wrong name.
  EXPECT_EQ("", store_.OnGetVideoCfg("not a document"));
}

TEST_F(VideoConfigStoreTest, MissingStoreGivesAnEmptyAnswer) {
  EXPECT_EQ("", store_.OnGetVideoCfg(UserArgs("alice")));
  // Asking makes no files.
  EXPECT_FALSE(plat::fs::IsDirectory(dir_.path() + "/Olvarin"));
}

TEST_F(VideoConfigStoreTest, FilesArePrivateAndHoldNoPlainPassword) {
  ASSERT_TRUE(store_.OnSetVideoCfg(Args("PlainPasswordText", "alice")));

  EXPECT_EQ(0700u, ModeOf(dir_.path() + "/Olvarin/Norv Zederid"));
  EXPECT_EQ(0600u, ModeOf(store_.StorePath()));
  EXPECT_EQ(0600u, ModeOf(store_.KeyPath()));
  // The key length matters to the tests below: one swaps in another key of 32 bytes, one a shorter
  // file.
  EXPECT_EQ(32u, testsupport::ReadFile(store_.KeyPath()).size());
  const std::string stored = testsupport::ReadFile(store_.StorePath());
  EXPECT_EQ(std::string::npos, stored.find("PlainPasswordText"));
  // The user name is kept out of the file's plain text as well.
  EXPECT_EQ(std::string::npos, stored.find("alice"));
  // No legacy file in the current folder or beside the store.
  EXPECT_FALSE(plat::fs::IsRegularFile(dir_.path() + "/Olvarin/Norv Zederid/video.cfg"));
}

TEST_F(VideoConfigStoreTest, EachWriteUsesAFreshNonceAndTheLastOneCounts) {
  ASSERT_TRUE(store_.OnSetVideoCfg(Args("same", "alice")));
  const std::string first = testsupport::ReadFile(store_.StorePath());
  ASSERT_TRUE(store_.OnSetVideoCfg(Args("same", "alice")));
  // Same password and same name, yet different bytes, so equal passwords can't be recognized by
  // comparing files.
  EXPECT_NE(first, testsupport::ReadFile(store_.StorePath()));

  ASSERT_TRUE(store_.OnSetVideoCfg(Args("newer", "bob")));
  EXPECT_EQ("newer", store_.OnGetVideoCfg(UserArgs("bob")));
  // The store holds a single record, so saving for bob has replaced the one for alice.
  EXPECT_EQ("", store_.OnGetVideoCfg(UserArgs("alice")));
}

TEST_F(VideoConfigStoreTest, KeepsTextAsTheWebUiSentIt) {
  // Escaped markup and UTF-8 come back as the document meant them.
  ASSERT_TRUE(store_.OnSetVideoCfg(Args("a&amp;b&lt;c \xC3\xA9\xE2\x82\xAC", "zo\xC3\xAB")));
  EXPECT_EQ("a&b<c \xC3\xA9\xE2\x82\xAC", store_.OnGetVideoCfg(UserArgs("zo\xC3\xAB")));
}

TEST_F(VideoConfigStoreTest, EmptyArgumentsStoreAnEmptyPassword) {
  // An older password for the empty user name comes first; if the next write were ignored, the
  // answer would be "old" rather than empty.
  ASSERT_TRUE(store_.OnSetVideoCfg(Args("old", "")));
  ASSERT_TRUE(store_.OnSetVideoCfg("<Arguments/>"));
  EXPECT_EQ("", store_.OnGetVideoCfg("<Arguments/>"));
  // Shows that the empty answer comes from a stored record and not from a missing file.
  EXPECT_TRUE(plat::fs::IsRegularFile(store_.StorePath()));
}

// Every part of the sealed record is covered: changing any byte, or cutting
// the file, gives an empty answer instead of garbage.
struct Damage {
  const char* name;
  long offset;  // from the start; negative: from the end
  bool truncate;
};
void PrintTo(const Damage& d, std::ostream* out) { *out << d.name; }

// Adds only the parameter interface, because TestWithParam would bring in a second ::testing::Test
// base beside the fixture's.
class VideoConfigStoreDamageTest : public VideoConfigStoreTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(VideoConfigStoreDamageTest, AlteredStoreIsRejected) {
  ASSERT_TRUE(store_.OnSetVideoCfg(Args("password1", "alice")));
  std::string bytes = testsupport::ReadFile(store_.StorePath());
  const Damage& d = GetParam();
  // A negative offset wraps in unsigned arithmetic to the intended place: with 60 bytes, -3 gives
  // 57.
  const std::size_t at = d.offset >= 0 ? d.offset : bytes.size() + d.offset;
  // Stops the test if the record is too short for the offset, before the index is used.
  ASSERT_LT(at, bytes.size());
  if (d.truncate) {
    // Keeps the bytes before the position: offset 10 leaves the first ten, -3 drops the last
    // three.
    bytes.resize(at);
  } else {
    // Flipping one bit guarantees a changed byte, which writing a fixed value would not.
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
  }
  WriteBytes(store_.StorePath(), bytes);

  EXPECT_EQ("", store_.OnGetVideoCfg(UserArgs("alice")));
}

INSTANTIATE_TEST_SUITE_P(Bytes, VideoConfigStoreDamageTest,
                         ::testing::Values(Damage{"Magic", 0, false}, Damage{"Nonce", 6, false},
                                           Damage{"Tag", 20, false}, Damage{"LastCipherByte", -1, false},
                                           Damage{"CutCipher", -3, true}, Damage{"CutIntoHeader", 10, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VideoConfigStoreTest, AnotherKeyCannotOpenTheStore) {
  ASSERT_TRUE(store_.OnSetVideoCfg(Args("password1", "alice")));
  // Has the right length, so the refusal must come from opening the record and not from a size
  // check on the key.
  WriteBytes(store_.KeyPath(), std::string(32, 'k'));
  EXPECT_EQ("", store_.OnGetVideoCfg(UserArgs("alice")));
}

TEST_F(VideoConfigStoreTest, DamagedKeyFileIsReplacedOnTheNextWrite) {
  ASSERT_TRUE(store_.OnSetVideoCfg(Args("password1", "alice")));
  WriteBytes(store_.KeyPath(), "short");
  EXPECT_EQ("", store_.OnGetVideoCfg(UserArgs("alice")));
  EXPECT_EQ("short", testsupport::ReadFile(store_.KeyPath()));  // reading changes nothing

  // The old record is lost with its key, but a write needs neither: it makes a new key and a new
  // record.
  ASSERT_TRUE(store_.OnSetVideoCfg(Args("password2", "alice")));
  EXPECT_EQ("password2", store_.OnGetVideoCfg(UserArgs("alice")));
}

TEST_F(VideoConfigStoreTest, SymlinkedFilesAreNotFollowed) {
  ASSERT_TRUE(store_.OnSetVideoCfg(Args("password1", "alice")));
  // The target is an exact copy of a valid record, so following the link would answer "password1";
  // an empty answer proves that it was refused.
  const std::string elsewhere = dir_.Write("elsewhere", testsupport::ReadFile(store_.StorePath()));
  ASSERT_EQ(0, ::unlink(store_.StorePath().c_str()));
  ASSERT_EQ(0, ::symlink(elsewhere.c_str(), store_.StorePath().c_str()));
  EXPECT_EQ("", store_.OnGetVideoCfg(UserArgs("alice")));

  // A write replaces the link itself and leaves its target alone.
  const std::string before = testsupport::ReadFile(elsewhere);
  ASSERT_TRUE(store_.OnSetVideoCfg(Args("password2", "alice")));
  EXPECT_EQ(before, testsupport::ReadFile(elsewhere));
  EXPECT_EQ("password2", store_.OnGetVideoCfg(UserArgs("alice")));
}

TEST_F(VideoConfigStoreTest, ReadableKeyFileIsMadePrivateAgain) {
  ASSERT_TRUE(store_.OnSetVideoCfg(Args("password1", "alice")));
  ASSERT_EQ(0, ::chmod(store_.KeyPath().c_str(), 0644));
  // Reading alone restores the mode, and the key is still accepted.
  EXPECT_EQ("password1", store_.OnGetVideoCfg(UserArgs("alice")));
  EXPECT_EQ(0600u, ModeOf(store_.KeyPath()));
}

TEST_F(VideoConfigStoreTest, UnwritableFolderFailsWithAWarningAndNoSecret) {
  testsupport::LogCapture log;
  const std::string file = dir_.Write("plainfile", "x");
  // Uses a regular file as the parent, which fails even for root, whereas permission bits would
  // not stop root.
  VideoConfigStore store(file + "/sub");  // a folder can't be made under a file
  EXPECT_FALSE(store.OnSetVideoCfg(Args("TopSecretValue", "alice")));
  EXPECT_TRUE(log.Contains("Video configuration", norv::log::WARN)) << log.Dump();
  EXPECT_FALSE(log.Contains("TopSecretValue"));
}

TEST_F(VideoConfigStoreTest, NoLogLineHoldsThePasswordOrTheArguments) {
  testsupport::LogCapture log;  // every level
  ASSERT_TRUE(store_.OnSetVideoCfg(Args("TopSecretValue", "alice")));
  EXPECT_EQ("TopSecretValue", store_.OnGetVideoCfg(UserArgs("alice")));
  // A wrong user and then a damaged file lead through the refusal paths, whose messages must be as
  // discreet as those of a success.
  EXPECT_EQ("", store_.OnGetVideoCfg(UserArgs("mallory")));
  WriteBytes(store_.StorePath(), "garbage");
  EXPECT_EQ("", store_.OnGetVideoCfg(UserArgs("alice")));

  for (const std::string& text : log.Texts()) {
    EXPECT_EQ(std::string::npos, text.find("TopSecretValue")) << text;
    EXPECT_EQ(std::string::npos, text.find("<Arguments>")) << text;
  }
}

TEST(VideoConfigStoreFolderTest, DefaultFolderIsTheUsersConfigFolder) {
  const char* old = ::getenv("XDG_CONFIG_HOME");
  // Copied at once, since setenv may invalidate the pointer from getenv. Afterwards old serves
  // only to tell an unset variable from an empty one, so each is restored as it was.
  const std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", "/home/u/.cfg", 1);
  EXPECT_EQ("/home/u/.cfg/Olvarin/Norv Zederid", VideoConfigStore::DefaultFolder());
  if (old) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
