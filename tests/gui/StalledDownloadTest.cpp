// A server that stops sending in the middle of the body: the download ends
// as a time-out that names the bytes that came, and no part of it is kept
// as a file.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "gui/UpdateDownload.h"
#include "net/UrlMoniker.h"
#include "platform/Fs.h"
#include "support/StallingHttpsServer.h"
#include "support/TempDir.h"
#include "support/TestCa.h"
#include "support/TestSigningKey.h"

namespace {

class StalledDownloadTest : public ::testing::TestWithParam<bool> {
protected:
    // The stall bound: a second without a byte ends the download.
    StalledDownloadTest() { urlmon::SetOption(urlmon::RECEIVE_TIMEOUT, 1000); }
    ~StalledDownloadTest() override { urlmon::SetOption(urlmon::RECEIVE_TIMEOUT, receiveTimeout_); }

    const long receiveTimeout_ = urlmon::GetOption(urlmon::RECEIVE_TIMEOUT);
    testsupport::TempDir dir_;
    testsupport::TestCa ca_;
    testsupport::TestSigningKey key_;
};

TEST_P(StalledDownloadTest, EndsAsATimeOutAfterTheBytesThatCameAndKeepsNoFile) {
    const bool signedPackage = GetParam();
    const testsupport::TestCa::Leaf leaf = ca_.Issue("localhost");
    testsupport::StallingHttpsServer server(leaf.certPath, leaf.keyPath, 100000, std::string(1234, 'p'));
    ASSERT_TRUE(server.ok()) << server.error();
    const std::string url = "https://localhost:" + std::to_string(server.port()) + "/p.msi";
    const std::string path = dir_.File("p.msi");
    const std::atomic<bool> cancel{false};
    std::uint64_t received = 0;
    sswtl::DownloadOptions options;
    options.caFile = ca_.caPath();
    options.received = &received;

    const int result = signedPackage
                           ? sswtl::DownloadSignedFile(url, "", path, options, key_.PublicPem(), nullptr, &cancel)
                           : sswtl::DownloadToFile(url, path, options, nullptr, &cancel);
    EXPECT_EQ(result, sswtl::kDownloadStalled);
    EXPECT_EQ(received, 1234u);
    EXPECT_EQ(sswtl::DownloadFailureText(result, 0, received), "the download stalled (timed out) after 1234 bytes");
    EXPECT_FALSE(plat::fs::IsRegularFile(path));
    EXPECT_FALSE(plat::fs::IsRegularFile(path + ".sig"));
    EXPECT_EQ(server.Request().rfind("GET /p.msi HTTP/1.1\r\n", 0), 0u) << server.Request();
}

INSTANTIATE_TEST_SUITE_P(Downloads, StalledDownloadTest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Signed" : "Plain"); });

}  // namespace
