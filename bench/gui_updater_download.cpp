// The updater's package download (verified TLS to a local server of a test
// CA, progress reports, the detached signature fetched and checked) in
// bytes per second, against the curl program downloading the same file from
// the same server with -o, in the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include "gui/UpdateDownload.h"
#include "support/HttpsTestServer.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/TestCa.h"
#include "support/TestSigningKey.h"

namespace {

// Times two ways of fetching one 32 MiB package from a single HTTPS server. Both benchmarks take
// the server from Shared(), which builds it once and is called ahead of the timing loop, so
// issuing certificates and signing stay out of the figures. Each writes its own file in the
// server's temporary directory and gives up at the first failed transfer.
constexpr std::size_t kPackageSize = 32 * 1024 * 1024;

// Declaration order matters: the leaf is issued by ca, https needs the leaf's paths, and the
// constructor body then signs with key.
struct Server {
    testsupport::TestCa ca;
    testsupport::TestCa::Leaf leaf = ca.Issue("server");
    testsupport::HttpsTestServer https{leaf.certPath, leaf.keyPath};
    testsupport::TestSigningKey key;
    testsupport::TempDir dir;

    Server() {
        std::string package(kPackageSize, '\0');
        // The odd factor gives 256 different bytes in a row, and i >> 12 shifts the pattern by one
        // every 4096 bytes: byte 0 is 0, byte 4096 is 1.
        for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 131 + (i >> 12));
        https.SetBody("/downloads/package", package);
        https.SetBody("/downloads/package.sig", key.Sign(package));
    }
    std::string Url() const { return "https://localhost:" + std::to_string(https.port()) + "/downloads/package"; }
};

Server& Shared() {
    static Server* server = new Server;
    return *server;
}

void BM_UpdaterSignedDownload(benchmark::State& state) {
    Server& server = Shared();
    const std::atomic<bool> cancel{false};
    int reports = 0;
    for (auto _ : state) {
        const int result = sswtl::DownloadSignedFile(
            server.Url(), "?1", server.dir.File("package"), {server.ca.caPath(), "", {}}, server.key.PublicPem(),
            [&reports](int) { ++reports; }, &cancel);
        if (result != sswtl::kDownloadOk) {
            state.SkipWithError("download failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackageSize));
    // The total is divided by the iterations: 96 reports over 4 downloads show as 24.
    state.counters["progress_reports"] = benchmark::Counter(reports, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_UpdaterSignedDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlProgramDownload(benchmark::State& state) {
    Server& server = Shared();
    for (auto _ : state) {
        if (testsupport::RunProgram({"curl", "-sS", "--cacert", server.ca.caPath(), "-o",
                                     server.dir.File("curl-package"), server.Url() + "?1"}) != 0) {
            state.SkipWithError("curl failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackageSize));
}
// The transfer runs in a child process, so only wall time covers it.
BENCHMARK(BM_CurlProgramDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
