// The video password through the hosted web UI: the scripted helper, as the
// web UI, stores a password with setVideoCfg and asks for it with
// getVideoCfg; the answer arrives in its userVideoCfgResponse. Nothing the
// client logs, at any level, holds the password or the requests' documents.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/CommandLineOptions.h"
#include "controller/FlashControl.h"
#include "controller/InvokeXml.h"
#include "controller/PeerFixture.h"
#include "controller/VideoConfigStore.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

// Distinctive, with characters the documents must escape.
constexpr char kPasswordCore[] = "Wq7-hunter";
const std::string kPassword = std::string(kPasswordCore) + "&<2>";

// A FlashMessage call of the web UI carrying an Arguments document.
std::string WebUiCall(const std::string& request, const std::string& argumentsXml) {
  return "send\tI\t<invoke name=\"FlashMessage\" returntype=\"xml\"><arguments><string>" + request +
         "</string><string>" + norv::webui::XmlEscape(argumentsXml) + "</string></arguments></invoke>";
}

std::string CfgArguments(const std::string& user, const std::string& password) {
  return "<Arguments><username>" + norv::webui::XmlEscape(user) + "</username><password>" +
         norv::webui::XmlEscape(password) + "</password></Arguments>";
}

struct RoundTrip {
  const char* name;
  const char* storedFor;  // nullptr: nothing stored before
  const char* askedFor;
  bool answered;          // with the password, else empty
};
void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.name; }

class VideoConfigEndToEndTest : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(VideoConfigEndToEndTest, GetVideoCfgAnswersTheStoredPasswordOnlyToItsUser) {
  const RoundTrip& c = GetParam();
  testsupport::LogCapture log;
  testsupport::TempDir config;
  std::vector<std::string> script = {"hello"};
  if (c.storedFor) script.push_back(WebUiCall("setVideoCfg", CfgArguments(c.storedFor, kPassword)));
  script.push_back(WebUiCall("getVideoCfg", "<Arguments><username>" + std::string(c.askedFor) + "</username></Arguments>"));
  script.push_back("wait\tC\tuserVideoCfgResponse");
  webuitest::FakePeer peer(script);

  CommandLineOptions options;
  options.Parse({"-no_ie"});
  sswtl::FlashControl::Deps deps;
  deps.movies = std::make_shared<norv::webui::PeerMovieFactory>(peer.Options());
  deps.videoConfigFolder = config.path() + "/Norv Zederid";
  {
    sswtl::FlashControl control(deps, &options, 0);
    control.LoadFlash(sswtl::LaunchContext{});
    // Until the page's call is answered too: the loop runs while the
    // client's own call waits, and a test ended before its answer would
    // close the helper under it.
    ASSERT_TRUE(webuitest::RunUntil([&] {
      bool called = false;
      for (const auto& line : peer.Received()) {
        if (line.find("userVideoCfgResponse") != std::string::npos) called = true;
        if (called && line.rfind("V ", 0) == 0) return true;
      }
      return false;
    })) << log.Dump();
  }
  const std::string answer =
      norv::webui::BuildInvoke(VideoConfigStore::kResponseFunction, c.answered ? kPassword : "", "string");
  auto lines = peer.Received();
  // The page's call itself is answered last, with no value.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back().rfind("V ", 0), 0u) << lines.back();
  lines.pop_back();
  EXPECT_NE(lines.back().find(" " + answer), std::string::npos) << lines.back();

  if (c.storedFor) {
    // Sealed in the config folder, readable by the user alone.
    const VideoConfigStore store(deps.videoConfigFolder);
    for (const std::string& path : {store.StorePath(), store.KeyPath()}) {
      struct stat st {};
      ASSERT_EQ(0, stat(path.c_str(), &st)) << path;
      EXPECT_EQ(0600u, st.st_mode & 0777u) << path;
    }
    EXPECT_EQ(testsupport::ReadFile(store.StorePath()).find(kPasswordCore), std::string::npos);
  }
  EXPECT_TRUE(log.Contains("OnJSFlashCall - funcName getVideoCfg funcArgs ***")) << log.Dump();
  for (const std::string& text : log.Texts()) {
    EXPECT_EQ(text.find(kPasswordCore), std::string::npos) << text;
    EXPECT_EQ(text.find("Arguments"), std::string::npos) << text;
    EXPECT_EQ(text.find("username"), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Users, VideoConfigEndToEndTest,
    ::testing::Values(RoundTrip{"SameUser", "alice", "alice", true}, RoundTrip{"OtherUser", "alice", "bob", false},
                      RoundTrip{"NothingStored", nullptr, "alice", false}),
    [](const ::testing::TestParamInfo<RoundTrip>& info) { return std::string(info.param.name); });

}  // namespace
