#include "platform/VirtualMachine.h"

#include <cpuid.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/Text.h"
#include "platform/TopLevelWindows.h"

namespace plat::vm {

namespace {

bool HypervisorBit() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  return (ecx >> 31) & 1u;
}

std::string FirstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

bool NamesVirtualMachine(const std::string& firmwareName) {
  const std::string lower = text::AsciiLower(firmwareName);
  for (const char* mark : {"virtualbox", "vmware", "qemu", "kvm", "innotek", "xen", "bochs", "parallels",
                           "virtual machine"}) {
    if (lower.find(mark) != std::string::npos) return true;
  }
  return false;
}

bool IsVirtualMachine() {
  if (HypervisorBit()) return true;
  if (NamesVirtualMachine(FirstLine("/sys/class/dmi/id/sys_vendor")) ||
      NamesVirtualMachine(FirstLine("/sys/class/dmi/id/product_name")))
    return true;
  struct stat st;
  if (stat("/sys/module/vboxguest", &st) == 0) return true;
  for (const auto& w : plat::ui::EnumTopLevel()) {
    if (w.className == "VBoxTrayToolWndClass" || w.title == "VBoxTrayToolWnd") return true;
  }
  return false;
}

}  // namespace plat::vm
