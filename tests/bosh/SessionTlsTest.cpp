// Sessions with TLS inside the tunnel: a client and a server session over two
// in-memory engines whose payloads a relay carries across; the handshake,
// data both ways, and a failed verification ending everything with
// ssl_error and SHUTDOWN.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <future>
#include <memory>
#include <string>

#include "FakeEngine.h"
#include "bosh/common/asio_thread_pool.h"
#include "bosh/common/error.h"
#include "bosh/common/session.h"
#include "bosh/common/ssl.h"
#include "support/HangLimit.h"
#include "support/TestTlsContexts.h"

namespace {

using boshtest::FakeEngine;

// Nothing crosses between the engines until a test calls Relay, so a test can inspect one side
// before the other has seen anything. The engines are declared after the pool whose io_service
// they use, and so are destroyed before it.
class SessionTlsTest : public ::testing::Test {
 protected:
  SessionTlsTest() : pool_(2) {
    pool_.start(false);
    client_engine_ = std::make_shared<FakeEngine>(pool_.io_service());
    server_engine_ = std::make_shared<FakeEngine>(pool_.io_service());
  }
  // The sessions go while the pool's threads still run, and the pool is joined before the members
  // they may touch are destroyed.
  ~SessionTlsTest() override {
    client_ = bosh::session();
    server_ = bosh::session();
    pool_.stop();
    pool_.join();
  }

  // Both lambdas refer to locals, so they must have run by the time Open returns. The contexts end
  // here while the sessions live on. Only the client gets a host, the name it checks the server's
  // certificate against.
  void Open(const std::string& host) {
    bosh::ssl::context server_context(contexts_.server());
    bosh::ssl::context client_context(contexts_.client());
    server_engine_->OnStrand([&] { server_ = bosh::session(server_engine_, &server_context, 1); });
    client_engine_->OnStrand([&] { client_ = bosh::session(client_engine_, &client_context, 0, host); });
  }

  // Carries payloads across until neither side sends more.
  void Relay() {
    for (;;) {
      // The single | makes both directions run in each round, where || would skip the second once
      // the first had moved something. Either order works, since another round follows any
      // movement.
      const bool moved = Move(*client_engine_, client_taken_, *server_engine_) |
                         Move(*server_engine_, server_taken_, *client_engine_);
      if (!moved) return;
    }
  }
  static bool Move(FakeEngine& from, std::size_t& taken, FakeEngine& to) {
    // Without this wait the list could miss payloads the strand is still about to send, and Relay
    // would stop too early.
    from.Sync();
    const auto sent = from.SentPayloads();
    bool moved = false;
    // SentPayloads returns the whole history, so taken remembers across calls how far it was
    // delivered: with 3 delivered and 5 sent, only indexes 3 and 4 go across.
    for (; taken < sent.size(); ++taken) {
      to.Deliver(sent[taken].bytes);
      moved = true;
    }
    return moved;
  }

  // The handler holds the bytes, so the buffer stays valid until the write completes. The promise
  // is shared because it cannot be copied along with the handler.
  std::future<boost::system::error_code> Write(bosh::session& s, const std::string& text) {
    auto bytes = std::make_shared<std::string>(text);
    auto done = std::make_shared<std::promise<boost::system::error_code>>();
    s.async_write(boost::asio::buffer(*bytes), [bytes, done](boost::system::error_code e) { done->set_value(e); });
    return done->get_future();
  }
  // One read yields whatever is there, up to 1024 bytes, so longer data needs several calls.
  std::future<std::pair<std::string, boost::system::error_code>> Read(bosh::session& s) {
    auto into = std::make_shared<std::string>(1024, '\0');
    auto done = std::make_shared<std::promise<std::pair<std::string, boost::system::error_code>>>();
    s.async_read_some(boost::asio::buffer(&(*into)[0], into->size()),
                      [into, done](std::size_t n, boost::system::error_code e) {
                        done->set_value({into->substr(0, n), e});
                      });
    return done->get_future();
  }
  // Bounds the wait so that a lost completion fails the test instead of hanging it. The default
  // value returned then would pass for success in an error_code, so the recorded failure is what
  // counts. A future can be passed only once, as get() empties it.
  template <class T>
  static T Get(std::future<T>& f) {
    if (f.wait_for(testsupport::kHangLimit) != std::future_status::ready) {
      ADD_FAILURE() << "operation never completed";
      return T();
    }
    return f.get();
  }

  testsupport::TestTlsContexts contexts_;
  bosh::asio_thread_pool pool_;
  std::shared_ptr<FakeEngine> client_engine_;
  std::shared_ptr<FakeEngine> server_engine_;
  std::size_t client_taken_ = 0;
  std::size_t server_taken_ = 0;
  bosh::session client_;
  bosh::session server_;
};

TEST_F(SessionTlsTest, HandshakeThenDataBothWays) {
  Open("localhost");
  // The client hello leaves before anything is written.
  ASSERT_FALSE(client_engine_->SentPayloads().empty());
  EXPECT_TRUE(server_engine_->SentPayloads().empty());
  // The reads and the write are started before the handshake has finished and must wait it out. An
  // error code that converts to false below means success.
  auto read_server = Read(server_);
  auto read_client = Read(client_);
  auto wrote = Write(client_, "up the tunnel");
  Relay();
  auto back = Write(server_, "and down");
  Relay();
  EXPECT_FALSE(Get(wrote));
  EXPECT_FALSE(Get(back));
  EXPECT_EQ(Get(read_server).first, "up the tunnel");
  EXPECT_EQ(Get(read_client).first, "and down");
  for (const auto& sent : client_engine_->SentPayloads()) EXPECT_EQ(sent.bytes.find("up the"), std::string::npos);
}

TEST_F(SessionTlsTest, FailedVerificationEndsEverythingWithSslError) {
  Open("wrong.example");
  auto read = Read(client_);
  // Queued before the handshake can fail, so it must end with the TLS error and not go out.
  auto wrote = Write(client_, "never in clear");
  Relay();
  const auto ssl_error = bosh::make_error(bosh::ssl_error);
  EXPECT_EQ(Get(read).second, ssl_error);
  EXPECT_EQ(Get(wrote), ssl_error);
  ASSERT_TRUE(client_engine_->WaitTerminated());
  EXPECT_EQ(client_engine_->Terminations(), std::vector<bosh::Error::Code>{bosh::Error::SHUTDOWN});
  // Even after the end has been reported, a new write gets ssl_error, where a plain session
  // answers "Invalid session".
  auto later = Write(client_, "x");
  EXPECT_EQ(Get(later), ssl_error);
}

// A write with TLS inside waits while the peer blocks sending, as a plain
// one does: TLS takes nothing, no record goes out, and the write completes
// only once the peer allows sending again.
TEST_F(SessionTlsTest, WriteWaitsWhileThePeerBlocksSending) {
  // The handshake is finished before the peer blocks, so the block is the only thing that can hold
  // the write back, and no handshake record disturbs the count of payloads.
  Open("localhost");
  auto read_server = Read(server_);
  Relay();
  client_engine_->PeerFlow(true);
  const std::size_t sent_before = client_engine_->SentPayloads().size();
  auto wrote = Write(client_, std::string(1000, 'w'));
  client_engine_->Sync();
  // A zero wait only polls. Sync has run before it, so the write has had its chance to complete.
  EXPECT_NE(wrote.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(client_engine_->SentPayloads().size(), sent_before);
  client_engine_->PeerFlow(false);
  Relay();
  EXPECT_FALSE(Get(wrote));
  EXPECT_EQ(Get(read_server).first, std::string(1000, 'w'));
}

// Writes that queued while the engine could not send leave, once it can,
// as one request of ciphertext rather than one request each.
TEST_F(SessionTlsTest, WritesQueuedWhileTheEngineCannotSendLeaveInOneRequest) {
  Open("localhost");
  auto read_server = Read(server_);
  // A full trip first shows that the handshake is over, so what is counted later is only the
  // queued data.
  auto first = Write(client_, "hello");
  Relay();
  EXPECT_FALSE(Get(first));
  EXPECT_EQ(Get(read_server).first, "hello");
  client_engine_->SetSendable(false);
  std::vector<std::future<boost::system::error_code>> writes;
  std::string all;
  for (int i = 0; i < 5; ++i) {
    const std::string piece(200, static_cast<char>('a' + i));
    all += piece;
    writes.push_back(Write(client_, piece));
  }
  // All five writes, 1000 bytes together, must be queued before sending is allowed, or an early
  // one could leave alone.
  client_engine_->Sync();
  const std::size_t before = client_engine_->SentPayloads().size();
  client_engine_->SetSendable(true);
  for (auto& w : writes) EXPECT_FALSE(Get(w));
  EXPECT_EQ(client_engine_->SentPayloads().size(), before + 1);
  std::string arrived;
  // The data may arrive in several reads. An error or an empty read ends the loop, and the
  // comparison below then reports what is missing.
  while (arrived.size() < all.size()) {
    auto more = Read(server_);
    Relay();
    const auto got = Get(more);
    if (got.second || got.first.empty()) break;
    arrived += got.first;
  }
  EXPECT_EQ(arrived, all);
}

}  // namespace
