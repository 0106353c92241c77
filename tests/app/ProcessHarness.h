#pragma once
// Starting copies of real programs for the process-level tests. Each test
// runs its own copy of a binary from its own folder, so that the
// single-instance guard of one test (which ends older copies of the same
// file) can never reach another test's processes or this test runner.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Fs.h"
#include "platform/Process.h"
#include "support/TempDir.h"

extern char** environ;

namespace apptest {

// Copies the file to folder/name, executable.
inline std::string CopyProgram(const std::string& from, const std::string& folder, const std::string& name) {
    const std::string to = folder + "/" + name;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    ::chmod(to.c_str(), 0755);
    return to;
}

// The client binary of this build.
inline std::string ClientBinary() {
    if (const char* path = ::getenv("NORV_CLIENT")) return path;
    return plat::fs::ModuleDir() + "/../app/Norv_Zederid";
}

// A started program whose output goes to a file; killed and reaped when the
// object goes.
class Program {
public:
    Program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& outputPath) {
        std::map<std::string, std::string> all;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            const auto eq = entry.find('=');
            if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        for (const auto& [k, v] : env) all[k] = v;
        std::vector<std::string> envStrings;
        for (const auto& [k, v] : all) envStrings.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& s : envStrings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> args = argv;
        std::vector<char*> argp;
        for (auto& a : args) argp.push_back(a.data());
        argp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // The runner may block signals; the program starts with none blocked.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
        pid_t pid = -1;
        if (posix_spawn(&pid, argp[0], &actions, &attr, argp.data(), envp.data()) == 0) pid_ = pid;
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            plat::proc::Wait(pid_, std::chrono::seconds(10));
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }
    bool ok() const { return pid_ > 0; }
    // The exit status (128 + signal for a signal), or nothing after the time-out.
    std::optional<int> Wait(std::chrono::milliseconds timeout) {
        auto code = plat::proc::Wait(pid_, timeout);
        if (code) reaped_ = true;
        return code;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// The private folders of a test's client runs (XDG_RUNTIME_DIR and
// XDG_CONFIG_HOME under a folder of the test) and what the test finds
// there: the ini file it writes and each run's log, read while the run goes
// on. The waits poll another process's files, bounded only to end a hung
// test.
class ClientFolders {
public:
    explicit ClientFolders(const std::string& root) : runtime_(root + "/rt"), config_(root + "/cfg") {
        plat::fs::MakeDirs(runtime_, 0700);
        plat::fs::MakeDirs(config_, 0700);
        WriteIni("");
    }

    const std::string& runtime() const { return runtime_; }
    const std::string& config() const { return config_; }
    // The variables that point a run at these folders.
    std::map<std::string, std::string> Environment() const {
        return {{"XDG_RUNTIME_DIR", runtime_}, {"XDG_CONFIG_HOME", config_}};
    }

    std::string LogsFolder() const { return runtime_ + "/norv-zederid/Olvarin/Norv Zederid/logs"; }

    std::vector<std::string> LogFiles() const {
        std::vector<std::string> files;
        if (!plat::fs::IsDirectory(LogsFolder())) return files;
        for (const auto& e : std::filesystem::directory_iterator(LogsFolder())) {
            if (e.path().extension() == ".log") files.push_back(e.path().string());
        }
        return files;
    }

    std::string IniPath() const { return config_ + "/Olvarin/Norv Zederid/Norv_Zederid.ini"; }

    // Unless the text names one, the updater's service is a loopback port
    // that refuses: a run never looks the real service up in the machine's
    // DNS (seconds per try where it is slow or gone) nor reaches it.
    bool WriteIni(const std::string& text) const {
        const std::string folder = config_ + "/Olvarin/Norv Zederid";
        if (!plat::fs::MakeDirs(folder, 0700)) return false;
        std::string ini = text;
        if (ini.find("default_base_url=") == std::string::npos) {
            const std::string section = "[Updater]\n";
            const std::size_t at = ini.find(section);
            if (at == std::string::npos)
                ini += (ini.empty() || ini.back() == '\n' ? "" : "\n") + section + kRefusingService;
            else
                ini.insert(at + section.size(), kRefusingService);
        }
        std::ofstream out(IniPath());
        out << ini;
        return static_cast<bool>(out);
    }

    // The log of one run, "" until it exists.
    std::string LogOf(pid_t pid) const {
        const std::string suffix = "_" + std::to_string(pid) + "_Norv_Zederid.log";
        for (const auto& file : LogFiles()) {
            if (file.size() > suffix.size() && file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0)
                return testsupport::ReadFile(file);
        }
        return std::string();
    }

    // Waits for a text in a run's log.
    bool WaitForLog(pid_t pid, const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (LogOf(pid).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // The command port the run opened, once it is ready; 0 when it never was.
    int UiPort(pid_t pid) const {
        if (!WaitForLog(pid, "Controlling socket opened")) return 0;
        const std::string log = LogOf(pid);
        const std::string opening = "opening Flash listen address 127.0.0.1:";
        const std::size_t at = log.rfind(opening, log.find("Controlling socket opened"));
        return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + opening.size());
    }

private:
    static constexpr char kRefusingService[] = "default_base_url=https://127.0.0.1:1\n";
    std::string runtime_;
    std::string config_;
};

}  // namespace apptest
