#pragma once
// A private registry for a test: the user's store under a fresh
// XDG_CONFIG_HOME, the machine's in a folder of its own.

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "platform/Registry.h"
#include "platform/ScopedEnv.h"
#include "support/TempDir.h"

namespace launcherstest {

class RegistryFixture : public ::testing::Test {
 protected:
  RegistryFixture() {
    env_.Set("XDG_CONFIG_HOME", user_.path());
    plat::registry::SetMachineFolder(machine_.path());
  }
  ~RegistryFixture() override { plat::registry::SetMachineFolder(""); }

  static std::string ClassPath(const std::string& key) {
    return "Software\\Classes\\CLSID\\{CFF3F401-4DA6-48be-9F16-6066CFA9374C}\\" + key;
  }
  // Sets a value under the control's class key in the user's classes.
  static void SetClassValue(const std::string& key, const std::string& name, const plat::registry::Value& value) {
    auto created = plat::registry::Key::Create(plat::registry::Root::CurrentUser, ClassPath(key), false);
    ASSERT_TRUE(std::holds_alternative<plat::registry::Key>(created));
    ASSERT_EQ(std::get<plat::registry::Key>(created).SetValue(name, value), plat::registry::kSuccess);
  }
  static void SetClassText(const std::string& key, const std::string& text) {
    plat::registry::Value value{plat::registry::Type::String, {text.begin(), text.end()}};
    value.data.push_back(0);
    SetClassValue(key, "", value);
  }
  void WriteMachine(const std::string& text) const { machine_.Write("HKEY_LOCAL_MACHINE.reg", text); }

  platformtest::ScopedEnv env_;
  testsupport::TempDir user_;
  testsupport::TempDir machine_;
};

}  // namespace launcherstest
