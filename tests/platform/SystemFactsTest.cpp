/*
 * Checks the plat::sys readers in three ways: parsers and mapping functions get fixed input, the
 * interface reader is pointed at a made-up sysfs tree, and the live readers run on the machine
 * itself. The live interface tests parse the output of `ip` into a map of expected values, collect
 * the rows from plat::sys in a second map and compare the two whole, so a missing or extra row
 * fails as much as a wrong one. The interface readers return a variant, so a test asserts that it
 * holds rows before it takes them out.
 */
#include "platform/SystemFacts.h"

#include <gtest/gtest.h>
#include <net/if_arp.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "support/ChildProcess.h"
#include "support/HangLimit.h"
#include "support/TempDir.h"

namespace {

// Kernel time includes idle time here, so whoever wants busy time has to subtract idle from kernel
// plus user.
TEST(SystemFactsParseTest, ProcStatCountsIdleInsideKernelTime) {
  const long hz = sysconf(_SC_CLK_TCK);
  // Ticks become units of 1/10,000,000 second: at 100 ticks a second one tick is 100,000 units.
  const std::uint64_t unit = 10000000ULL / std::uint64_t(hz);
  // user nice system idle iowait irq softirq steal
  const auto t = plat::sys::ParseProcStat("cpu  10 2 30 400 5 6 7 8 0 0\ncpu0 1 1 1 1 1 1 1 1\n");
  // User is user plus nice, 10 + 2. Idle is idle plus iowait, 400 + 5. The cpu0 line must add
  // nothing, or each sum would be too large.
  EXPECT_EQ(t.user, 12 * unit);
  EXPECT_EQ(t.idle, 405 * unit);
  EXPECT_EQ(t.kernel, (30 + 6 + 7 + 8 + 405) * unit);
  // Text without a "cpu" line gives zero and not an error.
  EXPECT_EQ(plat::sys::ParseProcStat("intr 1 2\n").kernel, 0u);
}

TEST(SystemFactsParseTest, MeminfoGivesTotalAndLoad) {
  plat::sys::Memory m;
  // The load comes from MemAvailable, not MemFree: (1000 - 250) / 1000 is 75 percent, where
  // MemFree would give 90. The total is in bytes, 1000 * 1024.
  ASSERT_TRUE(plat::sys::ParseMeminfo("MemTotal:       1000 kB\nMemFree: 100 kB\nMemAvailable:    250 kB\n", m));
  EXPECT_EQ(m.total, 1024000u);
  EXPECT_EQ(m.loadPercent, 75);
  // Without MemTotal there is nothing to take a percentage of, so the parser reports failure.
  EXPECT_FALSE(plat::sys::ParseMeminfo("MemFree: 1 kB\n", m));
}

TEST(SystemFactsParseTest, OsReleaseAndCpuinfo) {
  // PRETTY_NAME wins over NAME even when it comes later, and its quotes are removed. NAME is the
  // fallback and may be unquoted.
  EXPECT_EQ(plat::sys::ParseOsRelease("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(plat::sys::ParseOsRelease("NAME=Plain\n"), "Plain");
  std::string name;
  int mhz = -1;
  // The first processor's entries count; the second block must not overwrite them. The clock is
  // cut to whole MHz, not rounded: 2999.998 gives 2999.
  plat::sys::ParseCpuinfo("processor\t: 0\nmodel name\t: Test CPU @ 3.00GHz\ncpu MHz\t\t: 2999.998\n"
                          "processor\t: 1\nmodel name\t: Other\ncpu MHz\t\t: 1.0\n",
                          name, mhz);
  EXPECT_EQ(name, "Test CPU @ 3.00GHz");
  EXPECT_EQ(mhz, 2999);
  // Both variables still hold the values of the previous call, so this shows that absent fields
  // are reset to empty and 0.
  plat::sys::ParseCpuinfo("processor : 0\n", name, mhz);
  EXPECT_EQ(name, "");
  EXPECT_EQ(mhz, 0);
}

TEST(SystemFactsParseTest, ArchitectureCodes) {
  const std::map<std::string, std::pair<int, int>> cases = {
      {"x86_64", {3, 64}}, {"i686", {1, 32}}, {"i386", {1, 32}}, {"ia64", {2, 64}}, {"aarch64", {0, 0}}};
  for (const auto& [machine, expected] : cases) {
    // No case expects -1, so a value the function left unset would show. For aarch64 this proves
    // that the zeros are really written.
    int code = -1, bits = -1;
    plat::sys::ArchFromMachine(machine, code, bits);
    EXPECT_EQ(std::make_pair(code, bits), expected) << machine;
  }
}

TEST(SystemFactsMapTest, LinkTypesAndStatesMapToTheReportNumbers) {
  // The flag separates wireless from wired links, which share ARPHRD_ETHER: 71 with it, 6 without.
  EXPECT_EQ(plat::sys::IfTypeFromArphrd(ARPHRD_ETHER, false), 6);
  EXPECT_EQ(plat::sys::IfTypeFromArphrd(ARPHRD_ETHER, true), 71);
  EXPECT_EQ(plat::sys::IfTypeFromArphrd(ARPHRD_LOOPBACK, false), 24);
  EXPECT_EQ(plat::sys::IfTypeFromArphrd(ARPHRD_PPP, false), 23);
  EXPECT_EQ(plat::sys::IfTypeFromArphrd(ARPHRD_SIT, false), 131);
  EXPECT_EQ(plat::sys::IfTypeFromArphrd(ARPHRD_IPGRE, false), 131);
  EXPECT_EQ(plat::sys::IfTypeFromArphrd(ARPHRD_IEEE1394, false), 144);
  // A type without a mapping of its own passes through unchanged.
  EXPECT_EQ(plat::sys::IfTypeFromArphrd(ARPHRD_NONE, false), ARPHRD_NONE);

  const struct {
    const char* state;
    bool up;
    int status;
  } states[] = {{"up", true, 5},        {"down", true, 2},    {"lowerlayerdown", true, 1}, {"dormant", true, 3},
                {"notpresent", true, 0}, {"unknown", true, 5}, {"unknown", false, 2},       {"", false, 2}};
  // The up flag settles the "unknown" state: 5 when the interface is up, 2 when it is not.
  for (const auto& s : states) EXPECT_EQ(plat::sys::OperStatusFrom(s.state, s.up), s.status) << s.state;
}

// The stream is a temporary, so the file is flushed and closed by the time the function returns.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(InterfacesTest, ReadsASysfsTreeInIndexOrder) {
  testsupport::TempDir root;
  // Builds one interface folder, with a newline after each value as in sysfs. The folder has to
  // exist before its files can be opened.
  auto add = [&](const std::string& name, std::map<std::string, std::string> files) {
    const std::string dir = root.File(name);
    mkdir(dir.c_str(), 0700);
    for (const auto& [file, text] : files) WriteFile(dir + "/" + file, text + "\n");
  };
  // Index 3 is created first and index 1 second, so rows in creation order would fail the checks
  // below.
  add("wlan0", {{"ifindex", "3"}, {"type", "1"}, {"mtu", "1500"}, {"speed", "-1"}, {"flags", "0x1003"},
                {"address", "a0:b1:c2:d3:e4:f5"}, {"operstate", "dormant"}, {"ifalias", ""}});
  // This subfolder is what marks the link as wireless. The type file says 1 for both wlan0 and
  // eth0, yet wlan0 must come out as 71.
  mkdir(root.File("wlan0/wireless").c_str(), 0700);
  // The loopback entry has no speed or ifalias file, so missing optional files must not drop the
  // row.
  add("lo", {{"ifindex", "1"}, {"type", "772"}, {"mtu", "65536"}, {"flags", "0x9"},
             {"address", "00:00:00:00:00:00"}, {"operstate", "unknown"}});
  add("eth0", {{"ifindex", "2"}, {"type", "1"}, {"mtu", "9000"}, {"speed", "1000"}, {"flags", "0x1002"},
               {"address", "02:00:00:00:00:01"}, {"operstate", "down"}, {"ifalias", "uplink"}});
  mkdir(root.File("bonding_masters.d").c_str(), 0700);  // no ifindex: not an interface

  auto result = plat::sys::Interfaces(root.path());
  ASSERT_TRUE(std::holds_alternative<std::vector<plat::sys::IfRow>>(result));
  const auto& rows = std::get<std::vector<plat::sys::IfRow>>(result);
  // Four folders were made, but the one without an ifindex gives no row.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "lo");
  EXPECT_EQ(rows[0].type, 24);
  // An address of six zero bytes is reported as no address at all.
  EXPECT_TRUE(rows[0].phys.empty());
  // Bit 0 of the flags is the administrative up bit: 0x9 has it set and gives 1, while 0x1002 for
  // eth0 has it clear and gives 2.
  EXPECT_EQ(rows[0].adminStatus, 1);
  EXPECT_EQ(rows[0].operStatus, 5);
  EXPECT_EQ(rows[1].name, "eth0");
  EXPECT_EQ(rows[1].description, "uplink");
  // The speed file is in Mbit/s and the row in bit/s: 1000 * 1,000,000.
  EXPECT_EQ(rows[1].speed, 1000000000u);
  EXPECT_EQ(rows[1].mtu, 9000);
  EXPECT_EQ(rows[1].adminStatus, 2);
  EXPECT_EQ(rows[1].operStatus, 2);
  EXPECT_EQ(rows[2].type, 71);
  // A speed of -1 means unknown in sysfs and must become 0, not wrap round to a huge unsigned
  // number.
  EXPECT_EQ(rows[2].speed, 0u);
  EXPECT_EQ(rows[2].operStatus, 3);
  EXPECT_EQ(rows[2].phys, (std::vector<std::uint8_t>{0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5}));

  // A root folder that can't be read gives the int alternative, which keeps failure apart from an
  // empty list.
  EXPECT_TRUE(std::holds_alternative<int>(plat::sys::Interfaces(root.File("absent"))));
}

// Names, MTUs and link addresses of this machine's interfaces (of the
// network namespace the test runs in) agree with `ip -o link`.
TEST(InterfacesTest, AgreesWithIpLink) {
  testsupport::ChildProcess ip({"ip", "-o", "link"});
  ASSERT_TRUE(ip.ok());
  ip.CloseInput();
  ip.ReadUntil("\x01never", testsupport::kHangLimit);  // reads to the end
  std::map<std::string, std::pair<int, std::string>> expected;
  std::istringstream lines(ip.output());
  std::string line;
  while (std::getline(lines, line)) {
    // "2: eth0@if9: <...> mtu 1500 ... link/ether 02:42:ac:11:00:02 brd ..."
    std::istringstream words(line);
    std::string index, name, flags, mtuWord;
    int mtu = 0;
    if (!(words >> index >> name >> flags >> mtuWord >> mtu) || mtuWord != "mtu") continue;
    // The name is read as "eth0@if9:". The colon goes first, then everything from '@' on, which
    // leaves "eth0"; a name without '@' stays whole.
    name.pop_back();
    name = name.substr(0, name.find('@'));
    std::string word, mac;
    // Stopping at link/ether keeps the later brd address out. Other link kinds, such as loopback,
    // leave mac empty.
    while (words >> word)
      if (word == "link/ether" && words >> mac) break;
    expected[name] = {mtu, mac};
  }
  // Two empty maps would compare equal and prove nothing.
  ASSERT_FALSE(expected.empty()) << ip.output();
  auto result = plat::sys::Interfaces();
  ASSERT_TRUE(std::holds_alternative<std::vector<plat::sys::IfRow>>(result));
  std::map<std::string, std::pair<int, std::string>> actual;
  for (const auto& row : std::get<std::vector<plat::sys::IfRow>>(result)) {
    std::string mac;
    // Only these two types get an address, to match the expected side, which takes addresses from
    // link/ether alone.
    if (row.type == 6 || row.type == 71) {
      // Room for a colon, two hex digits and the terminating NUL. Bytes 0x02 and 0x42 become "02"
      // and ":42".
      char byte[4];
      for (size_t i = 0; i < row.phys.size(); ++i) {
        snprintf(byte, sizeof(byte), "%s%02x", i ? ":" : "", row.phys[i]);
        mac += byte;
      }
    }
    actual[row.name] = {row.mtu, mac};
  }
  EXPECT_EQ(actual, expected);
}

// Each IPv4 address with its index, netmask, broadcast address and flags
// agrees with `ip -o -4 addr`; loopback is up and has no broadcast address.
TEST(Ipv4InterfacesTest, AgreesWithIpAddr) {
  testsupport::ChildProcess ip({"ip", "-o", "-4", "addr", "show"});
  ASSERT_TRUE(ip.ok());
  ip.CloseInput();
  ip.ReadUntil("\x01never", testsupport::kHangLimit);  // reads to the end
  // "4: eth0    inet 192.0.2.2/24 brd 192.0.2.255 scope global eth0\ ..."
  std::map<std::string, std::string> expected;
  std::istringstream lines(ip.output());
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string index, name, inet, address, word, brd = "0.0.0.0";
    if (!(words >> index >> name >> inet >> address) || inet != "inet") continue;
    while (words >> word)
      if (word == "brd" && words >> brd) break;
    const auto slash = address.find('/');
    const int prefix = std::stoi(address.substr(slash + 1));
    // Shifting a 32-bit value by 32 is undefined, so prefix 0 is handled apart. For /24 the shift
    // is 8, which gives 0xFFFFFF00, or 255.255.255.0.
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    char netmask[16];
    std::snprintf(netmask, sizeof netmask, "%u.%u.%u.%u", mask >> 24, (mask >> 16) & 0xFF, (mask >> 8) & 0xFF,
                  mask & 0xFF);
    index.pop_back();
    expected[name + " " + index + " " + address.substr(0, slash)] = std::string(netmask) + " " + brd;
  }
  ASSERT_FALSE(expected.empty()) << ip.output();
  auto result = plat::sys::Ipv4Interfaces();
  ASSERT_TRUE(std::holds_alternative<std::vector<plat::sys::Ipv4If>>(result));
  std::map<std::string, std::string> actual;
  bool loopbackUp = false;
  for (const auto& row : std::get<std::vector<plat::sys::Ipv4If>>(result)) {
    // A point-to-point peer is not what `ip` prints as brd.
    if (row.pointToPoint) continue;
    actual[row.name + " " + std::to_string(row.index) + " " + row.addr] = row.netmask + " " + row.bcast;
    if (row.addr == "127.0.0.1") loopbackUp = row.up && row.loopback && !row.broadcast && !row.pointToPoint;
  }
  EXPECT_EQ(actual, expected);
  EXPECT_TRUE(loopbackUp);
}

TEST(SystemFactsLiveTest, ReadsTheRunningSystem) {
  // Live values differ from machine to machine, so these checks only ask that something plausible
  // was read.
  EXPECT_GT(plat::sys::SystemTimes().kernel, 0u);
  plat::sys::Memory m;
  ASSERT_TRUE(plat::sys::MemoryStatus(m));
  EXPECT_GT(m.total, 0u);
  plat::sys::Os os;
  ASSERT_TRUE(plat::sys::OsInfo(os));
  EXPECT_NE(os.text.find("(kernel "), std::string::npos);
  EXPECT_GT(plat::sys::CpuInfo().count, 0);
}

}  // namespace
