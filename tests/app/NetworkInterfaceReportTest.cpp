/*
 * Checks the text report on network interfaces, first from hand-made tables and error codes, where
 * the output is compared in full, then from the machine running the test, where only stable
 * fragments can be expected. The last test goes through the start-up step and looks for the
 * reports in the log.
 */
#include "app/NetworkInterfaceReport.h"

#include <gtest/gtest.h>

#include <sstream>

#include "app/ProcessSteps.h"
#include "log/Log.h"
#include "support/LogCapture.h"

namespace {

// Takes either the rows or an error number, so both outcomes can be tested without asking the
// system.
std::string Report(const std::variant<std::vector<plat::sys::IfRow>, int>& table) {
  std::ostringstream out;
  WriteNetworkInterfaceReport(out, table);
  return out.str();
}

TEST(NetworkInterfaceReportTest, GoldenTextOfAFakeTable) {
  plat::sys::IfRow lo;
  lo.index = 1;
  lo.name = "lo";
  lo.description = "lo";
  lo.type = 24;
  lo.mtu = 65536;
  lo.adminStatus = 1;
  lo.operStatus = 5;
  plat::sys::IfRow odd;
  odd.index = 7;
  odd.name = "wwan0";
  odd.description = "modem";
  odd.type = 53;
  odd.mtu = 1500;
  odd.speed = 100000000;
  // Bytes print as two capital hex digits joined by dashes, so 0x0a becomes "0A"; the first row
  // has no bytes and leaves the label with a trailing space.
  odd.phys = {0x0a, 0xff, 0x00, 0x1b};
  odd.adminStatus = 2;
  odd.operStatus = 9;
  // Copied from the row before, hence the repeated description, MTU, speed, address and admin
  // status in the expected text.
  plat::sys::IfRow wifi = odd;
  wifi.index = 8;
  wifi.name = "wlan0";
  wifi.type = 71;
  wifi.operStatus = 3;
  // "Index" is the row's own number, while the brackets hold its position: index 7 appears as [1].
  // An empty line follows a known status only, so none comes after "Unknown status: 9".
  EXPECT_EQ(Report(std::vector<plat::sys::IfRow>{lo, odd, wifi}),
            "3 network interfaces\n"
            "Index: 1 InterfaceName[0]: lo\n"
            "Description[0]: lo\n"
            "Index[0]: 1 Type[0]: Software Lookback\n"
            "Mtu[0]: 65536\n"
            "Speed[0]: 0\n"
            "Physical Addr: \n"
            "Admin Status[0]: 1 Oper Status[0]: Operational\n"
            "\n"
            "Index: 7 InterfaceName[1]: wwan0\n"
            "Description[1]: modem\n"
            "Index[1]: 7 Type[1]: Unknown type: 53\n"
            "Mtu[1]: 1500\n"
            "Speed[1]: 100000000\n"
            "Physical Addr: 0A-FF-00-1B\n"
            "Admin Status[1]: 2 Oper Status[1]: Unknown status: 9\n"
            "Index: 8 InterfaceName[2]: wlan0\n"
            "Description[2]: modem\n"
            "Index[2]: 8 Type[2]: IEEE 802.11 Wireless\n"
            "Mtu[2]: 1500\n"
            "Speed[2]: 100000000\n"
            "Physical Addr: 0A-FF-00-1B\n"
            "Admin Status[2]: 2 Oper Status[2]: Connecting\n"
            "\n");
}

TEST(NetworkInterfaceReportTest, ErrorsAndAnEmptyTable) {
  EXPECT_EQ(Report(13), "GetIfTable failed with error: 13\n");
  // An empty table is reported as a failure with error 0, not as "0 network interfaces".
  EXPECT_EQ(Report(std::vector<plat::sys::IfRow>{}), "GetIfTable failed with error: 0\n");
}

TEST(NetworkInterfaceReportTest, ReportsThisMachine) {
  std::ostringstream out;
  NetworkInterfaceReport(out);
  EXPECT_NE(out.str().find(" network interfaces\n"), std::string::npos) << out.str();
  // Needs at least one interface on the machine.
  EXPECT_NE(out.str().find("Type[0]: "), std::string::npos);
}

// Start-up logs the system's table and the VoIP engine's view of the
// IPv4 interfaces, loopback included.
TEST(NetworkInterfaceReportTest, StartUpLogsBothReports) {
  // Has to exist before the step runs in order to catch its output.
  testsupport::LogCapture log;
  ProcessSteps steps;
  steps.LogNetworkInterfaces();
  EXPECT_TRUE(log.Contains(" network interfaces\n", norv::log::INFO)) << log.Dump();
  EXPECT_TRUE(log.Contains("norv::impl::VoipEngine::LogAllNetworkInterfaces: There are ", norv::log::DEBUG))
      << log.Dump();
  // Expects the usual IPv4 loopback with an 8-bit netmask, so the test depends on the host having
  // it up.
  EXPECT_TRUE(log.Contains("\n 127.0.0.1 has bcast 0.0.0.0 and netmask 255.0.0.0\n Iface is up, is a loopback iface",
                           norv::log::DEBUG))
      << log.Dump();
}

}  // namespace
