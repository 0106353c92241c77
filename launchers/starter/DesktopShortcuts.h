#pragma once
// The client's shortcuts are desktop entries: one on the desktop, one in the
// "Norv Zederid" folder of the applications menu. Pointing them at the
// service rewrites the arguments of their Exec line and nothing else.

#include <string>

namespace launcher {

// The desktop: XDG_DESKTOP_DIR of user-dirs.dirs, else home/Desktop; ""
// without a home (plat::fs::HomeDir).
std::string DesktopFolder();
// ($XDG_DATA_HOME or home/.local/share)/applications; "" without a home.
std::string ProgramsFolder();

// The first file of folder, by name, that matches "*Norv Zederid*.desktop";
// "" when none does.
std::string FindShortcut(const std::string& folder);

// Replaces the arguments of the entry's Exec line by one argument, quoted as
// desktop entries quote; every other byte and the file's mode stay, and the
// file is replaced at once. False when the file cannot be read, has no Exec
// line, or cannot be replaced.
bool SetShortcutArguments(const std::string& path, const std::string& argument);

}  // namespace launcher
