/*
 * Exercises the registry store through Key: values are written, reopened, enumerated and deleted,
 * and the results compared with what was stored or with text files the tests write. The fixture
 * redirects the user and machine roots to temporary directories before a test body runs. Machine
 * data is put in by writing its file, because that root refuses changes through Key; user data
 * goes in through Key except where a damaged file is needed. Open, Create and the queries return a
 * variant of a result or a long error code. Two tests use child processes, one for competing
 * writers and one to lower a process-wide memory limit.
 */
#include "platform/Registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <variant>

#include "platform/ScopedEnv.h"
#include "support/ChildExit.h"
#include "support/ResourceLimits.h"
#include "support/TempDir.h"

namespace {

using plat::registry::Key;
using plat::registry::Root;
using plat::registry::Type;
using plat::registry::Value;
using plat::registry::View;

class RegistryTest : public ::testing::Test {
 protected:
  // The members are built before this body runs, so both directories have paths by now. Both
  // settings belong to the whole process and must be in place before a test makes its first Key
  // call.
  RegistryTest() {
    env_.Set("XDG_CONFIG_HOME", user_.path());
    plat::registry::SetMachineFolder(machine_.path());
  }
  // A destructor's body runs before its members are destroyed, so the process-wide folder setting
  // stops naming machine_ while that object still exists.
  ~RegistryTest() override { plat::registry::SetMachineFolder(""); }

  void WriteMachine(const std::string& text) { machine_.Write("HKEY_LOCAL_MACHINE.reg", text); }

  // ADD_FAILURE records the error code but does not return, which a helper with a result needs. On
  // an error std::get then throws std::bad_variant_access, so the test body ends there instead of
  // going on without a key.
  static Key Opened(std::variant<Key, long> result) {
    if (auto* error = std::get_if<long>(&result)) ADD_FAILURE() << "open failed with " << *error;
    return std::get<Key>(result);
  }
  // Keeps every byte, the terminating NUL included. That is why the expected strings have '\0'
  // appended: a value stored without its terminator would not compare equal.
  static std::string Text(const Value& v) { return std::string(v.data.begin(), v.data.end()); }

  // Declared first, so destroyed last: the variable gets its old value back after both directory
  // objects are gone.
  platformtest::ScopedEnv env_;
  testsupport::TempDir user_;
  testsupport::TempDir machine_;
};

TEST_F(RegistryTest, UserValuesSurviveAReopenWithTheirTypes) {
  Key key = Opened(Key::Create(Root::CurrentUser, "Software\\Olvarin\\NorvZederid\\Settings", false));
  // Overwritten by the write to "flags" below. The 7 read back later shows that the second write
  // replaced this value instead of adding another.
  EXPECT_EQ(key.SetDword("Flags", 0xFFFFFFFFu), plat::registry::kSuccess);
  EXPECT_EQ(key.SetString("Text", "a \"quoted\" \\ back\nslash"), plat::registry::kSuccess);
  EXPECT_EQ(key.SetValue("", Value{Type::ExpandString, {'%', 'H', '%', 0}}), plat::registry::kSuccess);
  EXPECT_EQ(key.SetValue("Raw", Value{Type::Other, {0x00, 0xAB}}), plat::registry::kSuccess);
  EXPECT_EQ(key.SetDword("flags", 7), plat::registry::kSuccess);  // names ignore case

  // A second handle, opened with different case and a trailing backslash, must reach the same key.
  // Reading through it shows that the values are found by path and do not depend on the handle
  // that wrote them.
  Key again = Opened(Key::Open(Root::CurrentUser, "software\\OLVARIN\\NorvZederid\\Settings\\", plat::registry::kQuery));
  auto flags = std::get<Value>(again.Query("FLAGS"));
  EXPECT_EQ(flags.type, Type::Dword);
  // A dword comes back as four bytes, lowest first, so 7 is 07 00 00 00.
  EXPECT_EQ(flags.data, (std::vector<std::uint8_t>{7, 0, 0, 0}));
  auto text = std::get<Value>(again.Query("Text"));
  EXPECT_EQ(text.type, Type::String);
  EXPECT_EQ(Text(text), std::string("a \"quoted\" \\ back\nslash") + '\0');
  EXPECT_EQ(std::get<Value>(again.Query("")).type, Type::ExpandString);
  EXPECT_EQ(std::get<Value>(again.Query("Raw")).data, (std::vector<std::uint8_t>{0x00, 0xAB}));

  // Enumeration keeps the order of creation.
  std::vector<std::string> names;
  // The loop has no upper bound; it ends at the first error code, which must be kNoMoreItems and
  // no other.
  for (std::size_t i = 0;; ++i) {
    auto entry = again.Enum(i);
    if (std::holds_alternative<long>(entry)) {
      EXPECT_EQ(std::get<long>(entry), plat::registry::kNoMoreItems);
      break;
    }
    names.push_back(std::get<0>(entry).first);
  }
  // Five writes leave four names: "flags" reused the first entry, which keeps both its place and
  // its original spelling.
  EXPECT_EQ(names, (std::vector<std::string>{"Flags", "Text", "", "Raw"}));
}

TEST_F(RegistryTest, MachineRootIsReadOnlyAndKeysExistThroughTheirChildren) {
  WriteMachine(
      "; fixture\n"
      "[64\\SOFTWARE\\Classes\\CLSID\\{X}\\LocalServer32]\n"
      "@=sz:\"C:\\\\prog.exe\"\n"
      "this line is not a value\n"
      "\"Broken\"=dword:123\n"
      "\"Mhz\"=dword:00000bb8\n");
  // The bad lines in the fixture are skipped one by one and do not end the parsing: "Mhz" comes
  // after both of them and is still found.
  Key key = Opened(Key::Open(Root::LocalMachine, "SOFTWARE\\Classes\\CLSID\\{X}\\LocalServer32", plat::registry::kQuery));
  // Backslashes are doubled in the file as well as in the C++ literal, so four here in the source
  // are two in the file and one in the value.
  EXPECT_EQ(Text(std::get<Value>(key.Query(""))), std::string("C:\\prog.exe") + '\0');
  // 0x00000bb8 is stored lowest byte first: b8 0b 00 00.
  EXPECT_EQ(std::get<Value>(key.Query("Mhz")).data, (std::vector<std::uint8_t>{0xb8, 0x0b, 0, 0}));
  // Three hex digits where the valid line has eight: the value is dropped, not read as 0x123.
  EXPECT_EQ(std::get<long>(key.Query("Broken")), plat::registry::kFileNotFound);
  EXPECT_EQ(key.SetDword("x", 1), plat::registry::kAccessDenied);

  // No line in the file names this key; it exists because a longer path passes through it.
  EXPECT_TRUE(std::holds_alternative<Key>(Key::Open(Root::LocalMachine, "SOFTWARE\\Classes", plat::registry::kEnumerate)));
  // "Class" is a leading part of "Classes" but not a whole path component, so matching by
  // characters alone would wrongly find it.
  EXPECT_EQ(std::get<long>(Key::Open(Root::LocalMachine, "SOFTWARE\\Class", plat::registry::kQuery)),
            plat::registry::kFileNotFound);
  // The key exists through its children, so the refusal comes from the access asked for, and
  // already at the open.
  EXPECT_EQ(std::get<long>(Key::Open(Root::LocalMachine, "SOFTWARE", plat::registry::kSetValue)),
            plat::registry::kAccessDenied);
  EXPECT_EQ(std::get<long>(Key::Create(Root::LocalMachine, "SOFTWARE\\New", false)), plat::registry::kAccessDenied);
}

// A damaged key line must not hand the values under it to the key before
// it, neither when read nor when the store is next written.
TEST_F(RegistryTest, ValuesUnderADamagedKeyLineBelongToNoOtherKey) {
  const std::string store = plat::registry::StoreFile(Root::CurrentUser);
  const std::string folder = store.substr(0, store.rfind('/'));
  // Nothing has been stored through Key yet, so the folder is made here before the file is written
  // by hand.
  std::filesystem::create_directories(folder);
  // Two kinds of damage: a missing closing bracket, and text after the bracket.
  for (const std::string& damaged : {"[64\\Software\\B", "[64\\Software\\C] ; note"}) {
    SCOPED_TRACE(damaged);
    {
      // The inner block closes the stream, so the text is in the file before the key is opened.
      // Truncating also removes what the previous round wrote.
      std::ofstream out(store, std::ios::trunc);
      out << "[64\\Software\\A]\n\"x\"=sz:\"1\"\n" << damaged << "\n\"y\"=sz:\"2\"\n";
    }
    Key a = Opened(Key::Open(Root::CurrentUser, "Software\\A", plat::registry::kQuery | plat::registry::kSetValue));
    EXPECT_EQ(Text(std::get<Value>(a.Query("x"))), std::string("1") + '\0');
    EXPECT_FALSE(std::holds_alternative<Value>(a.Query("y")));
    // Makes the store be written again. If "y" had been taken for a value of A, it would now be
    // saved under A and the next query would find it.
    ASSERT_EQ(a.SetString("z", "3"), plat::registry::kSuccess);
    EXPECT_FALSE(std::holds_alternative<Value>(a.Query("y")));
    EXPECT_EQ(Text(std::get<Value>(a.Query("x"))), std::string("1") + '\0');
  }
}

TEST_F(RegistryTest, ThirtyTwoAndSixtyFourBitViewsAreSeparate) {
  WriteMachine("[32\\Software\\Only32]\n\"v\"=sz:\"x\"\n");
  EXPECT_TRUE(std::holds_alternative<Key>(Key::Open(Root::LocalMachine, "Software\\Only32", plat::registry::kQuery, View::Wow32)));
  EXPECT_EQ(std::get<long>(Key::Open(Root::LocalMachine, "Software\\Only32", plat::registry::kQuery, View::Wow64)),
            plat::registry::kFileNotFound);

  Key user64 = Opened(Key::Create(Root::CurrentUser, "Software\\K", false, View::Wow64));
  user64.SetString("v", "64");
  EXPECT_EQ(std::get<long>(Key::Open(Root::CurrentUser, "Software\\K", plat::registry::kQuery, View::Wow32)),
            plat::registry::kFileNotFound);
}

TEST_F(RegistryTest, DeletingAValueAndATreeLeavesTheirNeighbours) {
  Key classes = Opened(Key::Create(Root::CurrentUser, "Software\\Classes\\CLSID\\{A}", false));
  ASSERT_EQ(classes.SetString("", "A"), plat::registry::kSuccess);
  ASSERT_EQ(classes.SetString("AppID", "x"), plat::registry::kSuccess);
  // Gives {A} a child with a value, so enumeration has two stored paths under {A} yet must list it
  // once, and the later delete has something below {A} to remove.
  ASSERT_EQ(Opened(Key::Create(Root::CurrentUser, "Software\\Classes\\CLSID\\{A}\\InprocServer32", false))
                .SetString("", "lib"),
            plat::registry::kSuccess);
  ASSERT_EQ(Opened(Key::Create(Root::CurrentUser, "Software\\Classes\\CLSID\\{AB}", false)).SetString("", "AB"),
            plat::registry::kSuccess);
  ASSERT_EQ(Opened(Key::Create(Root::CurrentUser, "Software\\Classes\\CLSID\\{B}\\Deep\\Deeper", false))
                .SetString("", "B"),
            plat::registry::kSuccess);

  // Subkeys right below, each once, in stored order; a key that exists only
  // through its children counts.
  Key clsid = Opened(Key::Open(Root::CurrentUser, "Software\\Classes\\CLSID", plat::registry::kEnumerate));
  std::vector<std::string> names;
  for (std::size_t i = 0;; ++i) {
    auto name = clsid.EnumKey(i);
    if (std::holds_alternative<long>(name)) {
      EXPECT_EQ(std::get<long>(name), plat::registry::kNoMoreItems);
      break;
    }
    names.push_back(std::get<std::string>(name));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"{A}", "{AB}", "{B}"}));

  EXPECT_EQ(classes.DeleteValue("appid"), plat::registry::kSuccess);
  // The delete above used another case; finding nothing under the original spelling shows that it
  // was the same value.
  EXPECT_EQ(classes.DeleteValue("AppID"), plat::registry::kFileNotFound);
  EXPECT_EQ(std::get<long>(classes.Query("AppID")), plat::registry::kFileNotFound);
  EXPECT_EQ(Text(std::get<Value>(classes.Query(""))), std::string("A") + '\0');

  // The tree goes with everything below it, and only that: {AB} shares its
  // first characters.
  EXPECT_EQ(Key::DeleteTree(Root::CurrentUser, "software\\classes\\clsid\\{a}"), plat::registry::kSuccess);
  EXPECT_EQ(std::get<long>(Key::Open(Root::CurrentUser, "Software\\Classes\\CLSID\\{A}", plat::registry::kQuery)),
            plat::registry::kFileNotFound);
  EXPECT_EQ(std::get<long>(Key::Open(Root::CurrentUser, "Software\\Classes\\CLSID\\{A}\\InprocServer32",
                                     plat::registry::kQuery)),
            plat::registry::kFileNotFound);
  EXPECT_TRUE(std::holds_alternative<Key>(
      Key::Open(Root::CurrentUser, "Software\\Classes\\CLSID\\{AB}", plat::registry::kQuery)));
  EXPECT_EQ(Key::DeleteTree(Root::CurrentUser, "Software\\Classes\\CLSID\\{B}"), plat::registry::kSuccess);
  // {B} existed through its child alone, so once the tree is gone nothing is left to delete.
  EXPECT_EQ(Key::DeleteTree(Root::CurrentUser, "Software\\Classes\\CLSID\\{B}"), plat::registry::kFileNotFound);
  EXPECT_EQ(Key::DeleteTree(Root::LocalMachine, "Software\\Classes"), plat::registry::kAccessDenied);
  EXPECT_EQ(Key::DeleteTree(Root::CurrentUser, ""), plat::registry::kAccessDenied);
}

TEST_F(RegistryTest, QueryRefusesDataLongerThanTheBuffer) {
  Key key = Opened(Key::Create(Root::CurrentUser, "Software\\Long", false));
  key.SetString("fits", std::string(1023, 'a'));     // 1024 bytes with its NUL
  key.SetString("toolong", std::string(1024, 'a'));  // 1025
  // The limit is inclusive and counts the NUL: 1024 bytes pass, while 1025 give kMoreData and no
  // shortened value.
  EXPECT_TRUE(std::holds_alternative<Value>(key.Query("fits", 1024)));
  EXPECT_EQ(std::get<long>(key.Query("toolong", 1024)), plat::registry::kMoreData);
  EXPECT_EQ(std::get<long>(key.Query("absent")), plat::registry::kFileNotFound);
}

TEST_F(RegistryTest, ConcurrentWritersInSeveralProcessesLoseNothing) {
  // Created before the fork, so the children start from copies of one handle and compete for the
  // store, not for making the key.
  Key key = Opened(Key::Create(Root::CurrentUser, "Software\\Race", false));
  constexpr int kChildren = 4, kValues = 25;
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A gtest failure recorded in the child would not reach the parent, so failures are counted
      // and passed on as the exit code.
      int failures = 0;
      for (int v = 0; v < kValues; ++v)
        failures += key.SetDword("c" + std::to_string(c) + "v" + std::to_string(v), std::uint32_t(v)) != 0;
      // _exit skips destructors and exit handlers, so the fixture is torn down in the parent and
      // not by the children as well.
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // All 4 x 25 = 100 names differ, so a missing one means that one writer saved over another's
  // change. The parent's handle is older than these writes and must see them too.
  for (int c = 0; c < kChildren; ++c)
    for (int v = 0; v < kValues; ++v)
      EXPECT_TRUE(std::holds_alternative<Value>(key.Query("c" + std::to_string(c) + "v" + std::to_string(v))))
          << c << "/" << v;
}

// The count includes the descriptor the directory iterator itself holds, so compare two results
// with each other and do not take one as an exact number.
std::size_t OpenDescriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

// A change that runs out of memory under the store's lock leaves neither
// the lock held nor its descriptor open: the next write goes through.
TEST_F(RegistryTest, AChangeThatThrowsReleasesTheLockAndItsDescriptor) {
  // In this style the child is a fresh run of the test binary, not a plain fork, so it goes
  // through the fixture's constructor again.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto child = [] {
    const auto fail = [](const char* why) {
      std::fprintf(stderr, "%s\n", why);
      testsupport::ChildExit(1);
    };
    Key key = Opened(Key::Create(Root::CurrentUser, "Software\\Big", false));
    // The change copies the value: 64 MiB where 16 MiB are left.
    const Value big{Type::Other, std::vector<std::uint8_t>(64u << 20, 0xAB)};
    const std::size_t before = OpenDescriptors();
    bool threw = false;
    {
      // Set after big is allocated, so it is the copy inside SetValue that fails. The block keeps
      // the limit to that one call.
      testsupport::LoweredLimit noRoom(RLIMIT_AS, testsupport::AddressSpaceInUse() + (16u << 20));
      try {
        key.SetValue("big", big);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
    }
    if (!threw) fail("the change did not run out of memory");
    if (OpenDescriptors() != before) fail("the lock's descriptor was left open");
    const std::string lockPath = plat::registry::StoreFile(Root::CurrentUser) + ".lock";
    // A flock lock belongs to the open file description, so this separate open conflicts even with
    // a lock held by the same process. LOCK_NB turns such a conflict into an error instead of a
    // hang.
    const int probe = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
    if (probe < 0 || flock(probe, LOCK_EX | LOCK_NB) != 0) fail("the store is still locked");
    ::close(probe);
    // Comes after the probe is closed, because the probe now holds the lock itself and closing it
    // gives the lock up.
    if (key.SetDword("small", 1) != plat::registry::kSuccess) fail("no write after the failed one");
    testsupport::ChildExit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
