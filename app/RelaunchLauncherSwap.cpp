/*
 * Replaces the installed launcher with a newly delivered one from the same folder, provided its
 * detached signature verifies against the given key. Verification also yields the file's bytes,
 * and those are what gets written. A refused or failed swap deletes nothing, so the next run finds
 * the same files and tries again.
 */
#include "app/RelaunchLauncherSwap.h"

#include <cerrno>
#include <cstdio>

#include "app/SignatureCheck.h"
#include "log/Log.h"
#include "log/LogFunctions.h"
#include "platform/Fs.h"

const char* const kLauncherSigningKey = "";

LauncherSwapResult RelaunchLauncherSwap(const std::string& folder, const std::string& publicKeyPem) {
    const std::string newLauncher = folder + "/NewLauncher";
    const std::string signaturePath = newLauncher + ".sig";
    const std::string launcher = folder + "/NorvLauncher";
    if (!plat::fs::IsRegularFile(newLauncher)) return LauncherSwapResult::NoNewLauncher;

    std::string data;
    if (!VerifyFileSignature(newLauncher, signaturePath, publicKeyPem, &data)) {
        LogError("RelaunchLauncherSwap: the new launcher is not signed by the release key; keeping the installed one");
        return LauncherSwapResult::Refused;
    }
    // Install the bytes that were verified, not whatever the file holds by now.
    plat::fs::ReplaceOptions options;
    options.mode = 0700;
    if (!plat::fs::ReplaceFile(launcher, data.data(), data.size(), options)) {
        // The new launcher stays for the next exit to try again.
        const int error = errno;
        // Uses the saved code, since building and writing the message may itself change errno.
        LogError("RelaunchLauncherSwap: can't replace %s: %s", launcher.c_str(), FormatErrno(error).c_str());
        return LauncherSwapResult::Failed;
    }
    // Reached only after a successful replacement. With this file gone, the next run returns
    // NoNewLauncher.
    std::remove(newLauncher.c_str());
    std::remove(signaturePath.c_str());
    return LauncherSwapResult::Replaced;
}
