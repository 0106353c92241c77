// Base64 encoding throughput: the BIO-chain encoder, the core's own
// CEncBase64 and OpenSSL's EVP_EncodeBlock on the same buffers; decoding
// through the BIO chain.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "utilities/Base64.h"
#include "utilities/CEncBase64.h"

namespace {

// Each benchmark builds its input once, before the timed loop, from the same fixed byte pattern,
// so results at one size compare directly. The BIO functions return a buffer the caller must free,
// so their loops time that free too, while the other two encoders reuse one output across passes.
// Rates are reported in raw bytes for both directions.
std::vector<unsigned char> Input(size_t size) {
  std::vector<unsigned char> bytes(size);
  // 131 is odd, so all 256 byte values occur before the pattern repeats; it starts 7, 138, 13 (269
  // wraps past 255).
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 131 + 7);
  return bytes;
}

void EncodeBio(benchmark::State& state) {
  const auto input = Input(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    char* encoded = Base64Encode(input.data(), input.size());
    benchmark::DoNotOptimize(encoded);
    std::free(encoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void EncodeCEncBase64(benchmark::State& state) {
  const auto input = Input(static_cast<size_t>(state.range(0)));
  CEncBase64 encoder;
  CString out;
  for (auto _ : state) {
    encoder.Encode(input.data(), input.size(), out);
    benchmark::DoNotOptimize(out.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void EncodeEvpBlock(benchmark::State& state) {
  const auto input = Input(static_cast<size_t>(state.range(0)));
  // Four characters per started group of three bytes, plus the terminating NUL that
  // EVP_EncodeBlock writes: 1024 bytes give 4 * 342 + 1 = 1369.
  std::vector<unsigned char> out(4 * ((input.size() + 2) / 3) + 1);
  for (auto _ : state) {
    const int size = EVP_EncodeBlock(out.data(), input.data(), static_cast<int>(input.size()));
    benchmark::DoNotOptimize(size);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void DecodeBio(benchmark::State& state) {
  const auto input = Input(static_cast<size_t>(state.range(0)));
  char* encoded = Base64Encode(input.data(), input.size());
  const std::string text = std::string(encoded) + "\n";
  std::free(encoded);
  for (auto _ : state) {
    int decodedLength = 0;
    unsigned char* decoded = Base64Decode(text.data(), text.size(), decodedLength);
    benchmark::DoNotOptimize(decoded);
    std::free(decoded);
  }
  // Counts decoded bytes, not text length: at 48, a pass adds 48 although its text has at least 64
  // characters.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(EncodeBio)->Arg(48)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024);
BENCHMARK(EncodeCEncBase64)->Arg(48)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024);
BENCHMARK(EncodeEvpBlock)->Arg(48)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024);
BENCHMARK(DecodeBio)->Arg(48)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024);
