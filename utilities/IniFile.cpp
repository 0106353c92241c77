/*
 * Finds the settings file, parses it into lower-cased sections and answers lookups from them.
 * LoadConfiguration cuts the executable's path into folder and base name, looks in the settings
 * folder first and beside the executable second, then gives the chosen path to an iniFile, whose
 * Load runs the byte-wise parser. SetPath must come before Load, and lookups see just what the
 * last Load stored. A file beside the executable, like a helper program to be started, is first
 * checked for who may change it.
 */
#include "utilities/IniFile.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "log/Log.h"
#include "platform/Fs.h"

namespace {

// Classification as the C locale has it, whatever locale the process set.
bool IsSpace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// Bytes from 0x80 up are not alphanumeric here, so a non-ASCII letter in a key stops the parse,
// while section names and values accept it.
bool IsAlnum(int c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The end is cut first and bounds the second loop, so text of nothing but whitespace becomes
// empty.
void Trim(std::string& text) {
  size_t end = text.size();
  while (end > 0 && IsSpace(static_cast<unsigned char>(text[end - 1]))) --end;
  size_t start = 0;
  while (start < end && IsSpace(static_cast<unsigned char>(text[start]))) ++start;
  text = text.substr(start, end - start);
}

// Stored names and looked-up names both pass through here, so [Server] in the file is found by
// GetValue("SERVER", ...). Only the parser trims as well; callers must pass names without
// surrounding blanks.
CString Lowered(const std::string& text) {
  CString lowered(text);
  lowered.MakeLower();
  return lowered;
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// stat follows links, so a link whose target is missing counts as absent.
bool Exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

const char kIniExtension[] = ".ini";
const char kSettingsSubfolder[] = "/Olvarin/Norv Zederid/";

}  // namespace

iniFile& iniFile::Instance() {
  static iniFile instance;
  return instance;
}

iniFile::iniFile() = default;
iniFile::~iniFile() = default;

void iniFile::SetPath(const std::string& path) { path_ = path; }

const std::string& iniFile::GetPath() const { return path_; }

bool iniFile::IsLoaded() const { return loaded_.load(); }

// loaded_ is set again only after Parse returns. When a duplicate key throws, the object stays
// marked as not loaded, with the sections read before it still in place.
bool iniFile::Load() {
  sections_.clear();
  loaded_ = false;
  syntaxErrorLine_ = 0;
  if (!path_.empty()) {
    struct stat info;
    if (::stat(path_.c_str(), &info) != 0) {
      // These two errors just mean that there is no such file, which is no failure; others, such
      // as a denied folder, are logged.
      if (errno != ENOENT && errno != ENOTDIR) {
        LogError("Cannot get file attributes. File: {%s}", path_.c_str());
      }
    } else if (!S_ISDIR(info.st_mode)) {
      // The owning pointer closes the file also when Parse throws.
      std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path_.c_str(), "rb"));
      if (file) Parse(file.get());
    }
  }
  loaded_ = true;
  return true;
}

std::string iniFile::SyntaxErrorText() const {
  if (syntaxErrorLine_ == 0) return "";
  return path_ + ": line " + std::to_string(syntaxErrorLine_) +
         " is not understood; the settings from there on are not read";
}

// A state machine over single bytes. Each case handles the end of the file itself, because what it
// means differs: it is normal between items and in a value or comment, but an error inside a
// header or key.
void iniFile::Parse(std::FILE* file) {
  enum class State { kLineStart, kSection, kKey, kValue, kComment };
  State state = State::kLineStart;
  std::string name;
  std::string key;
  std::string value;
  std::set<std::string> seenKeys;  // in this occurrence of the section
  // Null until the first header has been read. It points at a map held by unique_ptr, so it stays
  // valid while sections_ grows.
  CMapStrToStr* current = nullptr;
  CString currentName;

  int line = 1;
  int itemLine = 1;  // where the section header or the key being read began
  // A syntax error stops the parse; the user is told the line of the item
  // at fault.
  auto stop = [this](int at) { syntaxErrorLine_ = at; };
  for (;;) {
    // A read error ends the file like its real end; every other byte,
    // 0xFF included, is data.
    const int c = std::getc(file);
    const bool end = c == EOF;
    switch (state) {
      case State::kLineStart:
        if (end) return;
        itemLine = line;
        if (c == '[') {
          name.clear();
          // Duplicates are judged per header: a second [a] may give a key again that the first [a]
          // gave.
          seenKeys.clear();
          state = State::kSection;
        } else if (c == '#') {
          state = State::kComment;
        } else if (IsAlnum(c)) {
          key.assign(1, static_cast<char>(c));
          state = State::kKey;
        } else if (!IsSpace(c)) {
          return stop(line);
        }
        break;

      case State::kSection:
        // A header the file never closes is dropped.
        if (end || c == '[') return stop(itemLine);
        if (c == ']') {
          Trim(name);
          if (name.empty()) return stop(itemLine);
          currentName = Lowered(name);
          // A repeated header finds its existing map, so its keys join those read earlier.
          std::unique_ptr<CMapStrToStr>& section = sections_[currentName];
          if (!section) section = std::make_unique<CMapStrToStr>();
          current = section.get();
          state = State::kLineStart;
        } else if (IsSpace(c)) {
          name.push_back(' ');
        } else {
          name.push_back(static_cast<char>(c));
        }
        break;

      case State::kKey:
        if (end) return stop(itemLine);
        if (c == '=') {
          // Trimmed and lower-cased before the duplicate check, so "Port =" and "port=" in one
          // section clash.
          Trim(key);
          key = Lowered(key).str();
          if (!seenKeys.insert(key).second) {
            throw std::invalid_argument("Invalid INI file - duplicate key '" + key +
                                        "' in section [" + currentName.str() + "]");
          }
          value.clear();
          state = State::kValue;
        } else if (IsAlnum(c) || c == '-' || c == '.' || c == '_') {
          key.push_back(static_cast<char>(c));
        } else if (IsSpace(c)) {
          // A line break counts as whitespace too, so a line without '=' runs on into the next:
          // "foo", then "bar=1", gives the key "foo bar".
          key.push_back(' ');
        } else {
          return stop(itemLine);
        }
        break;

      case State::kValue:
        // A '#' ends the value wherever it stands: "a = 1 # x" stores "1", and "a=#fff" stores an
        // empty value.
        if (end || c == '\n' || c == '#') {
          Trim(value);
          // A key before any header has no section to go to.
          if (!current) return stop(itemLine);
          current->Assign(CString(key), CString(value));
          if (end) return;
          state = c == '\n' ? State::kLineStart : State::kComment;
        } else {
          value.push_back(static_cast<char>(c));
        }
        break;

      case State::kComment:
        if (end) return;
        if (c == '\n') state = State::kLineStart;
        break;
    }
    // Counted after the switch, so a newline still belongs to the line it ends.
    if (c == '\n') ++line;
  }
}

bool iniFile::GetValue(const char* section, const char* key, CString& out) const {
  if (!section || !key) {
    LogError("Internal error occured at (%s:%d). Please contact the customer support.", __FILE__,
             __LINE__);
    return false;
  }
  const auto found = sections_.find(Lowered(section));
  if (found == sections_.end()) return false;
  return found->second->Lookup(Lowered(key), out);
}

bool iniFile::HasSection(const char* name) const {
  if (!name) {
    LogError("Internal error occured at (%s:%d). Please contact the customer support.", __FILE__,
             __LINE__);
    return false;
  }
  return sections_.count(Lowered(name)) != 0;
}

void SplitModulePath(const std::string& path, ModulePathParts& out) {
  std::string full;
  if (!path.empty() && path[0] == '/') {
    full = path;
  } else {
    std::error_code error;
    std::string current = std::filesystem::current_path(error).string();
    if (current.empty() || current.back() != '/') current.push_back('/');
    full = current + path;
  }

  // The "." steps must go first, or ".." would remove a "." instead of a folder: "/a/./../b" has
  // to become "/b", not "/a/b".
  std::string::size_type at;
  while ((at = full.find("/./")) != std::string::npos) full.erase(at, 2);
  while ((at = full.find("/../")) != std::string::npos) {
    if (at == 0) {
      // Above the root stays at the root.
      full.erase(0, 3);
      continue;
    }
    // Removes the folder before "..": in "/a/b/../c" at is 4 and previous is 2, so five characters
    // go and "/a/c" remains.
    const std::string::size_type previous = full.rfind('/', at - 1);
    full.erase(previous, at + 3 - previous);
  }

  const std::string::size_type slash = full.rfind('/');
  out.fullPath = full;
  out.folder = full.substr(0, slash);
  out.baseName = full.substr(slash + 1);
  const size_t length = out.baseName.size();
  // The length test keeps a file named just ".exe" from ending up with an empty base name.
  if (length > 4 && strcasecmp(out.baseName.c_str() + length - 4, ".exe") == 0) {
    out.baseName.erase(length - 4);
  }
}

bool IsTrustedBesideProgram(const std::string& path, const std::string& programPath) {
  struct stat program {};
  // When the program cannot be examined, its owner is taken to be 0, root, so no further user is
  // accepted.
  const uid_t programOwner = ::stat(programPath.c_str(), &program) == 0 ? program.st_uid : 0;
  return !plat::fs::OthersMayChange(path, programOwner);
}

bool MayStartHelperProgram(const std::string& path, const std::string& programPath, const std::string& who) {
  struct stat st {};
  // lstat looks at the link itself, so a link with a missing target is still checked.
  if (::lstat(path.c_str(), &st) != 0 || IsTrustedBesideProgram(path, programPath)) return true;
  LogWarning("%s%s is not started: users other than this one may change it", who.c_str(), path.c_str());
  return false;
}

bool LoadConfiguration(const std::string& appDataFolder, std::string& settingsFolder) {
  return LoadConfiguration(appDataFolder, settingsFolder, plat::fs::ModulePath(),
                           iniFile::Instance());
}

bool LoadConfiguration(const std::string& appDataFolder, std::string& settingsFolder,
                       const std::string& modulePath, iniFile& ini) {
  ModulePathParts module;
  // Must precede the chdir below: a relative modulePath is resolved against the current directory.
  SplitModulePath(modulePath, module);

  // Later relative paths (the launcher swap at shutdown) rely on this.
  const std::string& home = module.folder.empty() ? std::string("/") : module.folder;
  if (::chdir(home.c_str()) != 0) {
    // The current directory stays; the ini file is found by absolute paths.
  }

  ini.SetRefusedFileText("");
  settingsFolder = appDataFolder + kSettingsSubfolder;
  const std::string inSettings = settingsFolder + module.baseName + kIniExtension;
  if (Exists(inSettings)) {
    ini.SetPath(inSettings);
    // Load returns true even after a syntax error, so a file found here ends the search.
    if (ini.Load()) return true;
  }

  const std::string besideExecutable = module.folder + "/" + module.baseName + kIniExtension;
  if (!Exists(besideExecutable)) {
    LogInfo(" No configuration file!");
    return false;
  }
  // Checked before SetPath, so a refused file is not opened and ini keeps its earlier path and
  // sections.
  if (!IsTrustedBesideProgram(besideExecutable, module.fullPath)) {
    ini.SetRefusedFileText("The configuration file " + besideExecutable +
                           " is not used: users other than this one may change it");
    LogWarning("%s", ini.RefusedFileText().c_str());
    LogInfo(" No configuration file!");
    return false;
  }
  ini.SetPath(besideExecutable);
  const bool loaded = ini.Load();
  if (!loaded) LogInfo(" No configuration file!");
  return loaded;
}
