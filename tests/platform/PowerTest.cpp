// The power source from a power-supply tree, and the override.

#include "platform/Power.h"

#include <ostream>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace {

// One supply's folder in the tree; name is the folder, the other fields become files inside it.
struct Supply {
  std::string name;
  std::string type;
  std::string online;  // empty: no attribute
};

struct Row {
  const char* name;
  std::vector<Supply> supplies;
  bool acOnline;
};

// Case names in test output, not byte dumps.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class PowerSuppliesTest : public testing::TestWithParam<Row> {};

// Builds the row's tree in a temporary folder, one directory for each supply, and reads it back
// through ReadPowerSupplies.
TEST_P(PowerSuppliesTest, MainsOnlineOrNoBatteryMeansMains) {
  testsupport::TempDir root;
  for (const Supply& s : GetParam().supplies) {
    ASSERT_EQ(::mkdir(root.File(s.name).c_str(), 0700), 0);
    root.Write(s.name + "/type", s.type + "\n");
    if (!s.online.empty()) root.Write(s.name + "/online", s.online + "\n");
  }
  const plat::PowerStatus status = plat::ReadPowerSupplies(root.path());
  EXPECT_TRUE(status.readable);
  EXPECT_EQ(status.acOnline, GetParam().acOnline);
}

// One online mains is enough: in SecondMainsOnline ADP1 at 1 outweighs ADP0 at 0.
// UsbSupplyAndMainsOffline lists no battery, so mains is expected although ADP1 reads 0. The row
// names become test names, which googletest limits to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Trees, PowerSuppliesTest,
    testing::Values(Row{"Empty", {}, true},
                    Row{"MainsOnline", {{"AC", "Mains", "1"}, {"BAT0", "Battery", ""}}, true},
                    Row{"MainsOffline", {{"AC", "Mains", "0"}, {"BAT0", "Battery", ""}}, false},
                    Row{"BatteryOnly", {{"BAT1", "Battery", ""}}, false},
                    Row{"UsbSupplyAndMainsOffline", {{"usb", "USB", "1"}, {"ADP1", "Mains", "0"}}, true},
                    Row{"SecondMainsOnline",
                        {{"ADP0", "Mains", "0"}, {"ADP1", "Mains", "1"}, {"BAT0", "Battery", ""}},
                        true}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

TEST(PowerStatusTest, AMissingFolderIsAMachineWithoutBattery) {
  // Same result as the Empty row: a folder that does not exist still counts as readable.
  const plat::PowerStatus status = plat::ReadPowerSupplies("/nonexistent/power_supply");
  EXPECT_TRUE(status.readable);
  EXPECT_TRUE(status.acOnline);
}

TEST(PowerStatusTest, TheOverrideWinsOverTheEnvironment) {
  ::setenv("NORV_POWER_SOURCE", "battery", 1);
  // With no override set, the variable decides.
  EXPECT_FALSE(plat::ReadPowerStatus().acOnline);
  plat::SetPowerOverride(plat::PowerStatus{true, true});
  EXPECT_TRUE(plat::ReadPowerStatus().acOnline);
  // An empty optional removes the override and hands the decision back to the environment; left
  // set, it would outlast this test and decide later reads in the same process.
  plat::SetPowerOverride(std::nullopt);
  ::setenv("NORV_POWER_SOURCE", "ac", 1);
  EXPECT_TRUE(plat::ReadPowerStatus().acOnline);
  ::unsetenv("NORV_POWER_SOURCE");
}

}  // namespace
