/*
 * Runs registration, unregistration and reading of the control's registry values, and judges the
 * writes by the bytes of the current user's store file. Comparing the whole file with a golden
 * dump catches a missing, an extra and a reordered entry alike. The reading tests fill the
 * registry directly, so they do not depend on registration. The full-disk test does its work in a
 * callback that returns a verdict and describes it in a report.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "launchers/RegistryFixture.h"
#include "launchers/sharemanager/ControlRegistry.h"
#include "support/SmallDisk.h"

namespace {

using plat::registry::Type;
using plat::registry::Value;

class ControlRegistryTest : public launcherstest::RegistryFixture {
 protected:
  std::string UserStore() const { return testsupport::ReadFile(plat::registry::StoreFile(plat::registry::Root::CurrentUser)); }
  // The golden dump, or (with NORV_WRITE_GOLDEN=1) the store written as it.
  std::string Golden(const std::string& name) const {
    // In write mode the store is saved and read straight back, so the comparison then passes by
    // itself.
    const std::string path = std::string(NORV_LAUNCHERS_GOLDEN_DIR) + "/" + name;
    if (const char* write = std::getenv("NORV_WRITE_GOLDEN"); write && std::string(write) == "1") {
      std::ofstream(path, std::ios::binary) << UserStore();
    }
    return testsupport::ReadFile(path);
  }
};

TEST_F(ControlRegistryTest, RegistrationWritesTheTableAndUnregistrationKeepsOnlyTheRoots) {
  ASSERT_EQ(norvsm::RegisterControl("/opt/norv/libNORVShareManager.so"), norvsm::kOk);
  EXPECT_EQ(UserStore(), Golden("registered.reg"));
  ASSERT_EQ(norvsm::UnregisterControl(), norvsm::kOk);
  EXPECT_EQ(UserStore(), Golden("unregistered.reg"));
  // Nothing left to remove is no failure.
  EXPECT_EQ(norvsm::UnregisterControl(), norvsm::kOk);
}

TEST_F(ControlRegistryTest, RegistrationWritesTheClassKeyAfresh) {
  // The golden is the same as for a registration without this leftover, so a match shows that the
  // old class key was removed and not merged into.
  SetClassText("Stale", "left from an older install");
  ASSERT_EQ(norvsm::RegisterControl("/opt/norv/libNORVShareManager.so"), norvsm::kOk);
  EXPECT_EQ(UserStore(), Golden("registered.reg"));
}

// A registration the disk has no room for fails and keeps the one there was,
// with the client's path the installer stored; the browser can still start
// the client.
TEST_F(ControlRegistryTest, ARegistrationTheDiskCannotHoldKeepsTheOldOne) {
  const testsupport::SmallDiskOutcome outcome =
      testsupport::RunOnFullDisk(user_.path(), [&](std::string& report) {
        // Removing the filler frees the space that the first registration and the client's path
        // need.
        const std::string filler = user_.File("filler");
        ::unlink(filler.c_str());
        if (norvsm::RegisterControl("/opt/norv/libNORVShareManager.so") != norvsm::kOk) {
          report = "the first registration failed";
          return false;
        }
        SetClassText("NORVSharePath", "/opt/norv/Norv_Zederid");
        // Taken after the client's path is stored, so a later match covers the registration and
        // the path together.
        const std::string before = UserStore();
        // Full again but for room for one more store as large as this one.
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // The file system hands out whole pages.
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::string block(page, 'f');
        // Writes whole pages until one fails or comes back short, which is taken as a full disk.
        while (::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size())) {
        }
        struct stat st {};
        // Rounds the store's size up to whole pages: with 4096-byte pages a store of 5000 bytes
        // gives 8192. The filler is then shortened by that much.
        const off_t room = static_cast<off_t>((before.size() + page - 1) / page * page);
        const bool roomMade = ::fstat(fd, &st) == 0 && ::ftruncate(fd, st.st_size - room) == 0;
        ::close(fd);
        if (!roomMade) {
          report = "cannot make room";
          return false;
        }
        // The new library's path is longer: its store needs more room.
        const norvsm::HRESULT hr =
            norvsm::RegisterControl("/opt/" + std::string(3000, 'n') + "/libNORVShareManager.so");
        const std::string after = UserStore();
        const std::string path = norvsm::ReadControlRegistryValue(norvsm::kControlClassId, "NORVSharePath");
        // Counts what lies beside the store apart from lock files. Exactly one file means the
        // failed write left no second, partial store behind.
        std::size_t files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(
                 std::filesystem::path(plat::registry::StoreFile(plat::registry::Root::CurrentUser))
                     .parent_path()))
          files += entry.path().extension() != ".lock";
        report = "result " + std::to_string(hr) + ", store " + (after == before ? "kept" : "changed") +
                 ", client path \"" + path + "\", " + std::to_string(files) + " store files";
        return hr != norvsm::kOk && after == before && path == "/opt/norv/Norv_Zederid" && files == 1;
      });
  if (!outcome.ran) GTEST_SKIP() << "no mount namespace here: " << outcome.why;
  EXPECT_TRUE(outcome.passed) << outcome.why;
}

TEST_F(ControlRegistryTest, TheDefaultValueIsReadWithinItsDataOnly) {
  const std::string name255(255, 'n');
  // The limit is 1024 bytes with the NUL: 1023 letters and a NUL are read whole, while 1024
  // letters and a NUL give an empty text, not a shortened one. Data without any NUL also reads as
  // empty.
  struct Case {
    const char* what;
    std::string name;
    Value value;
    std::string expected;
  } cases[] = {
      {"a text", "", Value{Type::String, {'/', 'b', 'i', 'n', 0}}, "/bin"},
      {"up to its first NUL", "", Value{Type::String, {'a', 0, 'b', 0}}, "a"},
      {"of any type", "", Value{Type::Other, {'x', 'y', 0}}, "xy"},
      {"without a NUL", "", Value{Type::Other, {'x', 'y'}}, ""},
      {"only a named value", "Path", Value{Type::String, {'/', 'b', 'i', 'n', 0}}, ""},
      {"1024 bytes", "", Value{Type::String, {}}, std::string(1023, 'p')},
      {"1025 bytes", "", Value{Type::String, {}}, ""},
      {"a name longer than the buffer", name255, Value{Type::String, {'a', 0}}, ""},
  };
  // These two rows are filled by index, so a row added above them has to change the numbers 5 and
  // 6 too.
  cases[5].value.data.assign(1023, 'p');
  cases[5].value.data.push_back(0);
  cases[6].value.data.assign(1024, 'p');
  cases[6].value.data.push_back(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Gives each row an absent class key to start from; otherwise the names and default texts of
    // earlier rows would still be there.
    plat::registry::Key::DeleteTree(plat::registry::Root::CurrentUser, ClassPath(""));
    SetClassValue("NORVSharePath", c.name, c.value);
    // A readable default value exists here as well, yet the expected result stays empty because of
    // the long name beside it.
    if (c.name == name255) SetClassText("NORVSharePath", "/after/the/long/name");
    EXPECT_EQ(norvsm::ReadControlRegistryValue(norvsm::kControlClassId, "NORVSharePath"), c.expected);
  }
}

// The order matters: first neither store has the value, then the machine's text is the fallback,
// then the user's text covers it. With the user's value set first, the test could not show that
// the machine's is read at all.
TEST_F(ControlRegistryTest, TheUsersClassesHideTheMachines) {
  EXPECT_EQ(norvsm::ReadControlRegistryValue(norvsm::kControlClassId, "NorvShareVersion"), "");
  WriteMachine(
      "[64\\Software\\Classes\\CLSID\\{CFF3F401-4DA6-48be-9F16-6066CFA9374C}\\NorvShareVersion]\n"
      "@=sz:\"1.0 machine\"\n");
  EXPECT_EQ(norvsm::ReadControlRegistryValue(norvsm::kControlClassId, "NorvShareVersion"), "1.0 machine");
  SetClassText("NorvShareVersion", "2.0 user");
  EXPECT_EQ(norvsm::ReadControlRegistryValue(norvsm::kControlClassId, "NorvShareVersion"), "2.0 user");
}

}  // namespace
