#pragma once
// The client copied into a folder of its own, beside an X server and a sound
// server of its own: the set-up of tests that place calls through it.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "ProcessHarness.h"
#include "platform/Fs.h"
#include "support/PulseAudioServer.h"
#include "support/TempDir.h"
#include "support/XvfbServer.h"

namespace apptest {

class CallingClient {
 protected:
  // From SetUp; a failed step ends the test there.
  void PrepareClient() {
    // The web UI writes to a socket the client may close on END.
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(xvfb_.ok()) << xvfb_.error();
    ASSERT_TRUE(pulse_.ok()) << pulse_.log();
    ASSERT_TRUE(plat::fs::IsRegularFile(ClientBinary())) << ClientBinary();
    client_ = CopyProgram(ClientBinary(), dir_.path(), "Norv_Zederid");
  }

  testsupport::XvfbServer xvfb_;
  testsupport::PulseAudioServer pulse_;
  testsupport::TempDir dir_;
  ClientFolders folders_{dir_.path()};
  std::string client_;
};

}  // namespace apptest
