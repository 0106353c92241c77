/*
 * Gathers the machine's facts into a record and formats them as one log line. Collect asks for the
 * processor, the desktop, the operating system and then the memory; Describe only reads the
 * record, so it needs Collect to have run first. A display that doesn't answer and a failed memory
 * query are tolerated, but an unnamed operating system throws.
 */
#include "app/InterestingSystemInformation.h"

#include <sstream>
#include <vector>

#include "app/RegistryReaders.h"
#include "platform/ScreenSource.h"
#include "platform/SystemFacts.h"

namespace {

// The monitors of $DISPLAY, the display the client runs on; unknown when it
// doesn't answer.
void CollectDesktop(InterestingSystemInformation& info) {
  // Everything is reset first, so the early return below leaves "unknown" rather than the facts of
  // an earlier Collect.
  info.desktopKnown = false;
  info.slowMachine = false;
  info.monitors = 0;
  info.virtualScreenWidth = 0;
  info.virtualScreenHeight = 0;
  const auto screen = plat::ScreenSource::Open();
  std::vector<plat::MonitorInfo> listed;
  if (!screen || !screen->EnumerateMonitors(listed)) return;
  // The virtual screen is what the monitors cover together, which the root
  // window may exceed.
  plat::Rect bounds;
  // Two 1920x1080 monitors side by side give bounds of 3840x1080.
  for (const auto& monitor : listed) plat::UnionRect(bounds, bounds, monitor.rect);
  info.desktopKnown = true;
  // Slow means a low-end processor, which nothing this build runs on is.
  info.slowMachine = false;
  info.monitors = static_cast<int>(listed.size());
  info.virtualScreenWidth = static_cast<int>(bounds.Width());
  info.virtualScreenHeight = static_cast<int>(bounds.Height());
}

}  // namespace

const char* InterestingSystemInformation::ArchName(int code) {
  switch (code) {
    case 1: return "x86";
    case 2: return "IA64";
    case 3: return "AMD64";
    default: return "Unknown";
  }
}

const char* InterestingSystemInformation::OsFamilyName(int family) {
  switch (family) {
    case 1: return "XP";
    case 2: return "Vista";
    case 3: return "Windows 7";
    case 4: return "2003 Server";
    case 5: return "2008 Server";
    default: return "Unknown";
  }
}

void InterestingSystemInformation::Collect() {
  const plat::sys::Cpu cpu = plat::sys::CpuInfo();
  archCode = cpu.archCode;
  archBits = cpu.archBits;
  numberOfProcessors = cpu.count;
  CollectDesktop(*this);

  const char* kProcessorKey = "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
  processorName.clear();
  // The two registry values are looked up separately, so the name may come from the registry while
  // the clock comes from the processor query, or the other way round.
  if (!RegReadString(plat::registry::Root::LocalMachine, kProcessorKey, "ProcessorNameString", processorName))
    processorName = cpu.name;
  if (!RegReadInt(plat::registry::Root::LocalMachine, kProcessorKey, "~Mhz", processorMhz))
    processorMhz = cpu.mhz;

  // Set before the query that may throw: after a failure the record says 32 bits and family 0,
  // with the processor and desktop facts filled in and the memory fields untouched.
  osBits = 32;
  osFamily = 0;
  plat::sys::Os os;
  if (!plat::sys::OsInfo(os)) throw Fail("GetVersionEx() failed.");
  osText = os.text;
  osBits = os.bits;

  plat::sys::Memory memory;
  // A failed query leaves both memory fields as they were, which is 0 in a fresh record.
  if (plat::sys::MemoryStatus(memory)) {
    totalPhysicalMemory = memory.total;
    memoryLoad = memory.loadPercent;
  }
}

std::string InterestingSystemInformation::Describe() const {
  std::ostringstream out;
  out << "System information: "
      << " Arch " << ArchName(archCode) << " (" << archBits << " bits); Cpu's " << numberOfProcessors
      << "; "
      << " Slow machine ";
  if (desktopKnown) {
    out << (slowMachine ? "yes" : "no") << " Monitors " << monitors << "; "
        << " Vscreen " << virtualScreenWidth << "x" << virtualScreenHeight << "; ";
  } else {
    out << "unknown Monitors unknown; "
        << " Vscreen unknown; ";
  }
  // Memory is held in bytes and cut down to whole mbytes: 8589934592 is printed as 8192.
  out << " Operating system " << osText << " "
      << " (" << osBits << " bits) (" << OsFamilyName(osFamily) << "); "
      << " Cpu " << processorName << " (" << processorMhz << " Mhz); "
      << " Memory " << totalPhysicalMemory / 1024 / 1024 << " mbytes (" << memoryLoad
      << " percent used)";
  return out.str();
}
