#pragma once
// iniFile: the process's settings file, read once at start-up and only read
// afterwards. Section and key names are lower-cased when stored and looked
// up; values keep their case. Values are never written back.
//
// Threads: loaded on the main thread before other threads start; after that
// any thread may read it (no lock: nothing changes any more).

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "utilities/CMapStrToStr.h"
#include "utilities/CString.h"

class iniFile {
 public:
  // The process-wide instance, created on first use.
  static iniFile& Instance();

  // A separate instance (tests, tools); the process uses Instance().
  iniFile();
  virtual ~iniFile();
  iniFile(const iniFile&) = delete;
  iniFile& operator=(const iniFile&) = delete;

  void SetPath(const std::string& path);
  const std::string& GetPath() const;

  // Clears every section, parses the file at the path (when set) and marks
  // the file loaded. True also when the file is missing or a syntax error
  // stopped the parse: the sections read until then stay. A key given twice
  // in one occurrence of a section throws std::invalid_argument.
  bool Load();

  // False when the section or the key is missing; out is then unchanged.
  bool GetValue(const char* section, const char* key, CString& out) const;
  bool HasSection(const char* name) const;
  bool IsLoaded() const;
  // The line (from 1) at which a syntax error stopped the last Load, 0 when
  // none did: what follows it is not read.
  int SyntaxErrorLine() const { return syntaxErrorLine_; }
  // For the user: the file, the line and what was left unread; "" when
  // nothing was.
  std::string SyntaxErrorText() const;
  // For the user: the settings file LoadConfiguration found but left unread,
  // and why; "" when it left none. Kept here because no log exists yet when
  // the file is looked for.
  const std::string& RefusedFileText() const { return refusedFileText_; }
  void SetRefusedFileText(const std::string& text) { refusedFileText_ = text; }

 private:
  // Reads the file one byte at a time; stops at the end or at a syntax error.
  void Parse(std::FILE* file);

  std::string path_;
  std::map<CString, std::unique_ptr<CMapStrToStr>> sections_;
  std::atomic<bool> loaded_{false};
  int syntaxErrorLine_ = 0;
  std::string refusedFileText_;
};

// The pieces of an executable's path.
struct ModulePathParts {
  std::string baseName;  // file name without a final ".exe"
  std::string folder;    // everything before the last '/'
  std::string fullPath;  // absolute, without "." and ".." steps
};

// Makes path absolute (relative to the current directory), removes its "."
// and ".." steps and cuts it at the last '/'.
void SplitModulePath(const std::string& path, ModulePathParts& out);

// Finds and loads the process's ini file: <settings folder><base name>.ini,
// else <executable folder>/<base name>.ini unless other users may change
// that (IsTrustedBesideProgram). settingsFolder receives
// appDataFolder + "/Olvarin/Norv Zederid/". The executable's folder becomes
// the current directory. True when a file was loaded. Propagates the
// duplicate-key std::invalid_argument.
bool LoadConfiguration(const std::string& appDataFolder, std::string& settingsFolder);

// Whether an ini file beside a program may serve as its settings: false
// when a user other than this one, root and the program's owner may have put
// it there or may change it (a shared folder such as /tmp, where another
// user can plant the file before the program is run there).
bool IsTrustedBesideProgram(const std::string& path, const std::string& programPath);

// Whether the program at programPath may start the helper program at path:
// not when IsTrustedBesideProgram refuses it, as another user's program
// would run as this user; a WARN line "<who><path> is not started: users
// other than this one may change it" says so (who: "Web UI host: ", say).
// Nothing at path passes: its start fails as it would have.
bool MayStartHelperProgram(const std::string& path, const std::string& programPath, const std::string& who);

// The same for a given executable path, into a given instance.
bool LoadConfiguration(const std::string& appDataFolder, std::string& settingsFolder,
                       const std::string& modulePath, iniFile& ini);
