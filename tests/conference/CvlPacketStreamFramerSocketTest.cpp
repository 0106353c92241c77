// The framer behind a kit TCP connection, fed by socat from a file of
// crafted frames, written in 3-byte blocks so that headers arrive split.

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "conference/CvlPacketStreamFramer.h"
#include "conference/FrameBytes.h"
#include "log/LogLevel.h"
#include "platform/kit/CvlSocketTimerLoop.h"
#include "platform/kit/CvlTcpTransport.h"
#include "platform/kit/CvlTransport.h"
#include "platform/kit/CvlTransportAddress.h"
#include "support/HangLimit.h"
#include "support/LogCapture.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace {


// One accepted connection with its framer; packets are put together from
// the pieces the framer hands on.
struct Peer {
  CvlPacketStreamFramer framer;
  // Payload of the packet under way, emptied once its last piece has come.
  std::string piece;
};

// Runs the bytes of accepted connections through their framers on the loop thread and notes the
// outcome as text events. The test thread reads those under mutex_.
class FramerServer {
 public:
  FramerServer() {
    CvlSocketTimerLoopConstruct(&loop_, "Sockets/Timers", 0, nullptr);
    tcp_ = CvlTcpTransportCreate(&loop_, nullptr);
    CvlTransportAddress local;
    // Port 0 lets the system pick a free port; Port() asks the socket which one it was.
    CvlTransportAddressConstructFromText(&local, tcp_, "127.0.0.1:0", nullptr);
    socket_ = tcp_->ops->createSocket(tcp_, &local);
    CvlTransportAddressDestruct(&local);
    handler_.accepted = [](CvlSocket*, CvlConnection*, CvlTransport*, void* self) -> void* {
      auto* peer = new Peer;
      CvlPacketStreamFramerConstruct(&peer->framer, false, nullptr);
      static_cast<FramerServer*>(self)->peers_.push_back(peer);
      // The returned peer comes back as the user argument of the data handler. It stays in peers_
      // after its connection has gone, and the destructor deletes it.
      return peer;
    };
    handler_.data = [](CvlConnection* c, void* user, const uint8_t* bytes, size_t count, bool, void* self) {
      auto* server = static_cast<FramerServer*>(self);
      auto* peer = static_cast<Peer*>(user);
      // Set before receive, because Deliver is handed the server as its context and has no other
      // way to find the peer.
      server->current_ = peer;
      if (!peer->framer.framer.receive(&peer->framer.framer, bytes, count, Deliver, server)) {
        // A malformed stream: the connection goes.
        server->socket_->ops->destroyConnection(server->socket_, c);
        // Noted after destroyConnection, so a test woken by this event does not tear the server
        // down in the middle of that call.
        server->Note("closed: malformed");
      }
    };
    handler_.closed = [](CvlConnection* c, void*, void* self) {
      auto* server = static_cast<FramerServer*>(self);
      server->socket_->ops->destroyConnection(server->socket_, c);
      server->Note("closed by peer");
    };
    handler_.context = this;
    // Comes last: callbacks may arrive on the loop thread from here on, and they need the handler
    // complete with its context.
    socket_->ops->listen(socket_, &handler_);
  }
  ~FramerServer() {
    // The order matters: the socket goes while its loop and transport still exist, then the loop
    // ends, and after that the peers can be deleted without a lock, since no callback can use them
    // any more.
    tcp_->ops->destroySocket(tcp_, socket_);
    CvlSocketTimerLoopDestruct(&loop_);
    CvlTcpTransportDestroy(tcp_);
    for (Peer* p : peers_) {
      CvlPacketStreamFramerDestruct(&p->framer);
      delete p;
    }
  }
  std::string Port() {
    CvlTransportAddress a;
    socket_->ops->localAddress(socket_, &a);
    const std::string port = std::to_string(CvlTransportAddressPort(&a));
    CvlTransportAddressDestruct(&a);
    return port;
  }
  bool WaitClosed() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, testsupport::kHangLimit, [&] {
      // A prefix match, so both "closed by peer" and "closed: malformed" end the wait. The result
      // is false if neither comes within the limit.
      for (const auto& e : events_)
        if (e.rfind("closed", 0) == 0) return true;
      return false;
    });
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  // Joins the pieces until one is marked complete: "<b>" from a frame with flag 1 and then "</b>"
  // give the single event "packet <b></b>". Pieces may be split anywhere, so the events don't
  // depend on how TCP cut the stream.
  static void Deliver(CvlFramer*, const uint8_t* bytes, size_t count, bool complete, void* self) {
    auto* server = static_cast<FramerServer*>(self);
    Peer* peer = server->current_;
    peer->piece.append(reinterpret_cast<const char*>(bytes), count);
    if (complete) {
      server->Note("packet " + peer->piece);
      peer->piece.clear();
    }
  }
  void Note(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }

  CvlSocketTimerLoop loop_;
  CvlTransport* tcp_;
  CvlSocket* socket_;
  CvlConnectionHandler handler_{};
  std::vector<Peer*> peers_;  // touched on the loop thread only, until the loop ends
  Peer* current_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

TEST(CvlPacketStreamFramerSocketTest, CraftedStreamsFromSocat) {
  struct Row {
    const char* what;
    std::string bytes;
    std::vector<std::string> events;
    bool malformed;
  };
  // The malformed rows begin with a good frame, to show that a packet ahead of the bad header is
  // still delivered. In the first row Header(0) stands between two finished packets and gives no
  // event.
  const Row rows[] = {
      {"split, concatenated and zero-length frames",
       Frame("<a/>") + Frame("<b>", 1) + Frame("</b>") + Header(0) + Frame("<c/>"),
       {"packet <a/>", "packet <b></b>", "packet <c/>", "closed by peer"},
       false},
      {"third byte not 0", Frame("<a/>") + Header(1, 0, 7) + "x", {"packet <a/>", "closed: malformed"}, true},
      {"flag 2", Frame("<a/>") + Header(1, 2) + "x", {"packet <a/>", "closed: malformed"}, true},
      {"above the receive limit", Frame("<a/>") + Header(2 * 1024 * 1024) + "x", {"packet <a/>", "closed: malformed"},
       true},
  };
  testsupport::TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    testsupport::LogCapture log;
    const std::string file = dir.path() + "/frames.bin";
    // The temporary stream is closed at the end of this statement, so the file is fully written
    // before socat opens it.
    std::ofstream(file, std::ios::binary) << row.bytes;
    // Declared after log, so the server and its loop thread are gone before the capture ends.
    FramerServer server;
    // Its status may tell of a reset when we close a malformed stream first.
    ASSERT_NE(testsupport::RunProgramWithin({"socat", "-b", "3", "-u", "FILE:" + file, "TCP:127.0.0.1:" + server.Port()},
                                            testsupport::kHangLimit),
              -1);
    // socat may exit while the loop thread still has bytes to handle; the closing event comes
    // after all packet events, so the list is complete from here.
    ASSERT_TRUE(server.WaitClosed());
    EXPECT_EQ(server.Events(), row.events);
    EXPECT_EQ(log.Count("CvlTransport: Malformed header on packet stream", norv::log::ERROR), row.malformed ? 1 : 0);
  }
}

}  // namespace
