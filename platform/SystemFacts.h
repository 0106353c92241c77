#pragma once
// Facts about the machine and this process, read from procfs, sysfs and the
// C library. Any thread may call these; none keeps state.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace plat::sys {

// Whole-system processor times of the "cpu" line of /proc/stat, in 100 ns
// units. kernel includes idle, as the callers' arithmetic expects.
struct CpuTimes {
  std::uint64_t idle = 0, kernel = 0, user = 0;
};
CpuTimes SystemTimes();
// Parses the "cpu" line of a /proc/stat text; zeros when there is none.
CpuTimes ParseProcStat(const std::string& text);

// User plus system time of this process, in 100 ns units.
std::uint64_t ProcessCpuTime();
// Monotonic time in 100 ns units (the epoch doesn't matter to callers).
std::uint64_t MonotonicClock100ns();
// Milliseconds of the monotonic clock, cut to 32 bits.
std::uint32_t TickCount();

struct Memory {
  std::uint64_t total = 0;
  int loadPercent = 0;
};
// From /proc/meminfo (MemTotal, MemAvailable). False when unreadable.
bool MemoryStatus(Memory& out);
bool ParseMeminfo(const std::string& text, Memory& out);

struct Os {
  std::string text;  // PRETTY_NAME of os-release, " (kernel <release>)"
  int bits = 0;      // 64 on a 64-bit machine, else 32
};
// False when uname fails.
bool OsInfo(Os& out);
// PRETTY_NAME (unquoted) of an os-release text, else NAME, else "".
std::string ParseOsRelease(const std::string& text);

// archCode: 0 unknown, 1 x86, 2 IA64, 3 AMD64 (the codes of the log line).
struct Cpu {
  // The processors this process may run on (its affinity, as nproc counts):
  // what its threads can use and what its load is a share of, also where a
  // container or taskset leaves it fewer than the machine has.
  int count = 0;
  int archCode = 0;
  int archBits = 0;
  std::string name;
  int mhz = 0;
};
Cpu CpuInfo();
// The processors the calling thread may run on; 0 when unknown.
int UsableProcessors();
// The processor name and clock of a /proc/cpuinfo text ("model name" and
// "cpu MHz" of the first processor; zeros when absent).
void ParseCpuinfo(const std::string& text, std::string& name, int& mhz);
// Architecture code and bits for a uname machine string.
void ArchFromMachine(const std::string& machine, int& code, int& bits);
// True on a 64-bit machine (what a 32-bit build would call WOW64).
bool Is64BitMachine();

// One network interface as the report shows it. type uses the IANA ifType
// numbers, adminStatus 1 up / 2 down, operStatus 0-5 (see OperStatusFrom).
struct IfRow {
  int index = 0;
  std::string name, description;
  int type = 1;
  int mtu = 0;
  std::uint64_t speed = 0;  // bits per second; 0 when unknown (virtual links)
  std::vector<std::uint8_t> phys;
  int adminStatus = 2;
  int operStatus = 0;
};
// Every interface under sysfsNet (normally /sys/class/net), by index. An
// errno when the folder can't be read.
std::variant<std::vector<IfRow>, int> Interfaces(const std::string& sysfsNet = "/sys/class/net");

// The ifType of a link-layer type (ARPHRD_*); wireless marks 802.11.
int IfTypeFromArphrd(int arphrd, bool wireless);
// The report's status 0-5 of an operstate text: up 5, down 2,
// lowerlayerdown 1, dormant 3, notpresent 0; "unknown" (loopback, tunnels)
// and anything else is 5 when the interface is up, else 2.
int OperStatusFrom(const std::string& operstate, bool adminUp);

// One IPv4 address of an interface, with the interface's flags. bcast is the
// peer's address on a point-to-point link, the broadcast address on a
// broadcast one, else "0.0.0.0".
struct Ipv4If {
  std::string name;
  unsigned index = 0;
  std::string addr, bcast, netmask;
  bool up = false, pointToPoint = false, loopback = false, broadcast = false, multicast = false;
};
// Every IPv4 address of every interface, in the kernel's order; an errno
// when the list can't be read.
std::variant<std::vector<Ipv4If>, int> Ipv4Interfaces();

}  // namespace plat::sys
