/*
 * Builds the command line that hands a downloaded package to the configured installer, starts it,
 * and renders the same command as text for the log. Describe and Install both take their arguments
 * from Arguments, so the logged list keeps the order and count of what is really passed.
 */
#include "gui/PackageInstaller.h"

#include "app/RunNorvShare.h"
#include "log/Log.h"

std::vector<std::string> ProgramInstaller::Arguments(const std::string& packagePath, const std::string& launchUrl,
                                                     const std::string& logPath) {
    // The second element is one argument with a space inside: for the URL "u" it is "LAUNCH_URL=u
    // -skip_update". Splitting it would move the log path from third place.
    return {packagePath, "LAUNCH_URL=" + launchUrl + " -skip_update", logPath};
}

std::string ProgramInstaller::Describe(const std::string& packagePath, const std::string& launchUrl,
                                       const std::string& logPath) const {
    // The launch URL may carry a session token.
    std::string text = program_.empty() ? std::string("(no installer)") : program_;
    for (const std::string& argument : Arguments(packagePath, launchUrl, logPath)) {
        text += " \"" + RedactArgument(argument) + "\"";
    }
    return text;
}

plat::shell::Started ProgramInstaller::Install(const std::string& packagePath, const std::string& launchUrl,
                                               const std::string& logPath) {
    if (program_.empty()) {
        LogWarning("Updater : no installer program is configured ([Updater] installer)");
        // Code 0 lies below the "above 32" success range, so callers that look at either field see
        // a failed start.
        return plat::shell::Started{false, 0};
    }
    return plat::shell::Spawn(program_, Arguments(packagePath, launchUrl, logPath));
}
