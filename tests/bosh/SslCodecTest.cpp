// TLS inside the tunnel: the ciphertext ring, a client and a server codec
// over an in-memory relay (certificates from a test authority), peer
// verification, the peer's close, the process-wide context, and interop
// with `openssl s_server` and `s_client` over a socket relay.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <stdexcept>
#include <string>

#include "bosh/common/ssl.h"
#include "support/ChildProcess.h"
#include "support/HangLimit.h"
#include "support/ProxyFixture.h"
#include "support/TestCa.h"
#include "support/TestTlsContexts.h"

namespace {

using bosh::ssl::codec;
using bosh::ssl::ring_buffer;

// One of the 16384 slots stays unused, so that equal indexes can only mean an empty ring. A region
// is one contiguous piece: after 100 bytes are consumed, 100 are free, but only 1 lies before the
// array's end. Committing it wraps the write index to 0, and the other 99 become visible.
TEST(RingBufferTest, RegionsFollowTheIndexes) {
  ring_buffer ring;
  EXPECT_EQ(ring.free_region().size(), 16383u);
  ring.commit(16383);
  EXPECT_EQ(ring.free_region().size(), 0u);
  EXPECT_EQ(ring.data_region().size(), 16383u);
  ring.consume(100);
  EXPECT_EQ(ring.free_region().size(), 1u);
  EXPECT_EQ(ring.write_index(), 16383u);
  ring.commit(1);
  EXPECT_EQ(ring.write_index(), 0u);
  EXPECT_EQ(ring.free_region().size(), 99u);
  // Stored bytes now wrap: the data region ends at the array's end.
  EXPECT_EQ(ring.data_region().size(), 16384u - 100u);
}

// Without the reset both indexes would stay at 500 and the free region would be only the 15884
// bytes up to the array's end.
TEST(RingBufferTest, ConsumingEverythingResetsBothIndexes) {
  ring_buffer ring;
  ring.commit(500);
  ring.consume(200);
  ring.consume(300);
  EXPECT_EQ(ring.read_index(), 0u);
  EXPECT_EQ(ring.write_index(), 0u);
  EXPECT_EQ(ring.free_region().size(), 16383u);
  EXPECT_TRUE(ring.empty());
}

// Committing more than is free or consuming more than is stored throws and leaves the indexes as
// they were.
TEST(RingBufferTest, MisuseIsAnInternalFaultNotCorruption) {
  ring_buffer ring;
  EXPECT_THROW(ring.commit(16384), std::logic_error);
  EXPECT_THROW(ring.consume(1), std::logic_error);
  EXPECT_TRUE(ring.empty());
}

TEST(SslContextTest, NullContextThrowsAndLeavesNoGlobal) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  bosh::ssl::reset_global_context(ctx);
  std::shared_ptr<const bosh::ssl::context> held = bosh::ssl::global_context();
  ASSERT_TRUE(held);
  try {
    bosh::ssl::reset_global_context(nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to create SSL context");
  }
  // The failed reset has still dropped the previous context; it does not stay in place as a
  // fallback.
  EXPECT_FALSE(bosh::ssl::global_context());
  // Whoever held the old one still has a usable context.
  EXPECT_EQ(held->native_handle(), ctx);
  // The wrapper lets go first, then the test gives up the reference it got from SSL_CTX_new.
  held.reset();
  SSL_CTX_free(ctx);
}

using Contexts = testsupport::TestTlsContexts;

// One end of the relay: what its codec emitted, what it decrypted, whether
// it failed or saw the peer close.
struct End {
  std::unique_ptr<codec> c;
  std::deque<std::string> out;
  std::size_t largest_chunk = 0;
  std::string plain;
  int errors = 0;
  int closes = 0;

  // The callbacks capture this, so an End must stay at its address once attached. It must be
  // attached before the handshake starts, because the client emits its first record right away.
  void Attach() {
    c->set_ciphertext_sink([this](boost::asio::const_buffer region) {
      // The bytes are copied because the region belongs to the codec. Returning the full size
      // tells it that everything was taken.
      out.emplace_back(static_cast<const char*>(region.data()), region.size());
      largest_chunk = std::max(largest_chunk, region.size());
      return region.size();
    });
    c->set_plaintext_sink([this](const std::string& p) { plain += p; });
    c->set_error_callback([this] { ++errors; });
    c->set_closed_callback([this] { ++closes; });
  }
};

// Both codecs run on the test's own thread and their output waits in queues, so the test decides
// when each side sees the other's bytes.
class CodecRelayTest : public ::testing::Test {
 protected:
  // The contexts are locals, so the codecs must keep working after them. The server gets an empty
  // host since it has no name to check.
  void Make(const std::string& host) {
    bosh::ssl::context client_context(contexts_.client());
    bosh::ssl::context server_context(contexts_.server());
    client_.c = client_context.create_codec(true, host);
    server_.c = server_context.create_codec(false, "");
    client_.Attach();
    server_.Attach();
  }
  // Moves everything queued each way, all chunks of one side as one
  // delivery, until both sides are quiet.
  void Pump() {
    // Each delivery may make the receiver emit an answer, so both queues are looked at again after
    // every round.
    while (!client_.out.empty() || !server_.out.empty()) {
      Deliver(client_, server_);
      Deliver(server_, client_);
    }
  }
  // The queue is emptied into one string before the codec is called. One put_ssl call may
  // therefore carry many records, or far more than the codec can buffer at once.
  static void Deliver(End& from, End& to) {
    std::string joined;
    while (!from.out.empty()) {
      joined += from.out.front();
      from.out.pop_front();
    }
    if (!joined.empty()) to.c->put_ssl(joined);
  }
  // write_plain may take only part of a piece, so the loop advances by what it returned. Call this
  // after the handshake: before it TLS takes nothing, and the assertion is what keeps a 0 from
  // looping forever.
  static void WriteAll(End& end, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      const std::size_t piece = std::min<std::size_t>(65536, data.size() - done);
      const int n = end.c->write_plain(boost::asio::buffer(data.data() + done, piece));
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
  }

  Contexts contexts_;
  End client_;
  End server_;
};

TEST_F(CodecRelayTest, ClientHelloIsTheFirstPayload) {
  Make("localhost");
  // A server has nothing to say until it has seen a client hello, so only the second start may
  // produce output.
  server_.c->start_handshake();
  EXPECT_TRUE(server_.out.empty());
  client_.c->start_handshake();
  ASSERT_FALSE(client_.out.empty());
  EXPECT_EQ(static_cast<unsigned char>(client_.out.front()[0]), 0x16);  // a handshake record
}

TEST_F(CodecRelayTest, TenMegabytesCrossBothWaysIntact) {
  Make("localhost");
  server_.c->start_handshake();
  client_.c->start_handshake();
  Pump();
  std::string up(10 * 1024 * 1024, '\0');
  std::string down(10 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < up.size(); ++i) {
    // The two directions carry different patterns, so data handed back to its own sender would
    // show.
    up[i] = static_cast<char>(i * 7 + 1);
    down[i] = static_cast<char>(i * 13 + 5);
  }
  // Writes land in chunks; each delivery is far larger than the pair's
  // 17 KiB buffer.
  for (std::size_t at = 0; at < up.size(); at += 1 << 20) {
    // Both sides write a full MiB before anything is delivered, so each codec has output waiting
    // while it takes in the other's.
    WriteAll(client_, up.substr(at, 1 << 20));
    WriteAll(server_, down.substr(at, 1 << 20));
    Pump();
  }
  EXPECT_EQ(server_.plain.size(), up.size());
  // Compared inside EXPECT_TRUE so that a failure does not print ten megabytes.
  EXPECT_TRUE(server_.plain == up);
  EXPECT_EQ(client_.plain.size(), down.size());
  EXPECT_TRUE(client_.plain == down);
  // No chunk can exceed the most the ciphertext ring can hold.
  EXPECT_LE(client_.largest_chunk, 16383u);
  EXPECT_LE(server_.largest_chunk, 16383u);
  EXPECT_EQ(client_.errors + server_.errors, 0);
}

TEST_F(CodecRelayTest, AddressLiteralIsVerifiedToo) {
  // A literal address has to match the certificate as an address, not as a host name.
  Make("127.0.0.1");
  server_.c->start_handshake();
  client_.c->start_handshake();
  Pump();
  WriteAll(client_, "ping");
  Pump();
  EXPECT_EQ(server_.plain, "ping");
  EXPECT_EQ(client_.errors, 0);
}

TEST_F(CodecRelayTest, MismatchingHostFailsTheHandshake) {
  Make("other.example");
  server_.c->start_handshake();
  client_.c->start_handshake();
  Pump();
  // The failure is reported exactly once, although Pump may go on delivering. A write afterwards
  // returns 0, the same as before the handshake, so only the error callback tells the two apart.
  EXPECT_EQ(client_.errors, 1);
  EXPECT_EQ(client_.c->write_plain(boost::asio::buffer("x", 1)), 0);
}

TEST(CodecVerifyTest, UntrustedCertificateFailsTheHandshake) {
  // The leaf signs itself, so the client finds no path to an authority it knows, even though the
  // host name is the usual one.
  testsupport::TestCa::LeafOptions self_signed;
  self_signed.selfSigned = true;
  Contexts contexts(self_signed);
  bosh::ssl::context client_context(contexts.client());
  bosh::ssl::context server_context(contexts.server());
  End client;
  client.c = client_context.create_codec(true, "localhost");
  End server;
  server.c = server_context.create_codec(false, "");
  client.Attach();
  server.Attach();
  client.c->start_handshake();
  // Here each chunk is its own delivery, unlike in Pump. The limit of ten rounds ends the test
  // even if the two sides kept answering each other.
  for (int round = 0; round < 10 && (!client.out.empty() || !server.out.empty()); ++round) {
    while (!client.out.empty()) {
      server.c->put_ssl(client.out.front());
      client.out.pop_front();
    }
    while (!server.out.empty()) {
      client.c->put_ssl(server.out.front());
      server.out.pop_front();
    }
  }
  EXPECT_EQ(client.errors, 1);
  EXPECT_EQ(client.plain, "");
}

TEST(CodecVerifyTest, ClientWithoutHostIsRefused) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  bosh::ssl::context context(ctx);
  // Without a host the client could not check whose certificate it gets, so no codec is made at
  // all.
  EXPECT_THROW(context.create_codec(true, ""), std::runtime_error);
  SSL_CTX_free(ctx);
}

// The peer's close_notify ends the reading side; nothing may follow it.
TEST_F(CodecRelayTest, PeerCloseEndsReadingAndLaterRecordsFail) {
  // A bare OpenSSL server over its own BIO pair sends the close.
  SSL* bare = SSL_new(contexts_.server());
  BIO* internal = nullptr;
  BIO* network = nullptr;
  // A size of 0 selects OpenSSL's default buffer. What bare writes to internal is read from
  // network, and the other way round.
  ASSERT_EQ(BIO_new_bio_pair(&internal, 0, &network, 0), 1);
  // Passing the same BIO for both directions hands over one reference, so SSL_free releases
  // internal and the test frees only network.
  SSL_set_bio(bare, internal, internal);
  SSL_set_accept_state(bare);
  bosh::ssl::context client_context(contexts_.client());
  client_.c = client_context.create_codec(true, "localhost");
  client_.Attach();
  auto bare_out = [&] {
    std::string bytes;
    char buffer[16384];
    int n;
    while ((n = BIO_read(network, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(n));
    return bytes;
  };
  // SSL_read is called for its side effect: it processes the handshake records just written. Its
  // result does not matter, as there is usually no application data yet.
  auto bare_in = [&](std::deque<std::string>& from) {
    while (!from.empty()) {
      BIO_write(network, from.front().data(), static_cast<int>(from.front().size()));
      from.pop_front();
    }
    char scratch[1024];
    SSL_read(bare, scratch, sizeof scratch);
  };
  client_.c->start_handshake();
  // Four exchanges are enough for the handshake; the assertion after the loop checks that it did
  // finish.
  for (int round = 0; round < 4; ++round) {
    bare_in(client_.out);
    const std::string reply = bare_out();
    if (!reply.empty()) client_.c->put_ssl(reply);
  }
  ASSERT_EQ(SSL_is_init_finished(bare), 1);
  SSL_write(bare, "last", 4);
  SSL_shutdown(bare);
  // The data and the close arrive in one delivery. The data must come out first, and the close
  // counts as an orderly end, not as an error.
  client_.c->put_ssl(bare_out());
  EXPECT_EQ(client_.plain, "last");
  EXPECT_EQ(client_.closes, 1);
  EXPECT_EQ(client_.errors, 0);
  EXPECT_TRUE(client_.c->peer_closed());
  // A record header for application data with length 5, followed by five bytes. After the close it
  // must raise an error and add nothing to the plain text.
  client_.c->put_ssl(std::string("\x17\x03\x03\x00\x05hello", 10));
  EXPECT_EQ(client_.errors, 1);
  EXPECT_EQ(client_.plain, "last");
  SSL_free(bare);
  BIO_free(network);
}

// A codec bridged to a TCP socket: ciphertext both ways through the socket.
class SocketBridge {
 public:
  // Replaces the ciphertext sink that Attach installed, so build the bridge after Attach and
  // before start_handshake, or the first records would land in the End's queue. The bridge owns
  // the descriptor and closes it.
  SocketBridge(int fd, End& end) : fd_(fd), end_(end) {
    end_.c->set_ciphertext_sink([this](boost::asio::const_buffer region) {
      const char* p = static_cast<const char*>(region.data());
      std::size_t left = region.size();
      while (left > 0) {
        // send may take only part of the region, hence the loop. MSG_NOSIGNAL turns a closed
        // connection into an error return instead of a signal that would kill the test process.
        const ssize_t n = ::send(fd_, p, left, MSG_NOSIGNAL);
        // The type is spelled out because both returns of the lambda must deduce to std::size_t.
        if (n <= 0) return std::size_t{0};
        p += n;
        left -= static_cast<std::size_t>(n);
      }
      return region.size();
    });
  }
  ~SocketBridge() { ::close(fd_); }
  // Feeds received ciphertext until the decrypted text contains wanted.
  bool PumpUntil(const std::string& wanted) {
    while (end_.plain.find(wanted) == std::string::npos) {
      if (!FeedOnce()) return false;
    }
    return true;
  }
  // Writes once TLS takes the bytes (after the handshake).
  bool Write(const std::string& plain) {
    // A 0 means TLS cannot take data yet, so received bytes are fed in to move the handshake along
    // before trying again.
    while (end_.c->write_plain(boost::asio::buffer(plain)) == 0) {
      if (!FeedOnce()) return false;
    }
    return true;
  }
  // Returns false on a timeout, on the end of the stream, on a socket error and when the codec
  // reports an error, so the loops above end in each case.
  bool FeedOnce() {
    char buffer[16384];
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(testsupport::kHangLimit.count() * 1000));
    if (ready <= 0) return false;
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    end_.c->put_ssl(std::string(buffer, static_cast<std::size_t>(n)));
    return end_.errors == 0;
  }

 private:
  int fd_;
  End& end_;
};

// Returns -1 if the connection fails; otherwise the caller owns the descriptor.
int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The port is left at 0, so the system picks a free one, and getsockname then tells which. The
// socket already listens on return, so a client started afterwards can connect before accept is
// called.
int ListenLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(fd, 1);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

TEST(CodecInteropTest, ClientCodecTalksToOpensslServer) {
  Contexts contexts;
  const int port = testsupport::FreeLoopbackPort();
  // With -rev the server sends each line back reversed, so "tunnel" returns as "lennut". The
  // newline in the message is needed to complete the line.
  testsupport::ChildProcess server({"openssl", "s_server", "-rev", "-accept", "127.0.0.1:" + std::to_string(port),
                                    "-cert", contexts.leaf().certPath, "-key", contexts.leaf().keyPath});
  ASSERT_TRUE(server.ok());
  // Connecting before the server listens would be refused, so its ready message is awaited first.
  ASSERT_TRUE(server.ReadUntil("ACCEPT", testsupport::kHangLimit)) << server.output();
  const int fd = ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  bosh::ssl::context context(contexts.client());
  End end;
  end.c = context.create_codec(true, "localhost");
  end.Attach();
  SocketBridge bridge(fd, end);
  end.c->start_handshake();
  ASSERT_TRUE(bridge.Write("tunnel\n")) << end.plain;
  EXPECT_TRUE(bridge.PumpUntil("lennut")) << end.plain;
  EXPECT_EQ(end.errors, 0);
}

TEST(CodecInteropTest, ServerCodecAcceptsOpensslClient) {
  Contexts contexts;
  int port = 0;
  const int listener = ListenLoopback(port);
  // -verify_return_error makes s_client give up on a bad certificate instead of going on, so data
  // arriving proves that it accepted the codec's certificate. -quiet keeps session details out of
  // the output searched below.
  testsupport::ChildProcess client({"openssl", "s_client", "-quiet", "-connect", "127.0.0.1:" + std::to_string(port),
                                    "-CAfile", contexts.ca().caPath(), "-servername", "localhost",
                                    "-verify_return_error"});
  ASSERT_TRUE(client.ok());
  pollfd p{listener, POLLIN, 0};
  // accept would block forever if the client never connected; polling first bounds the wait.
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(testsupport::kHangLimit.count() * 1000)), 1);
  const int fd = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  ASSERT_GE(fd, 0);
  bosh::ssl::context context(contexts.server());
  End end;
  end.c = context.create_codec(false, "");
  end.Attach();
  SocketBridge bridge(fd, end);
  end.c->start_handshake();
  // Written to the client's input at once; it is sent only after the handshake, which PumpUntil
  // drives from this side.
  ASSERT_TRUE(client.Write("from s_client\n"));
  EXPECT_TRUE(bridge.PumpUntil("from s_client\n")) << client.output();
  ASSERT_TRUE(bridge.Write("from codec\n"));
  EXPECT_TRUE(client.ReadUntil("from codec", testsupport::kHangLimit)) << client.output();
}

}  // namespace
