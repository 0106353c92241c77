// CallFunction round trips to the web-page helper (the scripted fake, which
// answers every call with the request itself) against a bare socket-pair
// echo of the same bytes in the same run: what the frames, the UTF-16
// conversions and the helper process add to the raw socket's cost.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "controller/InvokeXml.h"
#include "controller/MovieHostPeer.h"
#include "controller/PeerFrame.h"
#include "platform/Text.h"
#include "support/TempDir.h"

namespace {

std::string Request(std::size_t valueSize) {
  return norv::webui::BuildInvoke("containerResponse", std::string(valueSize, 'x'), "string");
}

void CallFunctionToHelper(benchmark::State& state) {
  testsupport::TempDir dir;
  const std::string script = dir.Write("script", "hello\nrule\tC\t*\techo\n");
  norv::webui::PeerOptions options;
  options.argv = {NORV_FAKE_WEBHOST, "--script=" + script};
  norv::webui::PeerMovieFactory factory(options);
  auto movie = factory.Create(0, nullptr);
  if (!movie) {
    state.SkipWithError("the helper did not start");
    return;
  }
  const std::u16string request = plat::text::Utf8ToUtf16(Request(static_cast<std::size_t>(state.range(0))));
  std::u16string response;
  for (auto _ : state) {
    if (!movie->CallFunction(request, &response)) {
      state.SkipWithError("call failed");
      break;
    }
    benchmark::DoNotOptimize(response);
  }
  state.SetItemsProcessed(state.iterations());
}

// The same bytes through a socket pair to a thread that sends them back.
void BareSocketPairEcho(benchmark::State& state) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  const std::string bytes = norv::webui::EncodeFrame(
      norv::webui::Frame{norv::webui::FrameType::kCall, 1, {Request(static_cast<std::size_t>(state.range(0)))}});
  std::thread echo([fd = pair[1], size = bytes.size()] {
    std::string buffer(size, '\0');
    for (;;) {
      std::size_t got = 0;
      while (got < size) {
        const ssize_t n = read(fd, &buffer[got], size - got);
        if (n <= 0) return;
        got += static_cast<std::size_t>(n);
      }
      if (write(fd, buffer.data(), size) != static_cast<ssize_t>(size)) return;
    }
  });
  std::string back(bytes.size(), '\0');
  for (auto _ : state) {
    if (write(pair[0], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) break;
    std::size_t got = 0;
    while (got < back.size()) {
      const ssize_t n = read(pair[0], &back[got], back.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations());
  close(pair[0]);
  echo.join();
  close(pair[1]);
}

BENCHMARK(CallFunctionToHelper)->Arg(64)->Arg(4096);
BENCHMARK(BareSocketPairEcho)->Arg(64)->Arg(4096);

}  // namespace
