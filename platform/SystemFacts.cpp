/*
 * Collects facts about the machine and this process from /proc, a sysfs folder, the os-release
 * files and system calls: processor times, clocks, memory, system name, processor and network
 * interfaces. Parsing is kept apart from reading: the Parse functions take text, and thin wrappers
 * such as SystemTimes and MemoryStatus feed them the files. An unreadable file arrives as empty
 * text, which the parsers turn into zeros, an empty string or false. Times are in units of 100 ns,
 * except TickCount's milliseconds.
 */
#include "platform/SystemFacts.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace plat::sys {
namespace {

// Reads to the end of the stream rather than asking for the size, since files in /proc report a
// size of 0.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string Dotted(const sockaddr* address) {
  if (address == nullptr || address->sa_family != AF_INET) return "0.0.0.0";
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  return text;
}

std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// USER_HZ ticks to 100 ns units.
std::uint64_t TicksTo100ns(std::uint64_t ticks) {
  // Asked once and kept. At 100 ticks a second one tick is 100000 units, so 250 ticks give
  // 25000000, or 2.5 s.
  static const long hz = sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100;
  return ticks * (10000000ULL / std::uint64_t(hz));
}

}  // namespace

CpuTimes ParseProcStat(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The blank after cpu picks the total line and passes over cpu0, cpu1 and so on.
    if (line.compare(0, 4, "cpu ") != 0) continue;
    std::istringstream fields(line.substr(4));
    std::uint64_t v[8] = {};
    for (auto& x : v)
      if (!(fields >> x)) x = 0;
    // user nice system idle iowait irq softirq steal
    const std::uint64_t idle = v[3] + v[4];
    CpuTimes t;
    t.user = TicksTo100ns(v[0] + v[1]);
    t.idle = TicksTo100ns(idle);
    // Kernel time includes idle time, so busy time is kernel + user - idle. For "cpu 10 0 5 100 20
    // 1 2 0" idle is 120 ticks, user 10 and kernel 128, which leaves 18 busy.
    t.kernel = TicksTo100ns(v[2] + v[5] + v[6] + v[7] + idle);
    return t;
  }
  return {};
}

CpuTimes SystemTimes() { return ParseProcStat(ReadText("/proc/stat")); }

std::uint64_t ProcessCpuTime() {
  rusage r{};
  if (getrusage(RUSAGE_SELF, &r) != 0) return 0;
  auto to100ns = [](const timeval& tv) {
    return std::uint64_t(tv.tv_sec) * 10000000ULL + std::uint64_t(tv.tv_usec) * 10ULL;
  };
  return to100ns(r.ru_utime) + to100ns(r.ru_stime);
}

std::uint64_t MonotonicClock100ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::uint64_t(ts.tv_sec) * 10000000ULL + std::uint64_t(ts.tv_nsec) / 100ULL;
}

// Keeps the low 32 bits of the milliseconds, so it wraps to 0 after about 49.7 days; an unsigned
// difference of two readings stays right across one wrap.
std::uint32_t TickCount() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::uint32_t(std::uint64_t(ts.tv_sec) * 1000ULL + std::uint64_t(ts.tv_nsec) / 1000000ULL);
}

bool ParseMeminfo(const std::string& text, Memory& out) {
  std::istringstream in(text);
  std::string key;
  std::uint64_t total = 0, available = 0;
  bool haveTotal = false, haveAvailable = false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::uint64_t kb = 0;
    if (!(fields >> key >> kb)) continue;
    if (key == "MemTotal:") {
      total = kb * 1024;
      haveTotal = true;
    } else if (key == "MemAvailable:") {
      available = kb * 1024;
      haveAvailable = true;
    }
  }
  // On failure out stays untouched; the test also prevents a division by zero below.
  if (!haveTotal || total == 0) return false;
  out.total = total;
  // 16000 kB in total with 4000 available give (16000 - 4000) * 100 / 16000 = 75. Without a
  // MemAvailable line, or with one above the total, the load is given as 0; the test also keeps
  // the unsigned subtraction from wrapping.
  out.loadPercent = haveAvailable && available <= total ? int((total - available) * 100 / total) : 0;
  return true;
}

bool MemoryStatus(Memory& out) { return ParseMeminfo(ReadText("/proc/meminfo"), out); }

std::string ParseOsRelease(const std::string& text) {
  std::string pretty, name;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string value = Trim(line.substr(eq + 1));
    // Only a matching pair of quotes is taken off; the length test keeps a lone quote from
    // counting as both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    if (key == "PRETTY_NAME") pretty = value;
    if (key == "NAME") name = value;
  }
  return pretty.empty() ? name : pretty;
}

bool OsInfo(Os& out) {
  utsname u{};
  if (uname(&u) != 0) return false;
  std::string release = ReadText("/etc/os-release");
  if (release.empty()) release = ReadText("/usr/lib/os-release");
  std::string text = ParseOsRelease(release);
  if (text.empty()) text = u.sysname;
  out.text = text + " (kernel " + u.release + ")";
  out.bits = Is64BitMachine() ? 64 : 32;
  return true;
}

void ArchFromMachine(const std::string& machine, int& code, int& bits) {
  if (machine == "x86_64") {
    code = 3;
    bits = 64;
  } else if (machine.size() == 4 && machine[0] == 'i' && machine.compare(2, 2, "86") == 0) {
    code = 1;
    bits = 32;
  } else if (machine == "ia64") {
    code = 2;
    bits = 64;
  } else {
    // Any other machine, aarch64 included, is reported as 0 and 0; Is64BitMachine has its own
    // list.
    code = 0;
    bits = 0;
  }
}

bool Is64BitMachine() {
  utsname u{};
  // Without uname the program's own pointer size decides; otherwise the machine name does, so a
  // 32-bit build still gets true where the kernel reports x86_64.
  if (uname(&u) != 0) return sizeof(void*) == 8;
  const std::string m = u.machine;
  return m == "x86_64" || m == "aarch64" || m == "ia64" || m == "ppc64le" || m == "s390x" ||
         m == "riscv64";
}

void ParseCpuinfo(const std::string& text, std::string& name, int& mhz) {
  name.clear();
  mhz = 0;
  bool haveName = false, haveMhz = false;
  std::istringstream in(text);
  std::string line;
  // The file repeats its block for each processor; the first name and the first clock are kept,
  // and reading stops once both are known.
  while (std::getline(in, line) && !(haveName && haveMhz)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = Trim(line.substr(0, colon));
    const std::string value = Trim(line.substr(colon + 1));
    if (!haveName && key == "model name") {
      name = value;
      haveName = true;
    } else if (!haveMhz && key == "cpu MHz") {
      mhz = int(std::strtod(value.c_str(), nullptr));
      haveMhz = true;
    }
  }
}

int UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts the processors the calling thread may run on, which can be fewer than
  // are online. The online count serves when the mask can't be read, and 0 means neither is known.
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? int(online) : 0;
}

Cpu CpuInfo() {
  Cpu cpu;
  cpu.count = UsableProcessors();
  utsname u{};
  if (uname(&u) == 0) ArchFromMachine(u.machine, cpu.archCode, cpu.archBits);
  ParseCpuinfo(ReadText("/proc/cpuinfo"), cpu.name, cpu.mhz);
  return cpu;
}

int IfTypeFromArphrd(int arphrd, bool wireless) {
  // Checked first because wireless interfaces usually carry the Ethernet hardware type and would
  // come out as 6.
  if (wireless) return 71;
  switch (arphrd) {
    case ARPHRD_ETHER: return 6;
    case ARPHRD_LOOPBACK: return 24;
    case ARPHRD_PPP: return 23;
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_RADIOTAP: return 71;
    case ARPHRD_SIT:
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_IPGRE:
    case 823:  // ARPHRD_IP6GRE, missing from glibc's header
      return 131;
    case ARPHRD_IEEE1394: return 144;
    default: return arphrd;  // shown as "Unknown type: n"
  }
}

int OperStatusFrom(const std::string& operstate, bool adminUp) {
  if (operstate == "up") return 5;
  if (operstate == "down") return 2;
  if (operstate == "lowerlayerdown") return 1;
  if (operstate == "dormant") return 3;
  if (operstate == "notpresent") return 0;
  // Other text, such as the "unknown" that loopback usually reports, or a missing file falls back
  // on the interface's up flag.
  return adminUp ? 5 : 2;
}

std::variant<std::vector<IfRow>, int> Interfaces(const std::string& sysfsNet) {
  DIR* dir = opendir(sysfsNet.c_str());
  if (!dir) return errno ? errno : ENOENT;
  std::vector<IfRow> rows;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string base = sysfsNet + "/" + name + "/";
    const std::string indexText = FirstLine(base + "ifindex");
    if (indexText.empty()) continue;  // not an interface folder
    IfRow row;
    row.index = std::atoi(indexText.c_str());
    row.name = name;
    const std::string alias = FirstLine(base + "ifalias");
    row.description = alias.empty() ? name : alias;
    // The file holds hex text: 0x1003 has the lowest bit set, so IFF_UP is on.
    const unsigned long flags = std::strtoul(FirstLine(base + "flags").c_str(), nullptr, 16);
    const bool up = (flags & IFF_UP) != 0;
    row.adminStatus = up ? 1 : 2;
    const bool wireless = Exists(base + "wireless") || Exists(base + "phy80211");
    row.type = IfTypeFromArphrd(std::atoi(FirstLine(base + "type").c_str()), wireless);
    row.mtu = std::atoi(FirstLine(base + "mtu").c_str());
    // Given in Mbit/s: 1000 becomes 1000000000 bit/s. A link without a known speed gives -1 or
    // can't be read, and both end as 0.
    const long long mbits = std::atoll(FirstLine(base + "speed").c_str());
    row.speed = mbits > 0 ? std::uint64_t(mbits) * 1000000ULL : 0;
    std::istringstream address(FirstLine(base + "address"));
    std::string byte;
    // Splits at the colons and reads each part as a hex byte: 02:1f:00 gives 2, 31, 0.
    while (std::getline(address, byte, ':'))
      if (!byte.empty()) row.phys.push_back(std::uint8_t(std::strtoul(byte.c_str(), nullptr, 16)));
    if (std::all_of(row.phys.begin(), row.phys.end(), [](std::uint8_t b) { return b == 0; }))
      row.phys.clear();  // loopback and tunnels have no real address
    row.operStatus = OperStatusFrom(FirstLine(base + "operstate"), up);
    rows.push_back(std::move(row));
  }
  closedir(dir);
  // readdir promises no order, so the rows are sorted by interface index.
  std::sort(rows.begin(), rows.end(), [](const IfRow& a, const IfRow& b) { return a.index < b.index; });
  return rows;
}

std::variant<std::vector<Ipv4If>, int> Ipv4Interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return errno;
  std::vector<Ipv4If> found;
  // One row for each IPv4 address, so an interface with two addresses appears twice under the same
  // index.
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const unsigned flags = entry->ifa_flags;
    Ipv4If row;
    row.name = entry->ifa_name != nullptr ? entry->ifa_name : "";
    row.index = if_nametoindex(row.name.c_str());
    row.addr = Dotted(entry->ifa_addr);
    row.netmask = Dotted(entry->ifa_netmask);
    row.up = (flags & IFF_UP) != 0;
    row.pointToPoint = (flags & IFF_POINTOPOINT) != 0;
    row.loopback = (flags & IFF_LOOPBACK) != 0;
    row.broadcast = (flags & IFF_BROADCAST) != 0;
    row.multicast = (flags & IFF_MULTICAST) != 0;
    // ifa_broadaddr and ifa_dstaddr share one field: its meaning follows the flags.
    row.bcast = row.pointToPoint ? Dotted(entry->ifa_dstaddr)
                : row.broadcast  ? Dotted(entry->ifa_broadaddr)
                                 : "0.0.0.0";
    found.push_back(std::move(row));
  }
  freeifaddrs(list);
  return found;
}

}  // namespace plat::sys
