// SCIP notify packets parsed and dispatched per second: a raw peer on a
// blocking socket sends batches of framed notify requests to a live client
// subscription of a signalling stack (framer, stream reader, remote entity,
// SCIP stack, dialog, listener, reply) and reads the replies back; against
// expat alone tokenising the same packet documents, in the same run. Then
// the heap bytes of one live dialog of the subscription and publication
// kinds.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "BlockingSocketPair.h"
#include "ExpatOnly.h"
#include "conference/CvlReferenceCount.h"
#include "conference/CvlScipSignalingStack.h"
#include "conference/CvlSignalingPublication.h"
#include "conference/CvlSignalingPublicationHandler.h"
#include "conference/CvlSignalingStack.h"
#include "conference/CvlSignalingSubscription.h"
#include "conference/CvlSignalingSubscriptionHandler.h"
#include "conference/ScipListener.h"
#include "conference/media/CvlPresence.h"
#include "platform/kit/CvlSocketTimerLoop.h"
#include "platform/kit/CvlTcpTransport.h"
#include "platform/kit/CvlTransport.h"
#include "platform/kit/CvlTransportManager.h"

namespace {

// Drives a real signalling stack over loopback TCP and measures its notify throughput and the heap
// cost of its dialogs. For throughput, the benchmark plays the remote peer by hand: it accepts the
// stack's connection, answers the subscribe, then sends framed batches and waits for the replies
// to each before sending the next. For heap cost, two stacks in one process talk to each other
// while malloc's totals are read before and after 500 dialogs are made. Listeners and handlers
// only count calls, and those counts tell the benchmark when the work has arrived.
constexpr int kBatch = 64;
// %u takes the port that ListenRaw reports, and the transport parameter names the kind of
// transport that Stack registers.
const char kPeer[] = "scip:p@127.0.0.1:%u;transport=TCP";

// Puts 8 bytes before the payload: L, M, two zeros and the length with its high byte first. A
// payload of 300 bytes gets the length bytes 0, 0, 1, 44. The fourth byte stays zero, which
// ReadPacket takes as the last frame.
std::string Framed(const std::string& payload) {
  const uint32_t n = static_cast<uint32_t>(payload.size());
  const char header[8] = {'L', 'M', 0, 0, static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                          static_cast<char>(n >> 8), static_cast<char>(n)};
  // The header holds zero bytes, so its length must be given; reading it as a C string would stop
  // at the third byte.
  return std::string(header, 8) + payload;
}

// Reads one whole packet (its frames joined); empty when the socket ends.
std::string ReadPacket(int fd) {
  std::string packet;
  for (;;) {
    unsigned char header[8];
    if (!ReadAll(fd, reinterpret_cast<char*>(header), 8)) return "";
    // Each byte is widened to 32 bits unsigned before shifting, so a high top byte cannot overflow
    // an int. The bytes 0, 0, 1, 44 give 256 + 44 = 300.
    const uint32_t n = (uint32_t{header[4]} << 24) | (uint32_t{header[5]} << 16) | (uint32_t{header[6]} << 8) |
                       header[7];
    const size_t at = packet.size();
    // Grows the packet by this frame and reads straight into the new tail, which joins the frames
    // in order.
    packet.resize(at + n);
    if (n && !ReadAll(fd, &packet[at], n)) return "";
    // A nonzero fourth byte means another frame of the same packet follows.
    if (header[3] == 0) return packet;
  }
}

// The text between open and close after from; empty when absent.
std::string Between(const std::string& text, const std::string& open, const std::string& close) {
  const size_t a = text.find(open);
  if (a == std::string::npos) return "";
  // The search starts past open because open can end with close: after srcUri= the opening quote
  // would otherwise be taken for the closing one.
  const size_t b = text.find(close, a + open.size());
  // With a[bc]d and the two brackets, a is 1 and b is 4, so 4 - 1 - 1 = 2 characters are taken
  // from position 2, giving bc.
  return b == std::string::npos ? "" : text.substr(a + open.size(), b - a - open.size());
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// ours is the dialog number this peer announced and theirs the one from the stack's subscribe.
// They go out as local and remote because the packet is written from the peer's side. The
// transaction number also forms the eTag, so successive notifies differ in both.
std::string NotifyPacket(const std::string& src, const std::string& dst, uint32_t transaction, uint32_t ours,
                         const std::string& theirs) {
  std::string event = "<participants version=\"4\">";
  for (int i = 0; i < 6; ++i)
    event += "<participant id=\"" + std::to_string(i) + "\"><uri>scip:user" + std::to_string(i) +
             "@conference.example.invalid</uri><displayText>Participant " + std::to_string(i) +
             "</displayText><state>connected</state></participant>";
  event += "</participants>";
  // The event travels as text.
  std::string escaped;
  // Without this the participants would be parsed as child elements of the event. The ampersand is
  // passed through, which works because the text built above contains none.
  for (char c : event) escaped += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '"' ? "&quot;" : std::string(1, c);
  return "<packet srcUri=\"" + src + "\" dstUri=\"" + dst + "\" version=\"2\"><request transactionId=\"" +
         std::to_string(transaction) + "\"><commands version=\"1\"><from>" + src +
         "</from><command><dialogId><local>" + std::to_string(ours) + "</local><remote>" + theirs +
         "</remote></dialogId><notify><resource>r:1</resource><package>participants</package><event>" + escaped +
         "</event><eTag>t" + std::to_string(transaction) + "</eTag></notify></command></commands></request></packet>";
}

struct CountingListener {
  CvlSignalingSubscriptionListener base;  // first
  std::atomic<long> notified{0};
  static int32_t Notified(CvlSignalingSubscriptionListener* l, CvlSignalingSubscription*, const char*, const char*) {
    // The cast holds only while base is the first member. Relaxed order is enough because the
    // count guards no other data.
    reinterpret_cast<CountingListener*>(l)->notified.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  static void Unsubscribed(CvlSignalingSubscriptionListener*, CvlSignalingSubscription*, bool) {}
  static void Terminated(CvlSignalingSubscriptionListener*, CvlSignalingSubscription*, uint32_t) {}
  static const CvlSignalingSubscriptionListenerOps kOps;
  CountingListener() : base{&kOps} {}
};
// The initialisation goes by position, so the functions must stand in the order in which the ops
// struct declares them.
const CvlSignalingSubscriptionListenerOps CountingListener::kOps = {Notified, Unsubscribed, Terminated};

// A signalling stack on the kit's TCP transport, listening on 127.0.0.1.
struct Stack {
  // Starts the library, one loop and one TCP transport, then count stacks that share them. The
  // transport goes into the process-wide default manager, so the destructor has to take it out
  // again.
  explicit Stack(int count = 1) {
    CvlScipSignalingStackInitialize();
    CvlSocketTimerLoopConstruct(&loop, "Sockets/Timers", 0, nullptr);
    tcp = CvlTcpTransportCreate(&loop, nullptr);
    CvlTransportManagerRegisterTransport(CvlTransportManagerGetDefault(), tcp);
    // Sized once before any stack is constructed: the stacks are built in place and used by
    // address, so the vector must not grow afterwards.
    stacks.resize(count);
    for (int i = 0; i < count; ++i) {
      CvlScipSignalingStackConstruct(&stacks[i], &loop, nullptr);
      // The first stack listens as a and a later one as b, the name BM_BytesPerLiveDialog puts in
      // its target.
      ListenScip(&stacks[i], tcp, i ? "b" : "a");
      CvlScipSignalingStackStart(&stacks[i]);
    }
  }
  // The order matters: the stacks stop while the loop still exists, then the held handles are
  // released, and the transport goes only after the stacks that used it.
  ~Stack() {
    for (auto& s : stacks) CvlScipSignalingStackStop(&s);
    // Reads the first word of the handle, which is the pointer to its reference count, so
    // subscriptions and publications can share one list.
    for (void** refs : held) CvlReferenceCountRelease(static_cast<CvlReferenceCount*>(*refs));
    CvlSocketTimerLoopDestruct(&loop);
    for (auto& s : stacks) CvlScipSignalingStackDestruct(&s);
    CvlTransportManagerUnregisterTransport(CvlTransportManagerGetDefault(), tcp);
    CvlTcpTransportDestroy(tcp);
    CvlScipSignalingStackUninitialize();
  }
  CvlSignalingStack* Face(int i = 0) { return CvlScipSignalingStackGetSignalingStack(&stacks[i]); }

  CvlSocketTimerLoop loop;
  CvlTransport* tcp;
  std::vector<CvlScipSignalingStack> stacks;
  std::vector<void**> held;  // handles whose first word is their reference count
};

// A plain listening socket on 127.0.0.1 and its port.
int ListenRaw(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the system picks a free one; getsockname reads back which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  // Any failure closes the socket and returns -1, leaving the port untouched. A backlog of one is
  // enough for the single connection expected.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

void BM_NotifyPacketsDispatched(benchmark::State& state) {
  CountingListener counting;  // outlives the stack
  Stack stack;
  uint16_t port = 0;
  const int listener = ListenRaw(&port);
  char peerUri[128];
  std::snprintf(peerUri, sizeof peerUri, kPeer, port);
  CvlUri target;
  CvlUriParse(peerUri, &target, nullptr);
  CvlVector_CvlString resources;
  CvlVector_CvlStringConstruct(&resources, nullptr);
  CvlVector_CvlStringPushBackCStr(&resources, "r:1");
  auto* sub = static_cast<CvlSignalingSubscription*>(
      stack.Face()->ops->CreateSubscription(stack.Face(), &target, "participants", &resources, &counting.base));
  CvlVector_CvlStringDestruct(&resources);
  CvlUriDestruct(&target);
  // Tested from left to right, so Subscribe is sent only when the listening socket is open and the
  // subscription exists.
  if (listener < 0 || !sub || !sub->ops->Subscribe(sub)) {
    state.SkipWithError("no subscription");
    if (listener >= 0) close(listener);
    return;
  }
  // From here the Stack destructor releases the subscription, after it has stopped the stack.
  stack.held.push_back(reinterpret_cast<void**>(sub));
  // Blocks until the stack connects to deliver its subscribe.
  const int fd = accept(listener, nullptr, nullptr);
  const int one = 1;
  // Turns off Nagle's algorithm, so the tail of a batch is not held back waiting for an
  // acknowledgement.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The subscribe, answered with this peer's dialog number.
  const std::string subscribe = ReadPacket(fd);
  // The addresses change places: the stack's source becomes the destination of what this peer
  // sends, and the other way round.
  const std::string stackUri = Between(subscribe, "srcUri=\"", "\"");
  const std::string src = Between(subscribe, "dstUri=\"", "\"");
  const std::string transaction = Between(subscribe, "transactionId=\"", "\"");
  const std::string theirs = Between(subscribe, "<local>", "</local>");
  // The dialog number this peer gives itself. The answer announces it as remote, seen from the
  // stack, and each notify then carries it as local.
  constexpr uint32_t kOurs = 900;
  const std::string answer = "<packet srcUri=\"" + src + "\" dstUri=\"" + stackUri +
                             "\" version=\"2\"><response transactionId=\"" + transaction +
                             "\"><replies version=\"1\"><from>" + src + "</from><reply result=\"200\"><dialogId><local>" +
                             theirs + "</local><remote>" + std::to_string(kOurs) +
                             "</remote></dialogId></reply></replies></response></packet>";
  const std::string framedAnswer = Framed(answer);
  WriteAll(fd, framedAnswer.data(), framedAnswer.size());

  // Runs on across batches, so transaction numbers do not start again with each one.
  uint32_t next = 1;
  long bytes = 0;
  for (auto _ : state) {
    std::string batch;
    // The batch is built inside the timed loop, so composing and escaping the packets counts
    // towards the time.
    for (int i = 0; i < kBatch; ++i) batch += Framed(NotifyPacket(src, stackUri, next++, kOurs, theirs));
    bytes += static_cast<long>(batch.size());
    if (!WriteAll(fd, batch.data(), batch.size())) {
      state.SkipWithError("peer write failed");
      break;
    }
    size_t replies = 0;
    // The next batch waits for these replies, so no more than 64 notifies are outstanding. An
    // empty packet means the socket ended, and the check below reports it.
    while (replies < kBatch) {
      const std::string packet = ReadPacket(fd);
      if (packet.empty()) break;
      // Counts response elements rather than packets, so a packet that carries several is credited
      // in full.
      replies += Count(packet, "<response ");
    }
    if (replies < kBatch) {
      state.SkipWithError("replies missing");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(bytes);
  state.counters["notified"] = static_cast<double>(counting.notified.load());
  close(fd);
  close(listener);
}
// This thread spends much of its time blocked in socket reads, which costs almost no CPU time, so
// rates have to be based on the wall clock.
BENCHMARK(BM_NotifyPacketsDispatched)->UseRealTime();

// The reference: expat alone over the same notify packet document.
void BM_ExpatAloneSamePacket(benchmark::State& state) {
  // The same builder as above but without Framed, since expat would refuse the 8 header bytes.
  const std::string packet = NotifyPacket("scip:p@127.0.0.1:40000;transport=TCP",
                                          "scip:a@127.0.0.1;transport=TCP", 1, 900, "1");
  expatonly::Parse(state, packet);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packet.size()));
}
BENCHMARK(BM_ExpatAloneSamePacket);

// Heap bytes of one live dialog: 0 a client subscription, 1 a publication
// (both made, nothing sent), 2 both ends of a taken subscription and 3
// both ends of a taken publication between two stacks in this process,
// with the transactions and kept responses their first command leaves.
struct Taker {
  CvlSignalingSubscriptionHandler base;  // first
  std::atomic<long> taken{0};
  static int32_t Subscribed(CvlSignalingSubscriptionHandler* h, CvlSignalingIncomingSubscription*, const CvlUri*,
                            const char*, const CvlVector_CvlString*) {
    // Counts subscriptions as they reach the second stack; the benchmark waits on this number. The
    // cast relies on base being the first member.
    reinterpret_cast<Taker*>(h)->taken.fetch_add(1);
    return 0;
  }
  static void Ended(CvlSignalingSubscriptionHandler*, CvlSignalingIncomingSubscription*, const CvlUri*, const char*,
                    const CvlVector_CvlString*) {}
  static const CvlSignalingSubscriptionHandlerOps kOps;
  Taker() : base{&kOps} {}
};
const CvlSignalingSubscriptionHandlerOps Taker::kOps = {Subscribed, Ended};

// The publication counterpart of Taker, with a counter of its own so that the warm-up subscription
// does not show in it.
struct PresenceTaker {
  CvlSignalingPublicationHandler base;  // first
  std::atomic<long> taken{0};
  static int32_t Take(CvlSignalingPublicationHandler* h, const CvlPresence*) {
    reinterpret_cast<PresenceTaker*>(h)->taken.fetch_add(1);
    return 0;
  }
  static void Removed(CvlSignalingPublicationHandler*, const char*) {}
  static const CvlSignalingPublicationHandlerOps kOps;
  PresenceTaker() : base{&kOps} {}
};
// Take fills the first two slots, so a call through either raises the same counter.
const CvlSignalingPublicationHandlerOps PresenceTaker::kOps = {Take, Take, Removed};

// The presence carries an entity and nothing else. The number makes it distinct, as in pres:user0
// and pres:user1, so the publications do not share one entity.
bool PublishAs(CvlSignalingPublication* p, int n) {
  CvlPresence presence;
  CvlPresenceConstruct(&presence, nullptr);
  CvlStringAssignCStr(&presence.entity, ("pres:user" + std::to_string(n)).c_str());
  const bool sent = p->ops->Publish(p, &presence);
  CvlPresenceDestruct(&presence);
  return sent;
}

void BM_BytesPerLiveDialog(benchmark::State& state) {
  constexpr int kDialogs = 500;
  const int kind = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // Listeners outlive the stacks.
    Taker taker;
    PresenceTaker presences;
    CountingListener counting;
    CvlSignalingPublicationListener quiet{nullptr};
    Stack stack(2);
    // Leaves room for the 500 measured dialogs plus the warm-up subscription, 501 in all.
    CvlScipSignalingStackSetIncomingLimit(&stack.stacks[1], kDialogs + 1);
    stack.Face(1)->ops->SetSubscriptionHandler(stack.Face(1), &taker.base, nullptr);
    stack.Face(1)->ops->SetPublicationHandler(stack.Face(1), &presences.base);
    CvlUri target;
    CvlUriConstructScip(&target, "b", "127.0.0.1", ScipPort(&stack.stacks[1]), "TCP", nullptr);
    CvlVector_CvlString resources;
    CvlVector_CvlStringConstruct(&resources, nullptr);
    CvlVector_CvlStringPushBackCStr(&resources, "r:1");
    // The remote and its connection exist before counting starts.
    auto* first = static_cast<CvlSignalingSubscription*>(
        stack.Face()->ops->CreateSubscription(stack.Face(), &target, "pkg", &resources, &counting.base));
    if (first) {
      stack.held.push_back(reinterpret_cast<void**>(first));
      first->ops->Subscribe(first);
    }
    // One deadline covers both waits, so an iteration spends at most about 60 seconds from here in
    // waiting loops.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (taker.taken.load() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // Bytes malloc has handed out and not got back, for the whole process. Both stacks live in it,
    // so kinds 2 and 3 show both ends of a dialog.
    const size_t before = mallinfo2().uordblks;
    // Odd kinds make publications and even ones subscriptions; 2 and 3 also send the first
    // command.
    const bool publication = kind == 1 || kind == 3;
    for (int i = 0; i < kDialogs; ++i) {
      void* made = publication ? stack.Face()->ops->CreatePublication(stack.Face(), &target, &quiet)
                               : stack.Face()->ops->CreateSubscription(stack.Face(), &target, "pkg", &resources,
                                                                       &counting.base);
      if (!made) continue;
      stack.held.push_back(static_cast<void**>(made));
      if (kind == 2) static_cast<CvlSignalingSubscription*>(made)->ops->Subscribe(
          static_cast<CvlSignalingSubscription*>(made));
      if (kind == 3) PublishAs(static_cast<CvlSignalingPublication*>(made), i);
    }
    auto taken = [&] {
      // Kind 2 waits for 501 because the warm-up subscription already counted as one. Kind 3 waits
      // for 500 on its separate counter. Kinds 0 and 1 send nothing, so they pass at once.
      return kind == 2 ? taker.taken.load() >= kDialogs + 1 : kind != 3 || presences.taken.load() >= kDialogs;
    };
    while (!taken() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // Read while the dialogs are still alive, since held keeps them until the Stack is destroyed.
    const size_t after = mallinfo2().uordblks;
    if (!taken()) state.SkipWithError("dialogs not taken");
    // A growth of 2,000,000 bytes would report 4,000 per dialog. Each iteration overwrites the
    // value, so the last one is reported.
    state.counters["bytes_per_dialog"] = static_cast<double>(after - before) / kDialogs;
    CvlVector_CvlStringDestruct(&resources);
    CvlUriDestruct(&target);
  }
}
// Registers one run for each kind from 0 to 3. The fixed count of two replaces the library's own
// choice of iterations, each of which sets up two stacks and 500 dialogs.
BENCHMARK(BM_BytesPerLiveDialog)->DenseRange(0, 3)->Iterations(2);

}  // namespace

// Expands to main, so this file and conference_scip.cpp, which has the same line, must be linked
// into separate programs.
BENCHMARK_MAIN();
