/*
 * Tests the helpers that tell the program about its surroundings: text conversion, folders, the
 * plugin port, which windows can be shared, opening a URL and choosing a proxy. The system is
 * replaced by fakes that return prepared answers or record calls, and the log is captured where
 * its lines are part of the result. The window source, spawner, proxy source and port are shared
 * by the whole process, so a test that changes one must not leave its fake behind for the next.
 */
#include "app/EnvironmentFunctions.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "SystemFactsTestSupport.h"
#include "app/EnvironmentProxySource.h"
#include "app/IProxySource.h"

namespace {

using systemfacts_test::LogCapture;
using systemfacts_test::RecordingSpawner;

TEST(EnvironmentFunctionsTest, Utf8ToWide) {
  int length = 99;
  EXPECT_EQ(Utf8ToWide("", length), nullptr);
  // An empty text gives no array and leaves the length as it was; the 99 is there to show that it
  // isn't written.
  EXPECT_EQ(length, 99);
  // The caller owns the returned array, so it goes straight into a unique_ptr. The seven bytes (1
  // + 2 + 4) become four units (1 + 1 + 2); the terminating zero isn't counted, yet it must be
  // there for the conversions below.
  std::unique_ptr<char16_t[]> wide(Utf8ToWide("a\xC3\xA9\xF0\x9F\x98\x80", length));
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(length, 4);  // a, é and a surrogate pair
  EXPECT_EQ(std::u16string(wide.get()), u"a\u00e9\U0001F600");
  EXPECT_EQ(WideToUtf8(wide.get()), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(WideToUtf8(nullptr), "");
}

TEST(EnvironmentFunctionsTest, FoldersPortAndBuildKind) {
  // The folder is everything up to and including the last slash, so a bare program name has none.
  EXPECT_EQ(ModuleDirectoryOf("Norv_Zederid"), "");
  EXPECT_EQ(ModuleDirectoryOf("/opt/Norv Zederid Beta/Norv_Zederid"), "/opt/Norv Zederid Beta/");
  EXPECT_EQ(GetModuleDirectory().back(), '/');
  EXPECT_TRUE(IsBetaFolder("/opt/Norv Zederid Beta/"));
  EXPECT_FALSE(IsBetaFolder("/opt/norv zederid beta/"));
  EXPECT_FALSE(IsBetaBuild());

  // The port can be read as text, as a return value and through the reference; all three must
  // agree. The test leaves 4949 set for whatever runs next.
  SetPluginPort(4950);
  EXPECT_EQ(GetPluginPortString(), "4950");
  int port = 0;
  EXPECT_EQ(GetPluginPort(port), 4950);
  EXPECT_EQ(port, 4950);
  SetPluginPort(4949);

  EXPECT_EQ(GetNoCacheBindFlags(), 0x2030u);
  EXPECT_TRUE(IsVistaOrLater());
}

// An unknown handle makes Info return false, like a window that has closed meanwhile. Title and
// ClassName use at(), which throws for such a handle, so the code under test has to ask Info first
// and stop when it fails.
class FakeWindows : public plat::IWindowInfoSource {
 public:
  struct Window {
    plat::WindowInfo info;
    std::optional<std::string> title;
    std::optional<std::string> className;
  };
  bool Info(plat::WindowHandle w, plat::WindowInfo& out) override {
    auto it = windows.find(w);
    if (it == windows.end()) return false;
    out = it->second.info;
    return true;
  }
  std::optional<std::string> Title(plat::WindowHandle w) override { return windows.at(w).title; }
  std::optional<std::string> ClassName(plat::WindowHandle w) override { return windows.at(w).className; }
  std::map<plat::WindowHandle, Window> windows;
};

TEST(EnvironmentFunctionsTest, ShareableWindowRules) {
  auto fake = std::make_shared<FakeWindows>();
  plat::WindowInfo normal;
  normal.visible = true;
  // Copies the normal window and applies one change, so that a failing row points to the rule for
  // that property.
  auto with = [&](auto change) {
    plat::WindowInfo i = normal;
    change(i);
    return i;
  };
  // An empty rectangle rules a window out unless it is minimised, and a missing title rules it out
  // while a missing class doesn't. The class rows fix the direction of the comparison: "MS-S", a
  // beginning of the excluded "MS-SDIb", is refused too, but the longer "MS-SDIbX" is accepted.
  const struct {
    const char* what;
    plat::WindowInfo info;
    std::optional<std::string> title, className;
    bool shareable;
  } cases[] = {
      {"normal", normal, "Editor", "Editor", true},
      {"invisible", with([](auto& i) { i.visible = false; }), "Editor", "x", false},
      {"child", with([](auto& i) { i.hasParent = true; }), "Editor", "x", false},
      {"empty", with([](auto& i) { i.emptyRect = true; }), "Editor", "x", false},
      {"empty minimised", with([](auto& i) { i.emptyRect = i.minimised = true; }), "Editor", "x", true},
      {"no title", normal, std::nullopt, "x", false},
      {"empty title", normal, std::string(), "x", false},
      {"desktop", normal, "Program Manager - desktop", "x", false},
      {"tool window", with([](auto& i) { i.toolWindow = true; }), "Palette", "x", false},
      {"no class", normal, "Editor", std::nullopt, true},
      {"excluded class", normal, "Editor", "MS-SDIb", false},
      {"class prefix", normal, "Editor", "MS-S", false},
      {"longer class", normal, "Editor", "MS-SDIbX", true},
  };
  plat::WindowHandle handle = 1;
  // Handles are given out from 1 in table order, so the checking loop must start at 1 again and
  // keep that order. 0 stays unused and serves as the null handle.
  for (const auto& c : cases) fake->windows[handle++] = {c.info, c.title, c.className};

  // Handle 1 is the shareable "normal" row, so the refusal here can only come from the missing
  // source.
  EXPECT_FALSE(IsShareableTopLevelWindow(1));  // no source yet
  SetWindowInfoSource(fake);
  handle = 1;
  for (const auto& c : cases) EXPECT_EQ(IsShareableTopLevelWindow(handle++), c.shareable) << c.what;
  EXPECT_FALSE(IsShareableTopLevelWindow(0));
  EXPECT_FALSE(IsShareableTopLevelWindow(999));  // gone
  SetWindowInfoSource(nullptr);
}

TEST(EnvironmentFunctionsTest, OpenUrlPassesOnlyWebUrlsAsOneArgument) {
  RecordingSpawner spawner;
  LogCapture log;
  const std::string withBlank = "https://meet.example/x?a=\"1 2\"";
  const std::string encoded = "https://meet.example/x?a=%22--new-window%22";
  EXPECT_TRUE(open_url_in_ie(0, encoded));
  ASSERT_EQ(spawner.calls.size(), 1u);
  EXPECT_EQ(spawner.calls[0], (std::vector<std::string>{"xdg-open", encoded}));
  // Reading the lines also takes them out, which is why each round of the loop can expect exactly
  // one.
  log.Lines();

  for (const std::string& refused : {std::string("file:///usr/bin/xterm"), std::string("relative/page.html"), withBlank}) {
    EXPECT_FALSE(open_url_in_ie(0, refused)) << refused;
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u) << refused;
    EXPECT_EQ(lines[0].rfind("WARN open_url_in_ie refused", 0), 0u) << lines[0];
  }
  // The count is still that of the accepted URL: a refused one must not reach the spawner.
  EXPECT_EQ(spawner.calls.size(), 1u);
}

TEST(EnvironmentFunctionsTest, OpenUrlReportsAFailedStart) {
  auto previous = plat::shell::SetSpawner([](const std::vector<std::string>&) {
    // ENOENT is 2 on Linux, the number expected at the end of the log line.
    errno = ENOENT;
    return pid_t(-1);
  });
  LogCapture log;
  EXPECT_FALSE(open_url_in_ie(0, "https://meet.example/"));
  const auto lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "WARN IDC_BUTTON_INSTALL_MANUALLY ShellExecute result is 2 ");
  plat::shell::SetSpawner(previous);
}

class FakeProxySource : public IProxySource {
 public:
  bool ReadConfig(const std::string&, Config& out, int& error) override {
    out = config;
    error = configError;
    return configOk;
  }
  bool Automatic(const std::string&, std::string& list, int& error) override {
    ++automaticCalls;
    list = automaticList;
    // The error is filled in on success as well, so the code under test must go by the return
    // value and not by this number.
    error = 12180;
    return automaticOk;
  }
  Config config;
  bool configOk = true;
  int configError = 0;
  std::string automaticList;
  bool automaticOk = true;
  int automaticCalls = 0;
};

struct ProxyCase {
  const char* list;
  bool https;
  const char* proxy;
};

TEST(GetProxyServer2Test, SelectsFromTheCandidateList) {
  // The first entry for the wanted scheme or without any scheme wins, and empty entries are passed
  // over. In ";;ftp=h4:21;;h5:3128" the ftp entry doesn't fit, so the plain h5:3128 is taken; with
  // "ftp=h4:21" alone nothing is left and the result is empty.
  const ProxyCase cases[] = {
      {"http=h1:80;https=h2:443", true, "h2:443"}, {"http=h1:80;https=h2:443", false, "h1:80"},
      {"https=h2:443;http=h1:80", false, "h1:80"}, {"https=h2:443;http=h1:80", true, "h2:443"},
      {"h3:8080", true, "h3:8080"},                {"h3:8080", false, "h3:8080"},
      {"ftp=h4:21", true, ""},                     {"ftp=h4:21", false, ""},
      {";;ftp=h4:21;;h5:3128", false, "h5:3128"},  {"", false, ""},
  };
  for (const auto& c : cases) {
    FakeProxySource source;
    source.config.staticList = c.list;
    EXPECT_EQ(GetProxyServer2("https://meet.example/", c.https, source), c.proxy) << c.list << " " << c.https;
    EXPECT_EQ(source.automaticCalls, 0);
  }
}

TEST(GetProxyServer2Test, AutomaticDiscoveryOverridesTheStaticList) {
  LogCapture log;
  FakeProxySource source;
  // The second value turns automatic discovery on. It is off by default, which is why the table
  // test above expects no automatic calls.
  source.config = {"static:80", true};
  source.automaticList = "ftp=f:21;http=auto:8080";
  EXPECT_EQ(GetProxyServer2("http://meet.example/", false, source), "auto:8080");
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                            "DEBUG GetProxyServer2 url http://meet.example/  https 0",
                            "DEBUG GetProxyServer2 WinHttpGetIEProxyConfigForCurrentUser temp_result static:80 ",
                            "DEBUG GetProxyServer2 WinHttpGetProxyForUrl temp_result ftp=f:21;http=auto:8080 "}));

  // A failed discovery keeps the static list.
  source.automaticOk = false;
  // The fake still fills in its automatic list, so getting static:80 shows that the output of a
  // failed discovery is ignored.
  EXPECT_EQ(GetProxyServer2("http://meet.example/", false, source), "static:80");
  EXPECT_EQ(log.Lines().back(), "ERROR WinHttpGetProxyForUrl error code 12180");
}

TEST(GetProxyServer2Test, AConfigurationErrorMeansADirectConnection) {
  LogCapture log;
  FakeProxySource source;
  source.configOk = false;
  source.configError = 5;
  // The caller gets the same empty text as for no proxy at all; only the log tells that reading
  // the configuration failed.
  EXPECT_EQ(GetProxyServer2("http://meet.example/", true, source), "");
  EXPECT_EQ(log.Lines().back(), "ERROR WinHttpGetIEProxyConfigForCurrentUser error code 5");
}

TEST(GetProxyServer2Test, TheEnvironmentFeedsTheSameRules) {
  platformtest::ScopedEnv env;
  // Clears the variables first, in both spellings where they are listed, so that the proxy
  // settings of the machine running the test can't decide the result.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) env.Set(name, std::nullopt);
  env.Set("http_proxy", std::string("http://h1:80"));
  env.Set("https_proxy", std::string("http://h2:443"));
  SetProxySource(nullptr);  // the default source: the environment
  EXPECT_EQ(GetProxyServer2("https://meet.example/", true), "h2:443");
  EXPECT_EQ(GetProxyServer2("http://meet.example/", false), "h1:80");
  // The change takes effect without setting the source again, so the environment has to be read at
  // each call and not kept from the first.
  env.Set("no_proxy", std::string("meet.example"));
  EXPECT_EQ(GetProxyServer2("https://meet.example/", true), "");
}

}  // namespace
