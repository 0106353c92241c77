#pragma once
// The launcher's work, run on its worker thread: the launch token and
// environment from the launcher's own file name, the launch-URL query, the
// package download, the installer run and the shortcuts. It talks to the
// launcher window only through ILauncherWindow: posted messages, a repaint
// it waits for, the banner text and the progress timer.

#include <string>

#include "launchers/starter/CURLMon.h"
#include "launchers/starter/LauncherSettings.h"

namespace launcher {

// The window's messages, numbered as the window expects them.
constexpr unsigned kWmUser = 0x0400;
constexpr unsigned kMsgInstallError = kWmUser + 7;      // wParam: code, lParam: 1 when the code means something
constexpr unsigned kMsgDownloadFinished = kWmUser + 8;
constexpr unsigned kMsgWorkerFinished = kWmUser + 9;
constexpr unsigned kMsgRepaint = kWmUser + 10;         // sent: the worker waits for it
constexpr int kProgressTimer = 1;
constexpr int kProgressTimerMs = 250;

class ILauncherWindow {
 public:
  virtual ~ILauncherWindow() = default;
  virtual void Post(unsigned message, long wParam, long lParam) = 0;
  // Returns once the window has handled the message.
  virtual void Send(unsigned message) = 0;
  virtual void SetBannerText(const std::string& text) = 0;
  virtual void StartTimer(int id, int periodMs) = 0;
  virtual void StopTimer(int id) = 0;
};

// The work as the window drives it; LauncherWorker is the real one.
class ILauncherWork {
 public:
  virtual ~ILauncherWork() = default;
  // The worker thread's body: 1 when the package was installed.
  virtual int Run() = 0;
  virtual void Cancel() = 0;
  virtual void GetProgress(std::string& text, int& percent) const = 0;
  // The last request's state (CURLMon::State).
  virtual int State() const = 0;
  virtual bool TokenFound() const = 0;
  virtual void DeleteSelf() = 0;
};

class LauncherWorker final : public ILauncherWork {
 public:
  // modulePath: the launcher's own executable.
  LauncherWorker(LauncherSettings settings, std::string modulePath, ILauncherWindow& window);
  ~LauncherWorker() override;
  LauncherWorker(const LauncherWorker&) = delete;
  LauncherWorker& operator=(const LauncherWorker&) = delete;

  // The whole run: 1 when the package was installed, else 0. The window
  // hears of a failure it must show through kMsgInstallError.
  int WorkerThread();

  // True when the file name (<name>_<token>[_<environment>], not the built
  // name PC_Starter) carried a token. Unless base was set already, it is set
  // to the address the environment names, else to production.
  bool ParseModuleName(std::string& token, std::string& base) const;
  // The program's path with the token its file name carries, as
  // ParseModuleName finds it, masked: one '*' for each byte. Every user of
  // the machine may read a process's name and arguments (ps).
  static std::string HideToken(const std::string& modulePath);
  // -1 request failed, 2 empty reply, 3 not JSON with members, 4 no numeric
  // code, 5 code not 200, 6 installer_paths not an object, 0 success.
  int QueryLaunchUrl(const std::string& token, const std::string& base, std::string& launchUrl,
                     std::string& installerUrl);
  // 0 or -1 (LastError() tells why).
  int DownloadDefaultInstaller(const std::string& base, std::string& address, std::string& packagePath);
  int DownloadInstaller(const std::string& url, std::string& packagePath);
  // 0 installed, 2 failed (LastError() holds the installer's code).
  int RunInstaller(const std::string& packagePath, const std::string& launchUrl);
  // The installer's exit code (see InstallerCode), or -1 when it cannot be
  // started or its end was reaped elsewhere.
  int RunMsiexec(const std::string& packagePath, const std::string& launchUrl, const std::string& uiSwitch);
  // 0, -1 (no such folder) or -2 (no shortcut).
  int UpdateShortcuts(const std::string& base);
  // After the window has closed: a launcher that came with a token removes
  // its own executable.
  void DeleteSelf() override;

  CURLMon& UrlMon() { return urlMon_; }
  int LastError() const { return lastError_; }
  bool TokenFound() const override { return tokenFound_; }

  int Run() override { return WorkerThread(); }
  void Cancel() override { urlMon_.Cancel(); }
  void GetProgress(std::string& text, int& percent) const override { urlMon_.GetProgress(text, percent); }
  int State() const override { return urlMon_.GetState(); }

 private:
  // "" when no private folder can be had; error then holds the reason (0
  // when there is no temporary folder at all).
  std::string PackagePath(int& error);
  // The run itself, under the run lock.
  int Work();
  // False when another run of the same launcher file holds its run lock.
  bool TakeRunLock();
  void ReleaseRunLock();

  LauncherSettings settings_;
  std::string modulePath_;
  ILauncherWindow& window_;
  CURLMon urlMon_;
  int lastError_ = 0;
  bool tokenFound_ = false;
  std::string downloadFolder_;
  // Held on the download folder while this run owns it; a later run clears
  // only folders whose lock is free, i.e. of runs that ended.
  int downloadFolderLock_ = -1;
  // Held for the run on a file named after the launcher's path.
  std::string runLockPath_;
  int runLock_ = -1;
};

}  // namespace launcher
