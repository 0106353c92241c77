#include "launchers/sharemanager/ControlRegistry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "launchers/RegistryFixture.h"

namespace {

using plat::registry::Type;
using plat::registry::Value;

class ControlRegistryTest : public launcherstest::RegistryFixture {
 protected:
  std::string UserStore() const { return testsupport::ReadFile(plat::registry::StoreFile(plat::registry::Root::CurrentUser)); }
  // The golden dump, or (with NORV_WRITE_GOLDEN=1) the store written as it.
  std::string Golden(const std::string& name) const {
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
  SetClassText("Stale", "left from an older install");
  ASSERT_EQ(norvsm::RegisterControl("/opt/norv/libNORVShareManager.so"), norvsm::kOk);
  EXPECT_EQ(UserStore(), Golden("registered.reg"));
}

TEST_F(ControlRegistryTest, TheDefaultValueIsReadWithinItsDataOnly) {
  const std::string name255(255, 'n');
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
  cases[5].value.data.assign(1023, 'p');
  cases[5].value.data.push_back(0);
  cases[6].value.data.assign(1024, 'p');
  cases[6].value.data.push_back(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plat::registry::Key::DeleteTree(plat::registry::Root::CurrentUser, ClassPath(""));
    SetClassValue("NORVSharePath", c.name, c.value);
    if (c.name == name255) SetClassText("NORVSharePath", "/after/the/long/name");
    EXPECT_EQ(norvsm::ReadControlRegistryValue(norvsm::kControlClassId, "NORVSharePath"), c.expected);
  }
}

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
