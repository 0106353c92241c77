#include "app/RelaunchLauncherSwap.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "app/SignatureCheck.h"
#include "log/Log.h"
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
    const std::string staged = folder + "/NorvLauncher.new";
    std::remove(staged.c_str());
    const int fd = plat::fs::CreateExclusive(staged, 0700);
    bool written = fd >= 0;
    for (std::size_t done = 0; written && done < data.size();) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) done += static_cast<std::size_t>(n);
    }
    if (fd >= 0 && ::close(fd) != 0) written = false;
    if (!written || !plat::fs::Rename(staged, launcher)) {
        std::remove(staged.c_str());
        LogError("RelaunchLauncherSwap: can't replace %s", launcher.c_str());
        return LauncherSwapResult::Failed;
    }
    std::remove(newLauncher.c_str());
    std::remove(signaturePath.c_str());
    return LauncherSwapResult::Replaced;
}
