#pragma once
// Whether the client runs inside a virtual machine: the processor's
// hypervisor bit, the firmware's vendor and product names, a VirtualBox
// guest module, or a VirtualBox guest tray window. Any thread.

#include <string>

namespace plat::vm {

bool IsVirtualMachine();

// The firmware names that mark a virtual machine (case-insensitive
// fragments of sys_vendor or product_name).
bool NamesVirtualMachine(const std::string& firmwareName);

}  // namespace plat::vm
