// The real web page host, norv-webhost, under a private Xvfb: a local page
// calls the client through its external object, answers a call of one of
// its functions, and fills the host window, also after a resize.

#include <gtest/gtest.h>

#include <filesystem>

#include "controller/FlashControl.h"
#include "controller/InvokeXml.h"
#include "controller/MovieHostPeer.h"
#include "controller/PeerFixture.h"
#include "net/TlsContext.h"
#include "platform/Text.h"
#include "platform/Window.h"
#include "support/HubStandIn.h"
#include "support/LogCapture.h"
#include "support/NginxFixture.h"
#include "support/RootScreenshot.h"
#include "support/RunProgram.h"
#include "support/TestCa.h"
#include "support/XvfbServer.h"
#include "utilities/IniFile.h"

namespace {

using webuitest::RunUntil;

constexpr char kPage[] = R"(<html><body style="margin:0;background:#00ff00">
<script>
function containerVersion(v) { return "page got " + v; }
function containerResponse(v) { return "ok"; }
window.addEventListener("load", function () {
  window.external.FlashCall("containerProbe", "<Arguments><norvFlashVer>\u00e9</norvFlashVer></Arguments>");
  window.external.FlashCall("quitApplication");
});
</script></body></html>)";

// The waiting page's background.
constexpr std::uint32_t kWaitingBackground = 0x1F3A5F;

struct NoEvents : plat::webui::MovieEvents {
  void OnFlashCall(const std::u16string&) override {}
};

// The real helper, allowed to open the test's own pages.
class WebHostTest : public webuitest::HostDisplayTest {
 protected:
  WebHostTest() : HostDisplayTest(640, 480) {
    options.argv = {NORV_WEBHOST, "--allow-prefix=file://" + dir.path() + "/"};
    options.startTimeout = testsupport::kHangLimit;
    options.callTimeout = testsupport::kHangLimit;
  }

  norv::webui::PeerOptions options;
};

bool AreaIs(testsupport::XvfbServer& xvfb, const std::string& ppm, std::vector<plat::Point> points, long long rgb) {
  testsupport::RootScreenshot shot;
  if (!testsupport::GrabRoot(xvfb, ppm, shot)) return false;
  for (const auto& p : points)
    if (shot.At(p.x, p.y) != rgb) return false;
  return true;
}

TEST_F(WebHostTest, PageCallsBothWaysAndFillsTheHostWindow) {
  const std::string page = dir.Write("embed.html", kPage);
  {
    norv::webui::PeerBrowserFactory factory(options);
    auto browser = factory.Create(hostWindow);
    ASSERT_TRUE(browser) << log.handler().Dump();
    std::vector<std::string> pages;
    std::vector<std::string> calls;
    browser->OnDocumentComplete([&](std::string url) { pages.push_back(url); });
    browser->SetExternal([&](std::u16string name, std::u16string args, int argc, bool lastIsString) {
      calls.push_back(plat::text::Utf16ToUtf8(name) + "|" + plat::text::Utf16ToUtf8(args) + "|" +
                      std::to_string(argc) + (lastIsString ? "|s" : "|n"));
      return 0L;
    });
    EXPECT_FALSE(browser->Navigate("https://elsewhere.example/embed"));
    ASSERT_TRUE(browser->Navigate("file://" + page));
    ASSERT_TRUE(RunUntil([&] { return !pages.empty() && calls.size() >= 2; }));
    EXPECT_EQ(pages[0], "file://" + page);
    EXPECT_EQ(calls[0], "containerProbe|<Arguments><norvFlashVer>\xC3\xA9</norvFlashVer></Arguments>|2|s");
    EXPECT_EQ(calls[1], "quitApplication||1|s");

    NoEvents events;
    auto movie = browser->FindMovieInPage(&events);
    ASSERT_TRUE(movie);
    std::u16string response;
    ASSERT_TRUE(movie->CallFunction(
        plat::text::Utf8ToUtf16(norv::webui::BuildInvoke("containerVersion", "1.2 <\xC3\xA9>", "string")), &response));
    EXPECT_EQ(plat::text::Utf16ToUtf8(response), "<string>page got 1.2 &lt;\xC3\xA9&gt;</string>");
    EXPECT_FALSE(movie->CallFunction(u"<invoke name=\"noSuchFunction\"/>", nullptr));

    // The page covers the whole client area, and follows it when it grows.
    const std::string ppm = dir.File("shot.ppm");
    EXPECT_TRUE(RunUntil([&] { return AreaIs(xvfb, ppm, {{2, 2}, {320, 240}, {637, 477}}, 0x00FF00); }));
    plat::ui::Place(hostWindow, plat::Rect{0, 0, 900, 700}, plat::ui::ZOrder::Keep);
    browser->Fit(900, 700);
    EXPECT_TRUE(RunUntil([&] { return AreaIs(xvfb, ppm, {{2, 2}, {700, 600}, {897, 697}}, 0x00FF00); }));
  }
}

// A page that does not load, like one that may not be opened, gives way to
// the helper's own waiting page, reported as that page and never as the
// page asked for, which the client would take for a page without the movie.
TEST_F(WebHostTest, APageThatDoesNotLoadGivesWayToTheWaitingPage) {
  {
    norv::webui::PeerBrowserFactory factory(options);
    EXPECT_EQ(factory.WhyMissing(), "");
    auto browser = factory.Create(hostWindow);
    ASSERT_TRUE(browser) << log.handler().Dump();
    std::vector<std::string> pages;
    browser->OnDocumentComplete([&](std::string url) { pages.push_back(url); });
    ASSERT_TRUE(browser->Navigate("file://" + dir.path() + "/absent/embed.html?launchAction=desktopapp"));
    ASSERT_TRUE(RunUntil([&] { return !pages.empty(); }));
    EXPECT_EQ(pages, std::vector<std::string>{plat::webui::kWaitingPageUrl});
    NoEvents events;
    EXPECT_FALSE(browser->FindMovieInPage(&events));
    const std::string ppm = dir.File("shot.ppm");
    EXPECT_TRUE(RunUntil([&] {
      testsupport::RootScreenshot shot;
      return testsupport::GrabRoot(xvfb, ppm, shot) && testsupport::NearRgb(shot.At(2, 2), kWaitingBackground) &&
             testsupport::NearRgb(shot.At(637, 477), kWaitingBackground);
    }));

    EXPECT_FALSE(browser->Navigate("https://elsewhere.example/embed"));
    ASSERT_TRUE(RunUntil([&] { return pages.size() >= 2; }));
    EXPECT_EQ(pages[1], plat::webui::kWaitingPageUrl);
  }
}

// A load given up for another while its server has not answered ends
// without a page: only the page asked for next is reported.
TEST_F(WebHostTest, ALoadGivenUpForAnotherIsNotReportedAsAPage) {
  testsupport::HubStandIn held;  // takes the request and never answers
  const std::string server = "http://127.0.0.1:" + std::to_string(held.Port()) + "/";
  options.argv.push_back("--allow-prefix=" + server);
  norv::webui::PeerBrowserFactory factory(options);
  auto browser = factory.Create(hostWindow);
  ASSERT_TRUE(browser) << log.handler().Dump();
  std::vector<std::string> pages;
  browser->OnDocumentComplete([&](std::string url) { pages.push_back(url); });
  ASSERT_TRUE(browser->Navigate(server + "held"));
  std::unique_ptr<testsupport::HubPeer> request = held.Accept();
  ASSERT_TRUE(request);
  ASSERT_NE(request->ReadHead().find("GET /held "), std::string::npos);

  ASSERT_TRUE(browser->Navigate("file://" + dir.path() + "/absent/embed.html"));
  ASSERT_TRUE(RunUntil([&] { return !pages.empty(); }));
  EXPECT_EQ(pages[0], plat::webui::kWaitingPageUrl);
}

// The client's own authority (its CA file) vouches for service-domain pages
// only, and only for a chain it signed naming the page's host.
struct CaCase {
  const char* name;
  bool caFile;           // the helper is given the client's CA file
  bool serviceDomain;    // the page's host is a service domain (else a mere allowed prefix)
  const char* leafName;  // the name the server's certificate carries
  bool otherCa;          // the server's certificate comes from another authority
  bool shown;
};

// ctest lists the case by its name, not a byte dump.
void PrintTo(const CaCase& row, std::ostream* out) { *out << row.name; }

class WebHostCaTest : public webuitest::HostDisplayTest, public ::testing::WithParamInterface<CaCase> {
 protected:
  WebHostCaTest() : HostDisplayTest(640, 480) {}
};

TEST_P(WebHostCaTest, ServiceDomainPagesMayComeFromTheClientsAuthority) {
  const CaCase& c = GetParam();
  testsupport::TestCa ca;
  testsupport::TestCa other;
  testsupport::TestCa::LeafOptions leafOptions;
  leafOptions.commonName = c.leafName;
  leafOptions.dnsNames = {c.leafName};
  leafOptions.ipAddresses = {};
  const auto leaf = (c.otherCa ? other : ca).Issue("server", leafOptions);
  dir.Write("norv/embed", R"(<html><body style="margin:0;background:#00ff00"></body></html>)");
  testsupport::NginxFixture nginx(testsupport::NginxFixture::Files{dir.path(), leaf.certPath, leaf.keyPath});
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  const std::string base = "https://localhost:" + std::to_string(nginx.port());

  norv::webui::PeerOptions options;
  options.argv = {NORV_WEBHOST, c.serviceDomain ? "--allow-domain=localhost" : "--allow-prefix=" + base + "/"};
  if (c.caFile) options.argv.push_back("--ca-file=" + ca.caPath());
  options.startTimeout = testsupport::kHangLimit;
  options.callTimeout = testsupport::kHangLimit;
  norv::webui::PeerBrowserFactory factory(options);
  auto browser = factory.Create(hostWindow);
  ASSERT_TRUE(browser) << log.handler().Dump();
  std::vector<std::string> pages;
  browser->OnDocumentComplete([&](std::string url) { pages.push_back(url); });
  ASSERT_TRUE(browser->Navigate(base + "/norv/embed"));
  ASSERT_TRUE(RunUntil([&] { return !pages.empty(); }));
  EXPECT_EQ(pages[0], c.shown ? base + "/norv/embed" : std::string(plat::webui::kWaitingPageUrl));
  const std::string ppm = dir.File("shot.ppm");
  const std::uint32_t colour = c.shown ? 0x00FF00 : kWaitingBackground;
  EXPECT_TRUE(RunUntil([&] {
    testsupport::RootScreenshot shot;
    return testsupport::GrabRoot(xvfb, ppm, shot) && testsupport::NearRgb(shot.At(2, 2), colour) &&
           testsupport::NearRgb(shot.At(637, 477), colour);
  }));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WebHostCaTest,
    ::testing::Values(CaCase{"Trusted", true, true, "localhost", false, true},
                      CaCase{"WithoutTheCaFile", false, true, "localhost", false, false},
                      CaCase{"AnotherHostsCertificate", true, true, "other.invalid", false, false},
                      CaCase{"AnotherAuthority", true, true, "localhost", true, false},
                      CaCase{"NotAServiceDomain", true, false, "localhost", false, false}),
    [](const ::testing::TestParamInfo<CaCase>& info) { return std::string(info.param.name); });

class WebHostClientAuthoritiesTest : public webuitest::HostDisplayTest {
 protected:
  WebHostClientAuthoritiesTest() : HostDisplayTest(640, 480) {}
  ~WebHostClientAuthoritiesTest() override {
    iniFile::Instance().SetPath(iniPath_);
    iniFile::Instance().Load();
  }
  std::string iniPath_ = iniFile::Instance().GetPath();
};

// The client hands the helper every authority its settings added, those of
// a hashed CApath folder among them: a service-domain page that only such
// an authority vouches for is shown.
TEST_F(WebHostClientAuthoritiesTest, AServiceDomainPageFromAnAuthorityOfTheClientsFolderIsShown) {
  testsupport::TestCa ca;
  const auto leaf = ca.Issue("server");
  const std::string folder = dir.path() + "/authorities";
  std::filesystem::create_directory(folder);
  std::filesystem::copy_file(ca.caPath(), folder + "/ca.pem");
  ASSERT_EQ(0, testsupport::RunProgram({"openssl", "rehash", folder}));
  ASSERT_TRUE(net::TlsContext::Instance().LoadTrustedCa(nullptr, folder.c_str()));
  iniFile::Instance().SetPath(dir.Write("settings.ini", "[Security]\nweb_ui_domains=localhost\n"));
  iniFile::Instance().Load();
  dir.Write("norv/embed", R"(<html><body style="margin:0;background:#00ff00"></body></html>)");
  testsupport::NginxFixture nginx(testsupport::NginxFixture::Files{dir.path(), leaf.certPath, leaf.keyPath});
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  const std::string page = "https://localhost:" + std::to_string(nginx.port()) + "/norv/embed";

  sswtl::FlashControl::Deps deps = sswtl::FlashControl::DefaultDeps(nullptr, NORV_WEBHOST);
  ASSERT_TRUE(deps.browsers);
  auto browser = deps.browsers->Create(hostWindow);
  ASSERT_TRUE(browser) << log.handler().Dump();
  std::vector<std::string> pages;
  browser->OnDocumentComplete([&](std::string url) { pages.push_back(url); });
  ASSERT_TRUE(browser->Navigate(page));
  ASSERT_TRUE(RunUntil([&] { return !pages.empty(); }));
  EXPECT_EQ(pages[0], page);
  const std::string ppm = dir.File("shot.ppm");
  EXPECT_TRUE(RunUntil([&] {
    testsupport::RootScreenshot shot;
    return testsupport::GrabRoot(xvfb, ppm, shot) && testsupport::NearRgb(shot.At(2, 2), 0x00FF00) &&
           testsupport::NearRgb(shot.At(637, 477), 0x00FF00);
  }));
}

// Without a display the helper says why at once; nothing waits for it.
TEST(WebHostWithoutDisplayTest, NoDisplayMeansNoBrowserAndALoggedReason) {
  testsupport::LogCapture log;
  testsupport::TempDir dir;
  plat::ui::SetDisplayName(":4242");
  norv::webui::PeerOptions options;
  options.argv = {NORV_WEBHOST};
  options.startTimeout = testsupport::kHangLimit;
  norv::webui::PeerBrowserFactory factory(options);
  EXPECT_EQ(factory.Create(0), nullptr);
  plat::ui::SetDisplayName("");
  EXPECT_TRUE(log.handler().Contains("the helper can't show pages: no X display for the web page"))
      << log.handler().Dump();
}

}  // namespace
