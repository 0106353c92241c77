// Round trips of 2 KB packets over loopback TCP: framed by the packet stream
// framer and carried by the conference kit's TCP transport on its
// Sockets/Timers loop (echoed by a kit server that re-frames each packet),
// against a plain pair of blocking sockets echoing the same bytes, same run.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "BlockingSocketPair.h"
#include "conference/CvlPacketStreamFramer.h"
#include "platform/kit/CvlSocketTimerLoop.h"
#include "platform/kit/CvlTcpTransport.h"
#include "platform/kit/CvlTransport.h"
#include "platform/kit/CvlTransportAddress.h"

namespace {

// Times a 2048 byte packet crossing loopback TCP and coming back, through the kit's framer and
// transport and through plain blocking sockets. KitPair holds both ends on one loop: RoundTrip
// frames and sends a packet, the server's data callback returns it, and the client's data callback
// counts the answer and wakes the waiting benchmark thread. The connected flag and the answer
// count pass between callbacks and waiter under one mutex. The blocking variant sends frames of
// equal length to an echo thread, so both report the same bytes per iteration.
constexpr size_t kPacket = 2048;

// Adapter between framer and transport: the framer hands back the opaque pointer given to
// CvlPacketStreamFramerSend, which must therefore be a CvlConnection, and gets the result of sendv
// as its own.
bool SendThrough(CvlFramer*, const CvlBuffer* list, size_t entries, void* connection) {
  auto* c = static_cast<CvlConnection*>(connection);
  return c->ops->sendv(c, list, entries);
}

struct Side {
  CvlPacketStreamFramer framer;
  // Null until the accepted callback sets it on the server side, or createConnection returns it on
  // the client side.
  CvlConnection* connection = nullptr;
};

struct KitPair {
  CvlSocketTimerLoop loop;
  CvlTransport* tcp = nullptr;
  CvlSocket* server = nullptr;
  CvlSocket* client = nullptr;
  Side serverSide, clientSide;
  CvlConnectionHandler serverHandler{}, clientHandler{};
  // Guards answers and connected; both are changed under it and announced through answered.
  std::mutex mutex;
  std::condition_variable answered;
  long answers = 0;
  bool connected = false;

  KitPair() {
    CvlSocketTimerLoopConstruct(&loop, "Sockets/Timers", 0, nullptr);
    tcp = CvlTcpTransportCreate(&loop, nullptr);
    CvlPacketStreamFramerConstruct(&serverSide.framer, true, nullptr);
    CvlPacketStreamFramerConstruct(&clientSide.framer, true, nullptr);
    CvlTransportAddress local;
    // Port 0 lets the system choose a free port, so the client has to ask the listening socket for
    // its real address below.
    CvlTransportAddressConstructFromText(&local, tcp, "127.0.0.1:0", nullptr);
    server = tcp->ops->createSocket(tcp, &local);
    CvlTransportAddressDestruct(&local);
    serverHandler.accepted = [](CvlSocket*, CvlConnection* c, CvlTransport*, void* self) -> void* {
      static_cast<KitPair*>(self)->serverSide.connection = c;
      return self;
    };
    // The server sends every whole packet back, framed again.
    serverHandler.data = [](CvlConnection*, void*, const uint8_t* bytes, size_t count, bool, void* self) {
      auto* pair = static_cast<KitPair*>(self);
      // TCP keeps no packet boundaries, so a chunk may hold part of a packet or several. The
      // framer collects the bytes and runs the inner callback for each packet it completes.
      pair->serverSide.framer.framer.receive(
          &pair->serverSide.framer.framer, bytes, count,
          [](CvlFramer* f, const uint8_t* packet, size_t n, bool, void* user) {
            const CvlBuffer one = {packet, n};
            CvlPacketStreamFramerSend(f, &one, 1, true, SendThrough,
                                      static_cast<KitPair*>(user)->serverSide.connection);
          },
          pair);
    };
    // The callbacks capture nothing and find the pair through this pointer, so the KitPair must
    // stay at its address while they can still run. The handler is filled in before listen
    // receives it.
    serverHandler.context = this;
    server->ops->listen(server, &serverHandler);

    CvlTransportAddress none;
    CvlTransportAddressConstruct(&none, tcp, nullptr);
    client = tcp->ops->createSocket(tcp, &none);
    CvlTransportAddressDestruct(&none);
    clientHandler.connectComplete = [](CvlConnection*, void*, bool, void* self) {
      auto* pair = static_cast<KitPair*>(self);
      std::lock_guard<std::mutex> lock(pair->mutex);
      pair->connected = true;
      pair->answered.notify_all();
    };
    clientHandler.data = [](CvlConnection*, void*, const uint8_t* bytes, size_t count, bool, void* self) {
      auto* pair = static_cast<KitPair*>(self);
      pair->clientSide.framer.framer.receive(
          &pair->clientSide.framer.framer, bytes, count,
          [](CvlFramer*, const uint8_t*, size_t, bool, void* user) {
            auto* p = static_cast<KitPair*>(user);
            std::lock_guard<std::mutex> lock(p->mutex);
            ++p->answers;
            p->answered.notify_all();
          },
          pair);
    };
    clientHandler.context = this;
    client->ops->listen(client, &clientHandler);
    CvlTransportAddress to;
    server->ops->localAddress(server, &to);
    int status = 0;
    clientSide.connection = client->ops->createConnection(client, &to, this, &status);
    CvlTransportAddressDestruct(&to);
    std::unique_lock<std::mutex> lock(mutex);
    // The connection may complete before this lock is taken. The wait still ends, because its
    // predicate tests the flag and does not depend on catching the notification.
    if (status == CVL_CONNECTION_CONNECTING) answered.wait(lock, [&] { return connected; });
  }

  // Connections go before their sockets, and sockets before the loop and the transport. The
  // framers are destructed last because the data callbacks feed them.
  ~KitPair() {
    client->ops->destroyConnection(client, clientSide.connection);
    // Still null if no connection was ever accepted.
    if (serverSide.connection) server->ops->destroyConnection(server, serverSide.connection);
    tcp->ops->destroySocket(tcp, client);
    tcp->ops->destroySocket(tcp, server);
    CvlSocketTimerLoopDestruct(&loop);
    CvlTcpTransportDestroy(tcp);
    CvlPacketStreamFramerDestruct(&serverSide.framer);
    CvlPacketStreamFramerDestruct(&clientSide.framer);
  }

  void RoundTrip(const std::string& packet) {
    long before;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The count is read before sending. With 4 answers so far, the echo raises it to 5 and the
      // wait ends; read after a fast echo, it would already be 5 and the wait would want a sixth
      // answer that nobody sends. The lock is released before the send, since the client callback
      // needs it to count.
      before = answers;
    }
    const CvlBuffer one = {packet.data(), packet.size()};
    CvlPacketStreamFramerSend(&clientSide.framer.framer, &one, 1, true, SendThrough, clientSide.connection);
    std::unique_lock<std::mutex> lock(mutex);
    answered.wait(lock, [&] { return answers > before; });
  }
};

void KitFramedRoundTrip(benchmark::State& state) {
  KitPair pair;
  const std::string packet(kPacket, 'p');
  for (auto _ : state) pair.RoundTrip(packet);
  state.SetItemsProcessed(state.iterations());
  // Each iteration counts the 8 framing bytes and both directions: 2 * (2048 + 8) = 4112 bytes.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(2 * (kPacket + 8)));
}

// The same bytes (a frame of 8 + 2048) echoed by a thread on blocking sockets.
void BlockingSocketRoundTrip(benchmark::State& state) {
  BlockingSocketPair pair;
  const int client = pair.client, server = pair.server;
  std::thread echo([server] {
    std::string frame(kPacket + 8, '\0');
    // Runs until a read or write fails, which is how the thread learns that the benchmark is over.
    while (ReadAll(server, &frame[0], frame.size()) && WriteAll(server, frame.data(), frame.size())) {
    }
  });
  std::string frame(kPacket + 8, 'p');
  for (auto _ : state) {
    WriteAll(client, frame.data(), frame.size());
    ReadAll(client, &frame[0], frame.size());
  }
  // Must come before join: the echo thread is blocked reading the next frame and would otherwise
  // never return.
  pair.Shutdown();
  echo.join();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(2 * (kPacket + 8)));
}

}  // namespace

// Wall time is used because the benchmark thread spends much of each round trip blocked, which its
// CPU time would not show.
BENCHMARK(KitFramedRoundTrip)->UseRealTime();
BENCHMARK(BlockingSocketRoundTrip)->UseRealTime();
