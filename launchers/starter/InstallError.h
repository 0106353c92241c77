#pragma once
// The detail of the launcher's error box for a reported code: the texts of
// the installer's and the downloads' own codes, else the system's text, else
// "Unknown error"; "Internal error" when the code means nothing.

#include <string>

namespace launcher {

// The codes the launcher reports besides errno values.
constexpr int kInstallFailure = 1603;         // fatal error during installation
constexpr int kInstallInProgress = 1618;      // another installation is running
constexpr int kInstallPackageUnusable = 1619; // the package could not be opened
constexpr int kTimedOut = 12002;              // the request timed out
constexpr int kNameNotResolved = 12005;       // the address is invalid or not found
constexpr int kPackageNotSigned = 12006;      // the package fails its signature check
// Any other exit status N of the installer, as kInstallerStatus + N: it is
// the installer's own number, not a system error number.
constexpr int kInstallerStatus = 0x10000;

// An exit status holds 8 bits: an installer reports the three installation
// codes the launcher knows by their low byte; 0 is success; every other
// status becomes kInstallerStatus + the status.
int InstallerCode(int exitStatus);

std::string InstallErrorDetail(int code, bool meaningful);
// What the user reads: "Installation failed.\r\n" and the detail.
std::string InstallErrorText(int code, bool meaningful);

}  // namespace launcher
