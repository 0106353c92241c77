// Cost of log statements against their natural floors: a disabled statement
// against a bare level check, an enabled file line against an fwrite of the
// same bytes.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "log/Log.h"
#include "log/LogEngine.h"
#include "log/LogToFile.h"

namespace {

using namespace norv::log;

// Measures log statements with an engine that lives only as long as one benchmark. The statements
// name no engine, so each benchmark first constructs one and gives it a handler or a log file,
// then loops. This handler drops the record but marks its text as used, which leaves formatting
// and dispatch as the cost, without file output.
class NullHandler : public LogEventHandler {
 public:
  NullHandler(int level) : LogEventHandler("null", level, ALL_CATEGORIES) {}
  void Write(const LogRecord& record) override { benchmark::DoNotOptimize(record.text.data()); }
};

// The process id keeps simultaneous runs apart: without TMPDIR, process 1234 gets
// /tmp/norv_bench_log_1234.
std::string TempPath(const char* name) {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp != nullptr ? tmp : "/tmp") + "/" + name + std::to_string(::getpid());
}

void BM_BareLevelCheck(benchmark::State& state) {
  LogEngine engine;
  engine.AddHandler(std::make_shared<NullHandler>(DEBUG));
  for (auto _ : state) benchmark::DoNotOptimize(IsLogEnabled(TRACE1, NETWORK));
}
BENCHMARK(BM_BareLevelCheck);

void BM_DisabledStream(benchmark::State& state) {
  LogEngine engine;
  engine.AddHandler(std::make_shared<NullHandler>(DEBUG));
  int value = 42;
  for (auto _ : state) {
    NORV_LOG(TRACE1, NETWORK) << "Func: value " << value << " text " << "more";
    // Makes the compiler assume memory has changed, so it cannot carry what it read for the level
    // check over to the next iteration.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DisabledStream);

void BM_DisabledPrintf(benchmark::State& state) {
  LogEngine engine;
  engine.AddHandler(std::make_shared<NullHandler>(DEBUG));
  int value = 42;
  for (auto _ : state) LogTrace("Func: value %d text %s", value, "more");
}
BENCHMARK(BM_DisabledPrintf);

void BM_EnabledStreamNullHandler(benchmark::State& state) {
  LogEngine engine;
  engine.AddHandler(std::make_shared<NullHandler>(DEBUG));
  int value = 42;
  for (auto _ : state) NORV_LOG(DEBUG, NETWORK) << "Func: value " << value << " text " << "more";
}
BENCHMARK(BM_EnabledStreamNullHandler);

void BM_LogInfoNullHandler(benchmark::State& state) {
  LogEngine engine;
  engine.AddHandler(std::make_shared<NullHandler>(DEBUG));
  int value = 42;
  for (auto _ : state) LogInfo("Func: value %d text %s", value, "more");
}
BENCHMARK(BM_LogInfoNullHandler);

void BM_EnabledFileLine(benchmark::State& state) {
  const std::string path = TempPath("norv_bench_log_");
  {
    // The inner block destroys the engine before the path is unlinked.
    LogEngine engine;
    engine.AddLogFile(path, DEBUG);
    int value = 42;
    for (auto _ : state) NORV_LOG(DEBUG, NETWORK) << "Func: value " << value << " text " << "more";
  }
  ::unlink(path.c_str());
}
BENCHMARK(BM_EnabledFileLine);

void BM_FwriteSameBytes(benchmark::State& state) {
  const std::string path = TempPath("norv_bench_fwrite_");
  std::FILE* file = std::fopen(path.c_str(), "a");
  // Built once, so the loop does no formatting; the message part equals what the enabled statement
  // streams.
  const std::string line = "2013-11-13T07:38:20.123456 1a2c DEBUG: NETWORK Func: value 42 text more\n";
  for (auto _ : state) {
    std::fwrite(line.data(), 1, line.size(), file);
    // Hands every line to the kernel; otherwise stdio would gather many 72-byte lines into one
    // write and the floor would be too low.
    std::fflush(file);
  }
  std::fclose(file);
  ::unlink(path.c_str());
}
BENCHMARK(BM_FwriteSameBytes);

}  // namespace
