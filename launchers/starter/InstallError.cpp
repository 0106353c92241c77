/*
 * Maps an installer's exit status to a reported code, and a reported code to the error box's text.
 * Both share one numbering, in which raw exit statuses sit above kInstallerStatus, clear of errno
 * values.
 */
#include "launchers/starter/InstallError.h"

#include <cstring>
#include <string>

namespace launcher {

int InstallerCode(int exitStatus) {
  if (exitStatus == 0) return 0;
  // Only the low byte survives an exit: 1603 & 0xFF is 67, so status 67 comes back as 1603, while
  // status 5 becomes 65541.
  for (int code : {kInstallFailure, kInstallInProgress, kInstallPackageUnusable})
    if (exitStatus == (code & 0xFF)) return code;
  // Read as an errno, status 1 would tell the user "Operation not permitted".
  return kInstallerStatus + exitStatus;
}

std::string InstallErrorDetail(int code, bool meaningful) {
  if (!meaningful) return "Internal error";
  switch (code) {
    case 0: return "Unknown error";
    case kInstallFailure: return "Fatal error during installation.";
    case kInstallInProgress:
      return "Another installation is already in progress. Complete that installation before proceeding with this "
             "install.";
    case kInstallPackageUnusable:
      return "This installation package could not be opened. Verify that the package exists and that you can access "
             "it.";
    case kTimedOut: return "The operation timed out";
    case kNameNotResolved: return "The installation package could not be downloaded from the service";
    case kPackageNotSigned: return "The downloaded package is not signed by the release key";
    default: break;
  }
  // Undoes InstallerCode's offset, so 65541 reads as status 5. The bare offset is left out because
  // status 0 is success.
  if (code > kInstallerStatus && code <= kInstallerStatus + 0xFF) {
    return "The installer ended with exit status " + std::to_string(code - kInstallerStatus) + ".";
  }
  // A start that failed reports its errno.
  if (code > 0 && code < 4096) {
    const char* text = std::strerror(code);
    // For an unassigned number strerror may answer "Unknown error N"; the prefix test drops that
    // for the plain text below.
    if (text != nullptr && std::strncmp(text, "Unknown error", 13) != 0) return text;
  }
  return "Unknown error";
}

std::string InstallErrorText(int code, bool meaningful) {
  return "Installation failed.\r\n" + InstallErrorDetail(code, meaningful);
}

}  // namespace launcher
