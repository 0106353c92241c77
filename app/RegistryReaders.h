#pragma once
// Small readers of the registry store (see platform/Registry.h). Any thread
// may call them.

#include <string>

#include "platform/Registry.h"

// A string or expandable string value as stored (not expanded), a DWORD as
// its signed decimal text, any other type as "". False, leaving out as it
// was, when the key or value is missing or the value exceeds 1024 bytes.
bool RegReadString(plat::registry::Root root, const std::string& subkey, const std::string& name,
                   std::string& out);
// RegReadString, then the text's leading decimal number (atoi).
bool RegReadInt(plat::registry::Root root, const std::string& subkey, const std::string& name, int& out);
// The key's default (unnamed) value as text; "" when it has none. A key
// that can't be read gives "" and an ERROR line.
std::string GetRegitryStringValue(plat::registry::Root root, const std::string& subkey);
