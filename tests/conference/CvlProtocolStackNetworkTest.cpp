// Two protocol stacks in one process on 127.0.0.1, over the kit's TCP and
// UDP transports; raw sockets of the test stand for hostile peers.

#include "conference/CvlProtocolStack.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conference/CvlPacket.h"
#include "conference/CvlRemoteEntity.h"
#include "conference/SocketPort.h"
#include "conference/CvlStackConnection.h"
#include "conference/CvlTransaction.h"
#include "kit/KitWait.h"
#include "log/LogLevel.h"
#include "platform/kit/CvlClock.h"
#include "platform/kit/CvlManualClock.h"
#include "platform/kit/CvlSocketTimerLoop.h"
#include "platform/kit/CvlTcpTransport.h"
#include "platform/kit/CvlTransport.h"
#include "platform/kit/CvlTransportAddress.h"
#include "platform/kit/CvlUdpTransport.h"
#include "support/HangLimit.h"
#include "support/LogCapture.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace {

constexpr int64_t kMs = 1000000;
constexpr int kPairs = 1000;

struct Results {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> bodies;  // "(null)" for a failure
  static void Record(CvlTransaction*, const CvlResponse* response, void* self) {
    auto* r = static_cast<Results*>(self);
    std::lock_guard<std::mutex> lock(r->mutex);
    r->bodies.push_back(response != nullptr ? CvlStringCStr(&response->unparsed) : "(null)");
    r->changed.notify_all();
  }
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, testsupport::kHangLimit, [&] { return bodies.size() >= count; });
  }
  size_t Count(const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (const auto& b : bodies) n += b == body;
    return n;
  }
};

struct Peer {
  CvlProtocolStack stack;
  CvlTransport* tcp = nullptr;
  CvlTransport* udp = nullptr;
  CvlSocket* tcpListener = nullptr;
  CvlSocket* udpListener = nullptr;
  uint16_t tcpPort = 0, udpPort = 0;
  std::atomic<int> requests{0};
  // The owner keeps the remotes that reached it, as a signalling owner
  // keeps those of its sessions.
  std::mutex mutex;
  std::vector<CvlRemoteEntity*> kept;
  void Keep(CvlRemoteEntity* remote) {
    std::lock_guard<std::mutex> lock(mutex);
    for (CvlRemoteEntity* r : kept)
      if (r == remote) return;
    CvlRemoteEntityAddReference(remote);
    kept.push_back(remote);
  }
  void Release() {
    std::vector<CvlRemoteEntity*> taken;
    {
      std::lock_guard<std::mutex> lock(mutex);
      taken.swap(kept);
    }
    for (CvlRemoteEntity* r : taken) CvlRemoteEntityRemoveReference(r);
  }
};

// Plain sockets of the test.
int RawTcp(uint16_t port, const char* from = nullptr) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (from != nullptr) {
    inet_pton(AF_INET, from, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
  }
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// flag 1: more frames of the packet follow.
std::string Frame(const std::string& packet, char flag = 0) {
  std::string f = {'L', 'M', 0, flag};
  const uint32_t n = static_cast<uint32_t>(packet.size());
  f += static_cast<char>(n >> 24);
  f += static_cast<char>(n >> 16);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(n);
  return f + packet;
}

// True when the peer closed the socket (within the hang limit); what it
// sent before is read and dropped.
bool ClosedByPeer(int fd) {
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(testsupport::kHangLimit).count())) != 1) return false;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
  }
}

std::string Packet(const char* src, const char* dst, const std::string& contents) {
  return std::string("<packet srcUri=\"") + src + "\" dstUri=\"" + dst + "\" version=\"2\">" + contents + "</packet>";
}

class CvlProtocolStackNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(CvlProtocolStackInitialize()); }
  void Start(bool manualClock = false, int64_t streamSendDelay = 0) {
    if (manualClock) CvlClockSetSource(CvlManualClockInit(&clock_, 1000000 * kMs, 0));
    manual_ = manualClock;
    ASSERT_NE(CvlSocketTimerLoopConstruct(&loop_, "Sockets/Timers", 0, nullptr), nullptr);
    CvlProtocolStackParams stream, datagram;
    CvlProtocolStackStreamParamsConstruct(&stream);
    CvlProtocolStackDatagramParamsConstruct(&datagram);
    stream.sendDelay = datagram.sendDelay = 0;
    stream.sendDelay = streamSendDelay;
    // Short timeouts: the loss test retransmits on the real clock.
    datagram.initialRtt = 20 * kMs;
    datagram.maxRto = 100 * kMs;
    for (auto [peer, uri] : {std::pair<Peer*, const char*>{&a_, "cvl:a"}, {&b_, "cvl:b"}}) {
      ASSERT_NE(CvlProtocolStackConstruct(&peer->stack, &loop_, peer, nullptr), nullptr);
      peer->tcp = CvlTcpTransportCreate(&loop_, nullptr);
      peer->udp = CvlUdpTransportCreate(&loop_, nullptr);
      ASSERT_TRUE(CvlProtocolStackAddTransport(&peer->stack, peer->tcp, &stream));
      ASSERT_TRUE(CvlProtocolStackAddTransport(&peer->stack, peer->udp, &datagram));
      CvlTransportAddress local;
      ASSERT_TRUE(CvlTransportAddressConstructFromText(&local, peer->tcp, "127.0.0.1:0", nullptr));
      peer->tcpListener = CvlProtocolStackAddListener(&peer->stack, uri, peer->tcp, &local);
      CvlTransportAddressDestruct(&local);
      ASSERT_TRUE(CvlTransportAddressConstructFromText(&local, peer->udp, "127.0.0.1:0", nullptr));
      peer->udpListener = CvlProtocolStackAddListener(&peer->stack, (std::string(uri) + "2").c_str(), peer->udp, &local);
      CvlTransportAddressDestruct(&local);
      ASSERT_NE(peer->tcpListener, nullptr);
      ASSERT_NE(peer->udpListener, nullptr);
      peer->tcpPort = PortOf(peer->tcpListener);
      peer->udpPort = PortOf(peer->udpListener);
      CvlProtocolStackSetRequestCallback(&peer->stack, Answer);
      ASSERT_TRUE(CvlProtocolStackStart(&peer->stack));
    }
    started_ = true;
  }
  void TearDown() override {
    if (started_) {
      a_.Release();
      b_.Release();
      CvlProtocolStackDestruct(&a_.stack);
      CvlProtocolStackDestruct(&b_.stack);
      CvlSocketTimerLoopDestruct(&loop_);
      for (Peer* p : {&a_, &b_}) {
        CvlTcpTransportDestroy(p->tcp);
        CvlUdpTransportDestroy(p->udp);
      }
    }
    if (manual_) CvlClockSetSource(nullptr);
    CvlProtocolStackUninitialize();
  }

  static void Answer(CvlProtocolStack*, CvlRemoteEntity* remote, CvlTransaction* t, const CvlRequest* request,
                     void* user) {
    static_cast<Peer*>(user)->Keep(remote);
    ++static_cast<Peer*>(user)->requests;
    CvlResponse response;
    CvlResponseConstructCStr(&response, CvlStringCStr(&request->unparsed), 0, CvlAllocatorDefault());
    CvlRemoteEntitySendResponse(remote, &response, t);
    CvlResponseDestruct(&response);
  }

  CvlRemoteEntity* RemoteOf(Peer* from, CvlTransport* transport, uint16_t port, const char* uri) {
    CvlTransportAddress to;
    const std::string text = "127.0.0.1:" + std::to_string(port);
    EXPECT_TRUE(CvlTransportAddressConstructFromText(&to, transport, text.c_str(), nullptr));
    CvlRemoteEntity* r = CvlProtocolStackGetOrCreateRemote(&from->stack, uri, &to);
    CvlTransportAddressDestruct(&to);
    return r;
  }
  // The remote has no connection its packets would take (it noticed a close).
  static bool Unconnected(CvlRemoteEntity* remote) {
    CvlCriticalSectionEnter(&remote->lock);
    const bool none = (remote->hasAddress ? remote->outboundConnection : remote->inboundConnection) == nullptr;
    CvlCriticalSectionLeave(&remote->lock);
    return none;
  }
  static uint32_t Queued(CvlRemoteEntity* remote) {
    CvlCriticalSectionEnter(&remote->lock);
    const uint32_t n = remote->inPacket.count;
    CvlCriticalSectionLeave(&remote->lock);
    return n;
  }
  std::vector<std::string> Bodies() {
    std::lock_guard<std::mutex> lock(results_.mutex);
    return results_.bodies;
  }
  bool Send(CvlRemoteEntity* remote, const std::string& body) {
    CvlRequest request;
    CvlRequestConstructCStr(&request, body.c_str(), 0, CvlAllocatorDefault());
    CvlTransaction* t = CvlRemoteEntitySendRequest(remote, &request, Results::Record, &results_);
    CvlRequestDestruct(&request);
    return t != nullptr;
  }
  size_t Unclaimed(Peer* p) {
    CvlCriticalSectionEnter(&p->stack.lock);
    const size_t n = CvlListSize(&p->stack.newConnections);
    CvlCriticalSectionLeave(&p->stack.lock);
    return n;
  }
  void Advance(int64_t ns) {
    CvlManualClockAdvance(&clock_, ns);
    CvlSocketTimerLoopPoke(&loop_);
  }

  testsupport::LogCapture log_;
  CvlManualClock clock_;
  bool manual_ = false;
  CvlSocketTimerLoop loop_;
  Peer a_, b_;
  bool started_ = false;
  Results results_;
};

TEST_F(CvlProtocolStackNetworkTest, AThousandRoundTripsOverTcpAndUdp) {
  Start();
  for (bool tcp : {true, false}) {
    SCOPED_TRACE(tcp ? "TCP" : "UDP");
    CvlRemoteEntity* remote = RemoteOf(&a_, tcp ? a_.tcp : a_.udp, tcp ? b_.tcpPort : b_.udpPort, tcp ? "cvl:b" : "cvl:b2");
    ASSERT_NE(remote, nullptr);
    const size_t before = results_.bodies.size();
    const std::string tag = tcp ? "t" : "u";
    // In windows of 20, so that no socket buffer overflows on a slow machine.
    for (int i = 0; i < kPairs; ++i) {
      ASSERT_TRUE(Send(remote, "<" + tag + " n=\"" + std::to_string(i) + "\"/>"));
      if (i % 20 == 19) { ASSERT_TRUE(results_.WaitFor(before + i + 1)); }
    }
    ASSERT_TRUE(results_.WaitFor(before + kPairs));
    EXPECT_EQ(results_.Count("(null)"), 0u);
    for (int i = 0; i < kPairs; ++i)
      EXPECT_EQ(results_.Count("<" + tag + " n=\"" + std::to_string(i) + "\"/>"), 1u) << i;
    CvlRemoteEntityRemoveReference(remote);
  }
}

// A remote lives as long as its peer's session: the transactions it has
// finished must not pile up until it goes.
TEST_F(CvlProtocolStackNetworkTest, FinishedTransactionsAreFreedWhileTheirRemoteLives) {
  Start();
  auto live = [](Peer* p) { return CvlBlockPoolLiveBlocks(&p->stack.transactionPool); };
  for (bool tcp : {true, false}) {
    SCOPED_TRACE(tcp ? "TCP" : "UDP");
    CvlRemoteEntity* remote =
        RemoteOf(&a_, tcp ? a_.tcp : a_.udp, tcp ? b_.tcpPort : b_.udpPort, tcp ? "cvl:b" : "cvl:b2");
    ASSERT_NE(remote, nullptr);
    const size_t before = results_.bodies.size();
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(Send(remote, "<f/>"));
      ASSERT_TRUE(results_.WaitFor(before + i + 1));
    }
    EXPECT_TRUE(KitWaitUntil([&] { return live(&a_) == 0; })) << live(&a_) << " requests still held";
    // Over the stream set a sent response is not kept either.
    if (tcp) {
      EXPECT_TRUE(KitWaitUntil([&] { return live(&b_) == 0; })) << live(&b_) << " responses still held";
    }
    CvlRemoteEntityRemoveReference(remote);
  }
}

TEST_F(CvlProtocolStackNetworkTest, UdpRetransmissionsCompleteEveryRequestThroughALossyRelay) {
  Start();
  // The relay forwards between A and B and drops every third datagram.
  const int relay = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
  ASSERT_EQ(bind(relay, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t length = sizeof at;
  getsockname(relay, reinterpret_cast<sockaddr*>(&at), &length);
  std::atomic<bool> done{false};
  std::atomic<int> dropped{0};
  std::thread relayThread([&] {
    sockaddr_in toB{};
    toB.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &toB.sin_addr);
    toB.sin_port = htons(b_.udpPort);
    sockaddr_in fromA{};
    int count = 0;
    char buffer[70000];
    while (!done) {
      pollfd p{relay, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const ssize_t n = recvfrom(relay, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) continue;
      if (++count % 3 == 0) {
        ++dropped;
        continue;
      }
      const bool fromB = from.sin_port == toB.sin_port;
      if (!fromB) fromA = from;
      const sockaddr_in& to = fromB ? fromA : toB;
      sendto(relay, buffer, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  });
  CvlRemoteEntity* remote = RemoteOf(&a_, a_.udp, ntohs(at.sin_port), "cvl:b2");
  ASSERT_NE(remote, nullptr);
  // One at a time: each request meets the loss pattern afresh.
  bool all = true;
  for (size_t i = 0; i < 30 && all; ++i) {
    ASSERT_TRUE(Send(remote, "<c n=\"" + std::to_string(i) + "\"/>"));
    all = results_.WaitFor(i + 1);
  }
  done = true;
  relayThread.join();
  close(relay);
  ASSERT_TRUE(all);
  EXPECT_EQ(results_.Count("(null)"), 0u);
  EXPECT_GT(dropped.load(), 0);
  CvlTransactionStatistics s;
  CvlTransactionManagerGetStatistics(&remote->manager, &s);
  EXPECT_GT(s.requestResends, 0u);
  CvlRemoteEntityRemoveReference(remote);
}

TEST_F(CvlProtocolStackNetworkTest, HostileBytesCloseOnlyTheirOwnConnection) {
  Start();
  // A's own traffic to B goes on throughout.
  CvlRemoteEntity* remote = RemoteOf(&a_, a_.tcp, b_.tcpPort, "cvl:b");
  ASSERT_TRUE(Send(remote, "<first/>"));
  ASSERT_TRUE(results_.WaitFor(1));

  // A malformed frame header.
  int fd = RawTcp(b_.tcpPort);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(send(fd, "XX\0\0\0\0\0\1x", 9, 0), 9);
  EXPECT_TRUE(ClosedByPeer(fd));
  close(fd);

  // An XML error is logged once; the next packet on the connection is served.
  fd = RawTcp(b_.tcpPort);
  const std::string bad = Frame("<packet srcUri=\"cvl:x\" dstUri=\"cvl:b\" version=\"2\"><request transactionId=\"1\"><a></b></request></packet>");
  const std::string good = Frame(Packet("cvl:x", "cvl:b", "<request transactionId=\"2\"><ok/></request>"));
  const std::string both = bad + good;
  ASSERT_EQ(send(fd, both.data(), both.size(), 0), static_cast<ssize_t>(both.size()));
  ASSERT_TRUE(KitWaitUntil([&] { return b_.requests.load() == 2; }));
  EXPECT_EQ(log_.Count("CvlProtocolStack: Syntax Error: Line 1, Column", norv::log::ERROR), 1);
  // Its response comes back on the same connection.
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 60000), 1);
  close(fd);

  // A frame above the receive limit.
  fd = RawTcp(b_.tcpPort);
  const char huge[8] = {'L', 'M', 0, 0, 0x7f, 0, 0, 0};
  ASSERT_EQ(send(fd, huge, 8, 0), 8);
  EXPECT_TRUE(ClosedByPeer(fd));
  close(fd);

  ASSERT_TRUE(Send(remote, "<last/>"));
  ASSERT_TRUE(results_.WaitFor(2));
  EXPECT_EQ(results_.Count("<last/>"), 1u);
  CvlRemoteEntityRemoveReference(remote);
}

// A packet reaches the stack in pieces wherever the stream cuts it (here
// its frames); the secrets inside are masked in the log all the same.
TEST_F(CvlProtocolStackNetworkTest, SecretsCutBetweenPiecesOfAPacketAreNotLogged) {
  Start();
  const std::string packet = Packet(
      "cvl:p", "cvl:b",
      "<request transactionId=\"1\"><caps><k>K3yFirstHalfK3ySecondHalf</k><salt>SaltSecretText</salt></caps></request>");
  const size_t inKey = packet.find("K3ySecondHalf");
  const size_t inSaltTag = packet.find("lt>Salt");  // between "<sa" and "lt>"
  ASSERT_NE(inKey, std::string::npos);
  ASSERT_NE(inSaltTag, std::string::npos);
  const std::string bytes = Frame(packet.substr(0, inKey), 1) + Frame(packet.substr(inKey, inSaltTag - inKey), 1) +
                            Frame(packet.substr(inSaltTag));
  const int fd = RawTcp(b_.tcpPort);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ASSERT_TRUE(KitWaitUntil([&] { return b_.requests.load() == 1; }));
  EXPECT_GE(log_.Count("CvlProtocolStack: Received data (Packet incomplete)", norv::log::TRACE1), 2);
  EXPECT_TRUE(log_.Contains(Packet("cvl:p", "cvl:b",
                                   "<request transactionId=\"1\"><caps><k>***</k><salt>***</salt></caps></request>"),
                            norv::log::TRACE1))
      << "the packet is logged whole, masked";
  for (const char* secret : {"K3yFirstHalf", "K3ySecondHalf", "SaltSecretText"})
    EXPECT_FALSE(log_.Contains(secret)) << secret;
  close(fd);
}

TEST_F(CvlProtocolStackNetworkTest, AnotherHostCannotTakeOverAPeersConnection) {
  Start();
  int first = RawTcp(b_.tcpPort);
  const std::string hello = Frame(Packet("cvl:p", "cvl:b", "<request transactionId=\"1\"><h/></request>"));
  ASSERT_EQ(send(first, hello.data(), hello.size(), 0), static_cast<ssize_t>(hello.size()));
  ASSERT_TRUE(KitWaitUntil([&] { return b_.requests.load() == 1; }));
  // The same URI from 127.0.0.2 is refused and closed; the first stays.
  int other = RawTcp(b_.tcpPort, "127.0.0.2");
  if (other < 0) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
  const std::string claim = Frame(Packet("cvl:p", "cvl:b", "<request transactionId=\"2\"><h/></request>"));
  ASSERT_EQ(send(other, claim.data(), claim.size(), 0), static_cast<ssize_t>(claim.size()));
  EXPECT_TRUE(ClosedByPeer(other));
  EXPECT_EQ(log_.Count("Refusing connection from 127.0.0.2:", norv::log::WARN), 1);
  EXPECT_EQ(b_.requests.load(), 1);
  // A second connection from the same host replaces the first.
  int second = RawTcp(b_.tcpPort);
  const std::string again = Frame(Packet("cvl:p", "cvl:b", "<request transactionId=\"3\"><h/></request>"));
  ASSERT_EQ(send(second, again.data(), again.size(), 0), static_cast<ssize_t>(again.size()));
  EXPECT_TRUE(ClosedByPeer(first));
  ASSERT_TRUE(KitWaitUntil([&] { return b_.requests.load() == 2; }));
  close(first);
  close(other);
  close(second);
}

TEST_F(CvlProtocolStackNetworkTest, AnIdleInboundConnectionIsClosedAfterTenSeconds) {
  Start(true);
  int idle = RawTcp(b_.tcpPort);
  ASSERT_TRUE(KitWaitUntil([&] { return Unclaimed(&b_) == 1; }));
  Advance(10000 * kMs);
  int next = RawTcp(b_.tcpPort);
  ASSERT_TRUE(KitWaitUntil([&] { return Unclaimed(&b_) == 2; }));
  EXPECT_EQ(log_.Count("No data received"), 0) << "closed at exactly 10 s";
  Advance(1);
  int third = RawTcp(b_.tcpPort);
  EXPECT_TRUE(ClosedByPeer(idle));
  // The idle one went (by this accept or the periodic check); the third is in.
  ASSERT_TRUE(KitWaitUntil([&] { return Unclaimed(&b_) == 2; }));
  EXPECT_EQ(log_.Count("CvlProtocolStack: No data received on connection from 127.0.0.1:", norv::log::WARN), 1);
  // Without any further connection the periodic check closes the others.
  Advance(10001 * kMs);
  EXPECT_TRUE(ClosedByPeer(next));
  EXPECT_TRUE(ClosedByPeer(third));
  close(idle);
  close(next);
  close(third);
}

TEST_F(CvlProtocolStackNetworkTest, LifecycleRules) {
  Start();
  EXPECT_FALSE(CvlProtocolStackStart(&a_.stack));
  CvlTransportAddress local;
  ASSERT_TRUE(CvlTransportAddressConstructFromText(&local, a_.tcp, "127.0.0.1:0", nullptr));
  EXPECT_EQ(CvlProtocolStackAddListener(&a_.stack, "cvl:a", a_.tcp, &local), nullptr);
  CvlTransportAddressDestruct(&local);
  // No listener of this transport.
  CvlTransport* other = CvlUdpTransportCreate(&loop_, nullptr);
  ASSERT_TRUE(CvlTransportAddressConstructFromText(&local, other, "127.0.0.1:9", nullptr));
  EXPECT_EQ(CvlProtocolStackGetOrCreateRemote(&a_.stack, "cvl:z", &local), nullptr);
  EXPECT_EQ(log_.Count("CvlProtocolStack: Cannot create remote: No listener found for UDP", norv::log::ERROR), 1);
  CvlTransportAddressDestruct(&local);
  CvlUdpTransportDestroy(other);
}

TEST_F(CvlProtocolStackNetworkTest, StopAndDestructionUnderLiveTraffic) {
  Start();
  CvlRemoteEntity* tcp = RemoteOf(&a_, a_.tcp, b_.tcpPort, "cvl:b");
  CvlRemoteEntity* udp = RemoteOf(&a_, a_.udp, b_.udpPort, "cvl:b2");
  std::atomic<bool> stop{false};
  std::thread owner([&] {
    for (int i = 0; i < 400 && !stop; ++i) {
      Send(tcp, "<t/>");
      Send(udp, "<u/>");
    }
  });
  ASSERT_TRUE(results_.WaitFor(50));
  CvlProtocolStackStop(&b_.stack);
  stop = true;
  owner.join();
  CvlRemoteEntityRemoveReference(tcp);
  CvlRemoteEntityRemoveReference(udp);
  CvlProtocolStackStop(&a_.stack);
  // Every request ended once, by response or failure.
  std::lock_guard<std::mutex> lock(results_.mutex);
  EXPECT_GE(results_.bodies.size(), 50u);
}

}  // namespace

namespace {

// A listener whose accept queue the test fills and never drains: a further
// connect to it stays in progress (its SYNs are dropped).
struct FullListener {
  FullListener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 0);
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
    // Fill the queue: connections until one no longer completes at once.
    for (int i = 0; i < 8; ++i) {
      const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers.push_back(c);
    }
  }
  ~FullListener() {
    for (int c : fillers) close(c);
    close(fd);
  }
  int fd;
  uint16_t port = 0;
  std::vector<int> fillers;
};

}  // namespace

TEST_F(CvlProtocolStackNetworkTest, StoppingEndsRequestsWaitingForTheirConnectionBeforeItReturns) {
  Start();
  FullListener full;
  CvlRemoteEntity* remote = RemoteOf(&a_, a_.tcp, full.port, "cvl:nobody");
  ASSERT_NE(remote, nullptr);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Send(remote, "<w/>"));
  EXPECT_EQ(log_.Count("waiting for connection"), 3);
  {
    std::lock_guard<std::mutex> lock(results_.mutex);
    EXPECT_TRUE(results_.bodies.empty()) << "nothing ends while the connect is in progress";
  }
  CvlProtocolStackStop(&a_.stack);
  EXPECT_EQ(results_.Count("(null)"), 3u) << "all three ended, without a response, before the stop returned";
  CvlRemoteEntityRemoveReference(remote);
}

namespace {

// socat, a peer of Debian's, sends a file's bytes to the listener and keeps
// its side open (ignoreeof) until the stack closes the connection; what the
// stack answers lands in out.
struct SocatPeer {
  SocatPeer(const testsupport::TempDir& dir, const std::string& bytes, uint16_t port) {
    const std::string in = dir.Write("in.bin", bytes);
    out = dir.path() + "/out.bin";
    pid = testsupport::SpawnQuiet({"socat", "FILE:" + in + ",ignoreeof!!CREATE:" + out,
                                   "TCP:127.0.0.1:" + std::to_string(port)});
  }
  ~SocatPeer() {
    if (pid > 0 && !ended) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // True when socat ended because its connection went (within the hang limit).
  bool Ends() {
    ended = KitWaitUntil([&] { return waitpid(pid, nullptr, WNOHANG) == pid; });
    return ended;
  }
  bool Running() { return !ended && waitpid(pid, nullptr, WNOHANG) == 0; }
  std::string Received() const { return testsupport::ReadFile(out); }
  std::string out;
  pid_t pid = -1;
  bool ended = false;
};

}  // namespace

TEST_F(CvlProtocolStackNetworkTest, HostileBytesFromSocatCloseOnlyTheirOwnConnection) {
  Start();
  CvlRemoteEntity* remote = RemoteOf(&a_, a_.tcp, b_.tcpPort, "cvl:b");
  ASSERT_NE(remote, nullptr);
  size_t answered = 0;
  // A's traffic to B goes on between the hostile peers.
  auto roundTrip = [&](const std::string& body) {
    ASSERT_TRUE(Send(remote, body));
    ASSERT_TRUE(results_.WaitFor(++answered));
    EXPECT_EQ(results_.Count(body), 1u);
  };
  roundTrip("<before/>");
  testsupport::TempDir dir;
  const char badHeader[] = {'X', 'X', 0, 0, 0, 0, 0, 1, 'x'};
  const char tooLong[] = {'L', 'M', 0, 0, 0, 0x20, 0, 0, '<'};  // 2 MiB announced
  const struct {
    const char* what;
    std::string bytes;
  } closing[] = {
      {"a malformed frame header", std::string(badHeader, sizeof badHeader)},
      {"a frame above the receive limit", std::string(tooLong, sizeof tooLong)},
      {"a good packet, then a malformed header",
       Frame(Packet("cvl:s", "cvl:b", "<request transactionId=\"5\"><one/></request>")) +
           std::string(badHeader, sizeof badHeader)},
  };
  for (const auto& row : closing) {
    SCOPED_TRACE(row.what);
    SocatPeer peer(dir, row.bytes, b_.tcpPort);
    ASSERT_GT(peer.pid, 0);
    EXPECT_TRUE(peer.Ends()) << "the stack closes the connection";
    roundTrip(std::string("<after n=\"") + row.what + "\"/>");
  }
  const int served = b_.requests.load();

  // An XML error is logged once and skipped; the packet after it is served
  // and answered on the same connection, which stays open.
  const std::string text = Frame(Packet("cvl:s", "cvl:b", "<request transactionId=\"1\"><a></b></request>")) +
                           Frame(Packet("cvl:s", "cvl:b", "<request transactionId=\"2\"><ok/></request>"));
  SocatPeer peer(dir, text, b_.tcpPort);
  ASSERT_TRUE(KitWaitUntil([&] { return b_.requests.load() == served + 1; }));
  ASSERT_TRUE(KitWaitUntil([&] { return peer.Received().find("<ok/>") != std::string::npos; }));
  EXPECT_EQ(log_.Count("CvlProtocolStack: Syntax Error: Line 1, Column", norv::log::ERROR), 1);
  // The answer to the second packet came after the first was dealt with.
  EXPECT_EQ(b_.requests.load(), served + 1) << "the broken packet is no request";
  EXPECT_TRUE(peer.Running()) << "an XML error does not close the connection";
  roundTrip("<last/>");
  CvlRemoteEntityRemoveReference(remote);
}

namespace {

// A peer on plain sockets of the test, standing for a focus (it listens) or
// a client (it connects): it reads the stack's requests, answers them or
// closes the connection.
struct RawPeer {
  // A focus listening on 127.0.0.1.
  RawPeer() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 4);
    socklen_t length = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
  }
  // A client connected to port.
  explicit RawPeer(uint16_t to) : fd(RawTcp(to)) {}
  ~RawPeer() {
    Close();
    if (listener >= 0) close(listener);
  }
  // The stack's next connection to the focus.
  bool Accept() {
    Close();
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(testsupport::kHangLimit).count())) != 1) return false;
    fd = accept(listener, nullptr, nullptr);
    return fd >= 0;
  }
  bool Write(const std::string& packet) {
    const std::string bytes = Frame(packet);
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // The id of the request carrying body once it has come; 0 when the
  // connection ended first.
  uint32_t Read(const std::string& body) {
    for (;;) {
      const size_t at = received.find(body);
      const size_t id = at == std::string::npos ? std::string::npos : received.rfind("transactionId=\"", at);
      if (id != std::string::npos) return static_cast<uint32_t>(std::stoul(received.substr(id + 15)));
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(testsupport::kHangLimit).count())) != 1) return 0;
      char buffer[4096];
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return 0;
      received.append(buffer, static_cast<size_t>(n));
    }
  }
  bool Answer(const char* from, const char* to, uint32_t id, const std::string& body) {
    return Write(Packet(from, to, "<response transactionId=\"" + std::to_string(id) + "\">" + body + "</response>"));
  }
  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
    received.clear();
  }
  int listener = -1;
  int fd = -1;
  uint16_t port = 0;
  std::string received;
};

}  // namespace

// A focus that answers a leave by closing the connection: a request the
// client wrote meanwhile (a rejoin, a publication) gets no answer there.
// It fails at once, and the caller's retry goes out on a new connection;
// with no request in flight the leave ends as ever. Time stands still: a
// request ended by its time-out would never end.
TEST_F(CvlProtocolStackNetworkTest, ARequestInFlightWhenTheFocusClosesFailsAtOnceAndARetryReconnects) {
  Start(true);
  const struct {
    const char* what;
    bool inFlight;  // a request follows the leave before the close
  } rows[] = {{"a plain leave", false}, {"a rejoin in flight", true}};
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    results_.bodies.clear();
    log_.handler().Clear();
    RawPeer focus;
    const std::string uri = "cvl:focus" + std::to_string(++n);
    CvlRemoteEntity* remote = RemoteOf(&a_, a_.tcp, focus.port, uri.c_str());
    ASSERT_NE(remote, nullptr);
    ASSERT_TRUE(Send(remote, "<leave/>"));
    ASSERT_TRUE(focus.Accept());
    const uint32_t leave = focus.Read("<leave/>");
    ASSERT_NE(leave, 0u);
    ASSERT_TRUE(focus.Answer(uri.c_str(), "cvl:a", leave, "<left/>"));
    ASSERT_TRUE(results_.WaitFor(1));
    if (row.inFlight) {
      ASSERT_TRUE(Send(remote, "<join/>"));
      ASSERT_NE(focus.Read("<join/>"), 0u);
    }
    focus.Close();
    ASSERT_TRUE(KitWaitUntil([&] { return Unconnected(remote); }));
    if (row.inFlight) {
      ASSERT_TRUE(results_.WaitFor(2)) << "the rejoin waits for a time-out that never comes";
      EXPECT_EQ(log_.Count("CvlProtocolStack: Connection lost for request 2", norv::log::INFO), 1);
    }
    // The caller retries: a new connection carries it, and it is answered.
    const size_t before = Bodies().size();
    ASSERT_TRUE(Send(remote, "<join n=\"again\"/>"));
    ASSERT_TRUE(focus.Accept());
    const uint32_t again = focus.Read("<join n=\"again\"/>");
    ASSERT_NE(again, 0u);
    ASSERT_TRUE(focus.Answer(uri.c_str(), "cvl:a", again, "<joined/>"));
    ASSERT_TRUE(results_.WaitFor(before + 1));
    const std::vector<std::string> expected =
        row.inFlight ? std::vector<std::string>{"<left/>", "(null)", "<joined/>"}
                     : std::vector<std::string>{"<left/>", "<joined/>"};
    EXPECT_EQ(Bodies(), expected);
    EXPECT_NE(focus.received.find("<join n=\"again\"/>"), std::string::npos);
    EXPECT_EQ(focus.received.find("<join/>"), std::string::npos) << "the request in flight is not sent twice";
    CvlTransactionStatistics s;
    CvlTransactionManagerGetStatistics(&remote->manager, &s);
    EXPECT_EQ(s.requestSendFailures, row.inFlight ? 1u : 0u);
    EXPECT_EQ(s.requestsTimedOut, 0u);
    EXPECT_EQ(log_.Count("No response received"), 0);
    CvlRemoteEntityRemoveReference(remote);
  }
}

// A request still in the pending packet when the connection closes was
// never written: when its packet is due it goes out on a new connection,
// and is answered there. With the focus gone for good it fails as that
// connection fails, not at its time-out (time stands still here).
TEST_F(CvlProtocolStackNetworkTest, ARequestQueuedWhenTheFocusClosesGoesOutOnTheNextConnection) {
  Start(true, 20 * kMs);
  const struct {
    const char* what;
    bool focusStays;
  } rows[] = {{"the focus takes a new connection", true}, {"the focus is gone", false}};
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    results_.bodies.clear();
    log_.handler().Clear();
    RawPeer focus;
    const std::string uri = "cvl:focus" + std::to_string(++n);
    CvlRemoteEntity* remote = RemoteOf(&a_, a_.tcp, focus.port, uri.c_str());
    ASSERT_NE(remote, nullptr);
    ASSERT_TRUE(Send(remote, "<leave/>"));
    ASSERT_TRUE(focus.Accept());
    // Connected, the leave waits in the pending packet for its 20 ms.
    ASSERT_TRUE(KitWaitUntil([&] { return Queued(remote) == 1; }));
    Advance(20 * kMs);
    const uint32_t leave = focus.Read("<leave/>");
    ASSERT_NE(leave, 0u);
    ASSERT_TRUE(focus.Answer(uri.c_str(), "cvl:a", leave, "<left/>"));
    ASSERT_TRUE(results_.WaitFor(1));
    ASSERT_TRUE(Send(remote, "<join/>"));
    EXPECT_EQ(Queued(remote), 1u);
    focus.Close();
    if (!row.focusStays) {
      close(focus.listener);
      focus.listener = -1;
    }
    ASSERT_TRUE(KitWaitUntil([&] { return Unconnected(remote); }));
    Advance(20 * kMs);
    if (row.focusStays) {
      ASSERT_TRUE(focus.Accept()) << "nothing reconnects for the unsent join";
      // Connected again, the join waits in a new pending packet.
      ASSERT_TRUE(KitWaitUntil([&] { return Queued(remote) == 1; }));
      Advance(20 * kMs);
      const uint32_t join = focus.Read("<join/>");
      ASSERT_NE(join, 0u);
      ASSERT_TRUE(focus.Answer(uri.c_str(), "cvl:a", join, "<joined/>"));
    }
    ASSERT_TRUE(results_.WaitFor(2)) << "the join waits for a time-out that never comes";
    EXPECT_EQ(Bodies(), (std::vector<std::string>{"<left/>", row.focusStays ? "<joined/>" : "(null)"}));
    CvlTransactionStatistics s;
    CvlTransactionManagerGetStatistics(&remote->manager, &s);
    EXPECT_EQ(s.requestsSent, row.focusStays ? 2u : 1u);
    EXPECT_EQ(s.requestsTimedOut, 0u);
    CvlRemoteEntityRemoveReference(remote);
  }
}

// The focus's side: a request to a client known by its inbound connection
// alone fails at once when that client goes.
TEST_F(CvlProtocolStackNetworkTest, ARequestInFlightToAClientThatGoesFailsAtOnce) {
  Start(true);
  RawPeer client(b_.tcpPort);
  ASSERT_GE(client.fd, 0);
  ASSERT_TRUE(client.Write(Packet("cvl:p", "cvl:b", "<request transactionId=\"1\"><join/></request>")));
  ASSERT_TRUE(KitWaitUntil([&] { return b_.requests.load() == 1; }));
  CvlRemoteEntity* remote = nullptr;
  {
    std::lock_guard<std::mutex> lock(b_.mutex);
    ASSERT_EQ(b_.kept.size(), 1u);
    remote = b_.kept[0];
  }
  ASSERT_TRUE(Send(remote, "<notify/>"));
  ASSERT_NE(client.Read("<notify/>"), 0u);
  client.Close();
  ASSERT_TRUE(results_.WaitFor(1)) << "the request waits for a time-out that never comes";
  EXPECT_EQ(Bodies(), std::vector<std::string>{"(null)"});
  EXPECT_TRUE(Unconnected(remote));
  EXPECT_FALSE(Send(remote, "<notify/>")) << "no address: nothing reconnects";
}
