// Request/response round trips between two protocol stacks on loopback TCP
// with a sendDelay of 0 (no coalescing wait), against packets of the same
// form and size echoed over a plain pair of blocking sockets, same run.
// Counters: round trips per second, p50 and p99 in microseconds (a 20 ms
// coalescing delay would show in both), and the bytes one remote entity
// holds in its stack's allocator.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BlockingSocketPair.h"
#include "conference/CvlPacket.h"
#include "conference/CvlProtocolStack.h"
#include "conference/CvlRemoteEntity.h"
#include "platform/kit/CvlSocketTimerLoop.h"
#include "platform/kit/CvlTcpTransport.h"
#include "platform/kit/CvlTestAllocator.h"
#include "platform/kit/CvlTransport.h"
#include "platform/kit/CvlTransportAddress.h"

namespace {

// Shared by both benchmarks, so that the hand-made packets carry the same payload as those of the
// stacks.
const char kBody[] = "<cmd n=\"1\"><c>sip:conference@focus.example.invalid</c></cmd>";

struct Waiter {
  std::mutex mutex;
  std::condition_variable changed;
  long answers = 0;
  long failures = 0;
  // Runs when a transaction ends. A null response means it ended without one; that counts as an
  // answer as well as a failure, so the waiting thread wakes up either way.
  static void Done(CvlTransaction*, const CvlResponse* response, void* self) {
    auto* w = static_cast<Waiter*>(self);
    std::lock_guard<std::mutex> lock(w->mutex);
    ++w->answers;
    if (response == nullptr) ++w->failures;
    w->changed.notify_all();
  }
};

// The answering owner keeps each remote that reached it, as a signalling
// owner keeps those of its sessions.
struct Kept {
  std::mutex mutex;
  std::vector<CvlRemoteEntity*> remotes;
  // Takes one reference per distinct remote, compared by address. Without the early return, every
  // request of a long run would add another reference and another entry.
  void Keep(CvlRemoteEntity* remote) {
    std::lock_guard<std::mutex> lock(mutex);
    if (std::find(remotes.begin(), remotes.end(), remote) != remotes.end()) return;
    CvlRemoteEntityAddReference(remote);
    remotes.push_back(remote);
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    for (CvlRemoteEntity* r : remotes) CvlRemoteEntityRemoveReference(r);
    remotes.clear();
  }
};

// The last argument is the owner pointer given to CvlProtocolStackConstruct, here the Kept object.
// The response repeats the request's unparsed body, so both directions carry the same payload.
void Echo(CvlProtocolStack*, CvlRemoteEntity* remote, CvlTransaction* t, const CvlRequest* request,
          void* kept) {
  static_cast<Kept*>(kept)->Keep(remote);
  CvlResponse response;
  CvlResponseConstructCStr(&response, CvlStringCStr(&request->unparsed), 0, CvlAllocatorDefault());
  CvlRemoteEntitySendResponse(remote, &response, t);
  CvlResponseDestruct(&response);
}

struct Stacks {
  // Only stack 0, which is A, gets the given allocator; B uses null. A count taken from that
  // allocator therefore leaves out what B allocates through its own.
  explicit Stacks(CvlAllocator* allocatorOfA = nullptr) {
    CvlProtocolStackInitialize();
    CvlSocketTimerLoopConstruct(&loop, "Sockets/Timers", 0, nullptr);
    CvlProtocolStackParams stream;
    CvlProtocolStackStreamParamsConstruct(&stream);
    // Changed before the parameters are passed to either transport registration, so both
    // directions run without the delay.
    stream.sendDelay = 0;
    const char* uris[] = {"cvl:a", "cvl:b"};
    for (int i = 0; i < 2; ++i) {
      CvlProtocolStackConstruct(&stack[i], &loop, &kept, i == 0 ? allocatorOfA : nullptr);
      tcp[i] = CvlTcpTransportCreate(&loop, nullptr);
      CvlProtocolStackAddTransport(&stack[i], tcp[i], &stream);
      CvlTransportAddress local;
      // Port 0 lets the system choose a free port, so runs do not collide. RemoteOfB reads the
      // chosen port back from the listener.
      CvlTransportAddressConstructFromText(&local, tcp[i], "127.0.0.1:0", nullptr);
      listener[i] = CvlProtocolStackAddListener(&stack[i], uris[i], tcp[i], &local);
      CvlTransportAddressDestruct(&local);
      // Set before the stack is started, so that no request can arrive without a callback.
      CvlProtocolStackSetRequestCallback(&stack[i], Echo);
      CvlProtocolStackStart(&stack[i]);
    }
  }
  ~Stacks() {
    // The kept references point to entities of the stacks, so they are given back before the
    // stacks are destructed. The loop and the transports outlast the stacks because the stacks
    // were built on them.
    kept.Release();
    for (CvlProtocolStack& s : stack) CvlProtocolStackDestruct(&s);
    CvlSocketTimerLoopDestruct(&loop);
    for (CvlTransport* t : tcp) CvlTcpTransportDestroy(t);
    CvlProtocolStackUninitialize();
  }
  // A's remote for B (or for another URI at B's address), with a reference.
  CvlRemoteEntity* RemoteOfB(const char* uri = "cvl:b") {
    // The address in A's own transport, which A's listener serves.
    CvlTransportAddress b;
    listener[1]->ops->localAddress(listener[1], &b);
    const std::string text = "127.0.0.1:" + std::to_string(CvlTransportAddressPort(&b));
    CvlTransportAddressDestruct(&b);
    CvlTransportAddress to;
    CvlTransportAddressConstructFromText(&to, tcp[0], text.c_str(), nullptr);
    CvlRemoteEntity* r = CvlProtocolStackGetOrCreateRemote(&stack[0], uri, &to);
    CvlTransportAddressDestruct(&to);
    return r;
  }
  Kept kept;
  CvlSocketTimerLoop loop;
  CvlProtocolStack stack[2];
  CvlTransport* tcp[2] = {};
  CvlSocket* listener[2] = {};
};

// Sorts the samples in place, so their time order is lost. With no samples it returns early and
// sets no counters.
void Percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  // With 1000 samples the median is entry 500 and the 99th percentile entry 990, counted from 0. A
  // single sample gives index 0 for both.
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["round_trips_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void StackRoundTrip(benchmark::State& state) {
  Stacks stacks;
  CvlRemoteEntity* remote = stacks.RemoteOfB();
  if (remote == nullptr) return state.SkipWithError("no remote");
  Waiter waiter;
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // Taken before sending, because the answer may arrive before this thread reaches the wait.
    // Only one request is under way at a time, so any higher count belongs to it.
    long before;
    {
      std::lock_guard<std::mutex> lock(waiter.mutex);
      before = waiter.answers;
    }
    CvlRequest request;
    CvlRequestConstructCStr(&request, kBody, 0, CvlAllocatorDefault());
    if (CvlRemoteEntitySendRequest(remote, &request, Waiter::Done, &waiter) == nullptr)
      state.SkipWithError("the request was not sent");
    CvlRequestDestruct(&request);
    std::unique_lock<std::mutex> lock(waiter.mutex);
    // The predicate is tested before sleeping, so an answer that came between the send and the
    // lock is not missed.
    waiter.changed.wait(lock, [&] { return waiter.answers > before; });
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  if (waiter.failures > 0) state.SkipWithError("a request ended without a response");
  Percentiles(state, micros);
  CvlRemoteEntityRemoveReference(remote);
}

// Puts an 8-byte header before the packet: four fixed bytes, then the length with its highest byte
// first. A packet of 300 bytes gets the length bytes 0, 0, 1, 44 and becomes 308 bytes long.
std::string Framed(const std::string& packet) {
  std::string f = {'L', 'M', 0, 0};
  const uint32_t n = static_cast<uint32_t>(packet.size());
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>(n >> shift);
  return f + packet;
}

// The request and response packets as the stacks frame them, echoed by a
// thread on blocking sockets.
void BlockingSocketRoundTrip(benchmark::State& state) {
  const std::string request = Framed(std::string("<packet srcUri=\"cvl:a\" dstUri=\"cvl:b\" version=\"2\">") +
                                     "<request transactionId=\"1\">" + kBody + "</request></packet>");
  const std::string response =
      Framed(std::string("<packet srcUri=\"cvl:b\" dstUri=\"cvl:a\" version=\"2\">") +
             "<response transactionId=\"1\">" + kBody + "</response></packet>");
  BlockingSocketPair pair;
  const int client = pair.client, server = pair.server;
  // Reads one full request, writes one response and repeats. The body is empty because the
  // condition does all the work; the first failed read or write ends the thread.
  std::thread echo([&] {
    std::string in(request.size(), '\0');
    while (ReadAll(server, &in[0], in.size()) && WriteAll(server, response.data(), response.size())) {
    }
  });
  std::string in(response.size(), '\0');
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    WriteAll(client, request.data(), request.size());
    ReadAll(client, &in[0], in.size());
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  // Has to come before the join, since the echo thread otherwise stays blocked waiting for another
  // request.
  pair.Shutdown();
  echo.join();
  Percentiles(state, micros);
}

// What a remote entity holds in its stack's allocator, created and unused.
void BytesPerRemoteEntity(benchmark::State& state) {
  constexpr int kRemotes = 64;
  CvlAllocator* counting = CvlTestAllocatorCreate();
  {
    // The inner scope destroys the stacks, and with them everything A took from the counting
    // allocator, before that allocator is destroyed.
    Stacks stacks(counting);
    std::vector<CvlRemoteEntity*> remotes;
    double perRemote = 0;
    for (auto _ : state) {
      state.PauseTiming();
      const size_t before = CvlTestAllocatorLiveBytes(counting);
      state.ResumeTiming();
      // The names go on from the number of remotes already held: peer-0 to peer-63, then peer-64
      // to peer-127. A repeated name could return an existing entity and make the growth too
      // small.
      for (int i = 0; i < kRemotes; ++i)
        remotes.push_back(stacks.RemoteOfB(("cvl:peer-" + std::to_string(remotes.size())).c_str()));
      state.PauseTiming();
      // The vector of pointers uses the ordinary heap and does not enter this figure. Each
      // iteration overwrites the value, so the last one is reported.
      perRemote = static_cast<double>(CvlTestAllocatorLiveBytes(counting) - before) / kRemotes;
      state.ResumeTiming();
    }
    state.counters["bytes_per_remote"] = perRemote;
    for (CvlRemoteEntity* r : remotes) CvlRemoteEntityRemoveReference(r);
  }
  CvlTestAllocatorDestroy(counting);
}

}  // namespace

BENCHMARK(StackRoundTrip)->UseRealTime();
BENCHMARK(BlockingSocketRoundTrip)->UseRealTime();
// A fixed number of iterations bounds the memory, since remotes are released only after the loop:
// 4 times 64 makes 256 alive at the end.
BENCHMARK(BytesPerRemoteEntity)->Iterations(4);
