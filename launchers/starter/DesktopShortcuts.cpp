#include "launchers/starter/DesktopShortcuts.h"

#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/Fs.h"

namespace launcher {

namespace {

// One argument of an Exec line: quoted when it holds a reserved character,
// with the four characters that stay special inside quotes escaped; a
// percent sign doubled so that it is no field code.
std::string QuoteArgument(const std::string& argument) {
  static const char kReserved[] = " \t\n\"'\\><~|&;$*?#()`";
  std::string escaped;
  bool quote = argument.empty();
  for (char c : argument) {
    if (std::char_traits<char>::find(kReserved, sizeof kReserved - 1, c) != nullptr) quote = true;
    if (c == '"' || c == '`' || c == '$' || c == '\\') escaped += '\\';
    if (c == '%') escaped += '%';
    escaped += c;
  }
  // Backslashes were added only before reserved characters, which quote.
  if (quote) escaped = '"' + escaped + '"';
  // The entry's string values escape backslashes once more.
  std::string value;
  for (char c : escaped) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

// The next character of an entry's string value at value[at], with the
// value's own escapes (\s, \n, \t, \r, \\) undone; at moves past it.
char NextValueChar(const std::string& value, std::size_t& at) {
  const char c = value[at++];
  if (c != '\\' || at == value.size()) return c;
  const char escaped = value[at++];
  switch (escaped) {
    case 's':
      return ' ';
    case 'n':
      return '\n';
    case 't':
      return '\t';
    case 'r':
      return '\r';
    default:
      return escaped;
  }
}

// The program of an Exec value, as it stands in the file: its first word, a
// quoted one whole. Inside quotes an Exec backslash escapes the next
// character, and both are written with the value's own escapes: a quote in
// the program's path stands as \\" and does not end it.
std::string ProgramOf(const std::string& value) {
  std::size_t at = 0;
  if (!value.empty() && value[0] == '"') {
    at = 1;
    while (at < value.size()) {
      const char c = NextValueChar(value, at);
      if (c == '\\' && at < value.size()) {
        NextValueChar(value, at);
      } else if (c == '"') {
        return value.substr(0, at);
      }
    }
    return value;
  }
  while (at < value.size()) {
    const std::size_t start = at;
    const char c = NextValueChar(value, at);
    if (c == ' ' || c == '\t' || c == '\n') return value.substr(0, start);
  }
  return value;
}

// The desktop folder a line of user-dirs.dirs names, else "". The file is
// shell syntax: the value in double quotes, $HOME only at its start, and a
// backslash before $, `, " or \ taking that character as it is (the
// updater writes a folder's $, ` and \ so).
std::string DesktopDirOf(const std::string& line, const std::string& home) {
  static const char kKey[] = "XDG_DESKTOP_DIR=\"";
  std::size_t at = line.find_first_not_of(" \t");
  if (at == std::string::npos || line.compare(at, sizeof kKey - 1, kKey) != 0) return "";
  at += sizeof kKey - 1;
  std::string path;
  if (line.compare(at, 5, "$HOME") == 0 && (at + 5 == line.size() || line[at + 5] == '/' || line[at + 5] == '"')) {
    path = home;
    at += 5;
  }
  for (; at < line.size(); ++at) {
    char c = line[at];
    if (c == '"') return !path.empty() && path[0] == '/' ? path : "";
    if (c == '\\' && at + 1 < line.size() && std::string_view("$`\"\\").find(line[at + 1]) != std::string_view::npos) c = line[++at];
    path += c;
  }
  return "";  // no closing quote: not a value the shell would read
}

}  // namespace

std::string DesktopFolder() {
  // The same home the settings folder was found in: without HOME (as some
  // service managers start programs) the user's own entry still names it.
  const std::string home = plat::fs::HomeDir();
  if (home.empty()) return "";
  std::ifstream dirs(plat::fs::AppDataDir() + "/user-dirs.dirs");
  for (std::string line; std::getline(dirs, line);) {
    const std::string path = DesktopDirOf(line, home);
    if (!path.empty()) return path;
  }
  return home + "/Desktop";
}

std::string ProgramsFolder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return std::string(data) + "/applications";
  const std::string home = plat::fs::HomeDir();
  return home.empty() ? "" : home + "/.local/share/applications";
}

std::string FindShortcut(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename();
    if (entry.is_regular_file(error) && fnmatch("*Norv Zederid*.desktop", name.c_str(), 0) == 0)
      names.push_back(name);
  }
  if (names.empty()) return "";
  return folder + "/" + *std::min_element(names.begin(), names.end());
}

bool SetShortcutArguments(const std::string& path, const std::string& argument) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;

  // The Exec key of the main group; other groups (actions) keep theirs.
  std::string out;
  bool inMain = false;
  bool done = false;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    const std::size_t next = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(at, next - at);
    const std::string content = line.substr(0, line.find_last_not_of("\r\n") + 1);
    if (!content.empty() && content[0] == '[') inMain = content == "[Desktop Entry]";
    if (inMain && !done && content.compare(0, 5, "Exec=") == 0) {
      const std::string program = ProgramOf(content.substr(5));
      if (program.empty()) return false;
      line = "Exec=" + program + " " + QuoteArgument(argument) + line.substr(content.size());
      done = true;
    }
    out += line;
    at = next;
  }
  if (!done) return false;

  plat::fs::ReplaceOptions options;
  options.mode = info.st_mode & 07777;
  options.exactMode = true;
  return plat::fs::ReplaceFile(path, out.data(), out.size(), options);
}

}  // namespace launcher
