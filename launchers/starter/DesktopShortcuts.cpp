#include "launchers/starter/DesktopShortcuts.h"

#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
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

// The program of an Exec value: its first word, a quoted one whole.
std::string ProgramOf(const std::string& value) {
  if (!value.empty() && value[0] == '"') {
    for (std::size_t i = 1; i < value.size(); ++i) {
      if (value[i] == '\\') {
        ++i;
      } else if (value[i] == '"') {
        return value.substr(0, i + 1);
      }
    }
    return value;
  }
  return value.substr(0, value.find_first_of(" \t"));
}

}  // namespace

std::string DesktopFolder() {
  // The same home the settings folder was found in: without HOME (as some
  // service managers start programs) the user's own entry still names it.
  const std::string home = plat::fs::HomeDir();
  if (home.empty()) return "";
  std::ifstream dirs(plat::fs::AppDataDir() + "/user-dirs.dirs");
  for (std::string line; std::getline(dirs, line);) {
    static const char kKey[] = "XDG_DESKTOP_DIR=\"";
    if (line.compare(0, sizeof kKey - 1, kKey) != 0 || line.back() != '"') continue;
    std::string path = line.substr(sizeof kKey - 1, line.size() - sizeof kKey);
    if (path.compare(0, 5, "$HOME") == 0) path = home + path.substr(5);
    if (!path.empty() && path[0] == '/') return path;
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
