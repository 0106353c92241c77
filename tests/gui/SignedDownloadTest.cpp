// Signed downloads checked as the package arrives: the package is accepted
// only when every byte verifies, whether it was hashed as it came or read
// back because the signature came late.

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>

#include "gui/UpdateDownload.h"
#include "net/UrlMoniker.h"
#include "platform/Fs.h"
#include "support/HangLimit.h"
#include "support/HttpsTestServer.h"
#include "support/TempDir.h"
#include "support/TestCa.h"
#include "support/TestSigningKey.h"

namespace {

// Runs sswtl::DownloadSignedFile against a local HTTPS server, one SignedCase at a time. The test
// body fills a package with a pattern, signs it, changes one byte if the case names one, and
// serves the result with the signature of the unchanged bytes. It then checks the result code, the
// two files on disk and the two requests in the order the server saw them. The connection limit
// that some cases lower outlives the fixture, so the fixture saves it first and puts it back at
// the end.
constexpr std::size_t kMiB = 1 << 20;
// No package has a byte at npos, so 0 stays free to mean the first byte, which one case changes.
constexpr std::size_t kUnchanged = std::string::npos;

struct SignedCase {
    const char* name;
    std::size_t size;
    // The byte changed after signing, kUnchanged for none.
    std::size_t changed;
    // One connection per server at a time: the signature waits for the
    // whole package, which outgrows what is kept meanwhile.
    bool lateSignature;
    int result;
};
void PrintTo(const SignedCase& c, std::ostream* os) { *os << c.name; }

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string ReadAll(const std::string& path) {
    std::string out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[65536];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
        std::fclose(f);
    }
    return out;
}

class SignedDownloadTest : public ::testing::TestWithParam<SignedCase> {
protected:
    // Members are built in the order they are declared, so ca_ must stay above leaf_, and leaf_
    // above server_, which takes its certificate paths from it.
    SignedDownloadTest() : leaf_(ca_.Issue("localhost")), server_(leaf_.certPath, leaf_.keyPath) {}
    ~SignedDownloadTest() override { urlmon::SetOption(urlmon::MAX_CONNS_PER_SERVER, connections_); }

    // Read while the fixture is built, before the test body can lower the limit; the destructor
    // depends on that.
    const long connections_ = urlmon::GetOption(urlmon::MAX_CONNS_PER_SERVER);

    testsupport::TempDir dir_;
    testsupport::TestCa ca_;
    testsupport::TestCa::Leaf leaf_;
    testsupport::HttpsTestServer server_;
    testsupport::TestSigningKey key_;
};

TEST_P(SignedDownloadTest, OnlyAPackageWhoseEveryByteVerifiesIsKept) {
    ASSERT_TRUE(server_.ok()) << server_.error();
    if (GetParam().lateSignature) { ASSERT_TRUE(urlmon::SetOption(urlmon::MAX_CONNS_PER_SERVER, 1)); }
    std::string package(GetParam().size, '\0');
    // The second term shifts the pattern by one every 8 KiB, so neighbouring blocks differ: byte 0
    // is 0, while byte 8192 is 57344 + 1, which is 1 in its low eight bits.
    for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 7 + (i >> 13));
    const std::string signature = key_.Sign(package);
    // This has to follow the signing. The XOR flips a single bit and keeps the size: byte 999 goes
    // from 0x51 to 0x71.
    if (GetParam().changed != kUnchanged) package[GetParam().changed] ^= 0x20;
    server_.SetBody("/p.msi", package);
    server_.SetBody("/p.msi.sig", signature);
    const std::string url = "https://localhost:" + std::to_string(server_.port()) + "/p.msi";
    const std::string path = dir_.File("p.msi");
    const std::atomic<bool> cancel{false};
    sswtl::DownloadOptions options;
    options.caFile = ca_.caPath();
    EXPECT_EQ(sswtl::DownloadSignedFile(url, "?v=1", path, options, key_.PublicPem(), nullptr, &cancel),
              GetParam().result);
    if (GetParam().result == sswtl::kDownloadOk) {
        EXPECT_EQ(ReadAll(path), package);
        EXPECT_EQ(ReadAll(path + ".sig"), signature);
    } else {
        // A refused package leaves neither file behind, even though all its bytes arrived.
        EXPECT_FALSE(plat::fs::IsRegularFile(path));
        EXPECT_FALSE(plat::fs::IsRegularFile(path + ".sig"));
    }
    // The package first, then its signature, with the query on both.
    testsupport::HttpsTestServer::Request request;
    ASSERT_TRUE(server_.WaitForRequest(request, testsupport::kHangLimit));
    EXPECT_EQ(request.target, "/p.msi?v=1");
    ASSERT_TRUE(server_.WaitForRequest(request, testsupport::kHangLimit));
    EXPECT_EQ(request.target, "/p.msi.sig?v=1");
}

// The large package has 9449529 bytes, so 9 * kMiB + 12344 is its last index. The changes at 8 *
// kMiB - 1 and 8 * kMiB sit on either side of the point where checking passes from the kept bytes
// to those read back.
INSTANTIATE_TEST_SUITE_P(
    Packages, SignedDownloadTest,
    ::testing::Values(SignedCase{"Small", 1000, kUnchanged, false, sswtl::kDownloadOk},
                      SignedCase{"SmallChanged", 1000, 999, false, sswtl::kDownloadBadSignature},
                      SignedCase{"Empty", 0, kUnchanged, false, sswtl::kDownloadOk},
                      SignedCase{"Large", 9 * kMiB + 12345, kUnchanged, false, sswtl::kDownloadOk},
                      SignedCase{"LargeChanged", 9 * kMiB + 12345, 5 * kMiB, false, sswtl::kDownloadBadSignature},
                      SignedCase{"LateSignature", 9 * kMiB + 12345, kUnchanged, true, sswtl::kDownloadOk},
                      SignedCase{"LateChangedFirstByte", 9 * kMiB + 12345, 0, true, sswtl::kDownloadBadSignature},
                      SignedCase{"LateChangedWhereKeptBytesEnd", 9 * kMiB + 12345, 8 * kMiB - 1, true,
                                 sswtl::kDownloadBadSignature},
                      SignedCase{"LateChangedWhereReadBackBegins", 9 * kMiB + 12345, 8 * kMiB, true,
                                 sswtl::kDownloadBadSignature},
                      SignedCase{"LateChangedLastByte", 9 * kMiB + 12345, 9 * kMiB + 12344, true,
                                 sswtl::kDownloadBadSignature}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
