#pragma once
// Reads the service's JSON answer to the launch-URL query: its "code", its
// "launch_url" and the "win" entry of its "installer_paths" (member names
// compared without regard to case, the platform key exactly). Plain
// function; any thread.

#include <string>

namespace launcher {

// 2 empty reply, 3 not JSON with members, 4 no numeric code, 5 code not
// 200, 6 installer_paths not an object, 0 success. launchUrl is set from
// 4 on when the reply holds one; installerUrl only on success.
int ReadLaunchUrlReply(const std::string& reply, std::string& launchUrl, std::string& installerUrl);

}  // namespace launcher
