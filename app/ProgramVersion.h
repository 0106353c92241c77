#pragma once
// The program's version, fixed when it is built ("a.b.c.d"; "" for a build
// that wasn't given one). Any thread may call these.

#include <string>

std::string GetModuleFileVersion();
// The same text; logs "GetProgramVersion <version>" at DEBUG.
std::string GetProgramVersion();
