#pragma once
// The control's registry data: what registration writes under the current
// user's classes, what unregistration takes away, and the reader of the
// values the client's installer keeps under the control's class key. Reads
// go through the classes root: the user's Software\Classes first, then the
// machine's.

#include <string>

#include "launchers/sharemanager/NORVShareManager.h"

namespace norvsm {

// The control's class id without braces, as its registry paths use it.
extern const char kControlClassId[];

// Writes the registration table with modulePath as the library's full path;
// the first failure, or kOk.
HRESULT RegisterControl(const std::string& modulePath);
// Removes what RegisterControl wrote but the AppID and CLSID roots; keys
// already gone are no failure.
HRESULT UnregisterControl();

// The default value of CLSID\{classId}\keyName under the classes root, as
// text up to its first NUL; "" when the key or the value is missing, the
// value has no NUL within its data, a name is longer than 254 characters or
// data longer than 1024 bytes. Never throws.
std::string ReadControlRegistryValue(const std::string& classId, const std::string& keyName);

}  // namespace norvsm
