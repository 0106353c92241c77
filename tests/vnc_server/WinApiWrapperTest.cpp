// Optional system functions bound at run time, and the composition query
// with and without a compositing manager (xcompmgr).
#include "vnc_server/WinApiWrapper.h"

#include <gtest/gtest.h>

#include "platform/Composition.h"
#include "support/LogCapture.h"
#include "support/XvfbServer.h"

namespace {

using testsupport::XvfbServer;

// Both missing-library tests rely on no library of this name being installed; if the loader found
// one, their expectations would no longer hold.
constexpr char kMissing[] = "libnorv-no-such-library.so";

TEST(WinApiWrapperTest, AMissingLibraryIsLoggedAndGivesNoFunctions) {
  testsupport::LogCapture log;
  {
    // The inner scope destroys the wrapper before the log is compared, so the destructor's line is
    // already there as the last of the four.
    win_api_helpers::WinApiWrapper wrapper(kMissing);
    EXPECT_FALSE(wrapper.IsLoaded());
    EXPECT_EQ(wrapper.GetCall("DwmIsCompositionEnabled"), nullptr);
  }
  const std::string prefix = "win_api_helpers::WinApiWrapper::";
  // The whole log is compared, in order, so any extra line fails the test. A wrapper that loaded
  // nothing still logs the unloaded line.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "INFO " + prefix + "WinApiWrapper: Loading " + kMissing + " dll",
                             "INFO " + prefix + "WinApiWrapper: " + kMissing + " dll  not loaded",
                             "WARN " + prefix + "GetCall: " + kMissing + " dll not loaded",
                             "INFO " + prefix + "~WinApiWrapper: " + kMissing + " unloaded",
                         }));
}

TEST(WinApiWrapperTest, FunctionsAreFoundOrLoggedAsMissing) {
  testsupport::LogCapture log;
  win_api_helpers::WinApiWrapper wrapper(plat::composition::kLibrary);
  ASSERT_TRUE(wrapper.IsLoaded());
  EXPECT_NE(wrapper.GetCall(plat::composition::kOwnerFunction), nullptr);
  EXPECT_EQ(wrapper.GetCall("NoSuchFunction"), nullptr);
  EXPECT_EQ(log.LevelOf(std::string(plat::composition::kOwnerFunction) + " found in "), norv::log::DEBUG);
  // The library is spelled out here, so this text has to follow kLibrary if that changes.
  EXPECT_EQ(log.LevelOf("NoSuchFunction not found in libX11.so.6"), norv::log::WARN) << log.Dump();
}

TEST(CompositionTest, WithoutTheLibraryCompositionReadsAsOff) {
  XvfbServer server(XvfbServer::Options{640, 480, 24, false, false, true});
  ASSERT_TRUE(server.ok()) << server.error();
  CompositionQuery missing(kMissing, server.display());
  EXPECT_FALSE(missing.IsCompositionEnabled());
  // The control for the check above: on the same server the real library reports composition on,
  // so the earlier false came from the missing library and not from the display.
  CompositionQuery present(plat::composition::kLibrary, server.display());
  EXPECT_TRUE(present.IsCompositionEnabled());
}

TEST(CompositionTest, CompositionFollowsTheCompositingManager) {
  XvfbServer plain(XvfbServer::Options{640, 480, 24});
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_FALSE(CompositionQuery(plat::composition::kLibrary, plain.display()).IsCompositionEnabled());
  // A null first argument must give false as well.
  EXPECT_FALSE(plat::composition::IsManaged(nullptr, plain.display()));
}

}  // namespace
