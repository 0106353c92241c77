#pragma once
// Starts the installation of a downloaded, verified client package. Called
// on the updater's worker thread.

#include <string>
#include <vector>

#include "platform/Shell.h"

class PackageInstaller {
public:
    virtual ~PackageInstaller() = default;
    // The program it runs and the arguments it gives it, for the log.
    virtual std::string Describe(const std::string& packagePath, const std::string& launchUrl,
                                 const std::string& logPath) const = 0;
    // ok when the installer started (code above 32), else the reason's code.
    virtual plat::shell::Started Install(const std::string& packagePath, const std::string& launchUrl,
                                         const std::string& logPath) = 0;
};

// Runs a configured program with the argument vector [package path,
// "LAUNCH_URL=<launch URL> -skip_update", log path]; nothing runs, and the
// start fails, when no program is configured.
class ProgramInstaller : public PackageInstaller {
public:
    explicit ProgramInstaller(std::string program) : program_(std::move(program)) {}

    static std::vector<std::string> Arguments(const std::string& packagePath, const std::string& launchUrl,
                                              const std::string& logPath);

    std::string Describe(const std::string& packagePath, const std::string& launchUrl,
                         const std::string& logPath) const override;
    plat::shell::Started Install(const std::string& packagePath, const std::string& launchUrl,
                                 const std::string& logPath) override;

private:
    const std::string program_;
};
