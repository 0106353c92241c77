// TLS inside the tunnel: plaintext throughput of a client and a server codec
// over an in-memory relay, each way, against a bare OpenSSL pair over memory
// BIO pairs with the same contexts (so the same cipher) in the same run.
// Target: the codec pair at 0.8 of the bare pair or better.
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "bosh/common/ssl.h"
#include "support/TestTlsContexts.h"

namespace {

// 64 pieces of 16384 bytes, the largest plaintext a TLS record carries. A burst has to stay a
// multiple of the piece, as the loops send whole pieces and then check for exactly kBurst.
constexpr std::size_t kBurst = 1 << 20;
constexpr std::size_t kPiece = 16384;

using Contexts = testsupport::TestTlsContexts;

// Built on first use and then kept, so both benchmarks run with the same certificates and
// settings.
Contexts& Shared() {
  static Contexts contexts;
  return contexts;
}

// One side of the relay: ciphertext waits in out until Relay takes it, and decrypted bytes are
// only counted. The sinks capture this, so the object must stay where it is once Attach has run.
struct CodecEnd {
  std::unique_ptr<bosh::ssl::codec> codec;
  std::string out;
  std::size_t received = 0;
  void Attach() {
    codec->set_ciphertext_sink([this](boost::asio::const_buffer region) {
      out.append(static_cast<const char*>(region.data()), region.size());
      return region.size();
    });
    codec->set_plaintext_sink([this](const std::string& plain) { received += plain.size(); });
  }
};

// Runs until both sides are silent, which carries a whole handshake, since each delivery may make
// the receiver answer into its own out. Swapping the bytes out first leaves out free for anything
// appended while put_ssl runs.
void Relay(CodecEnd& a, CodecEnd& b) {
  while (!a.out.empty() || !b.out.empty()) {
    if (!a.out.empty()) {
      std::string moving;
      moving.swap(a.out);
      b.codec->put_ssl(moving);
    }
    if (!b.out.empty()) {
      std::string moving;
      moving.swap(b.out);
      a.codec->put_ssl(moving);
    }
  }
}

// state.range(0): 0 client to server, 1 server to client.
void BM_CodecPair(benchmark::State& state) {
  Contexts& contexts = Shared();
  bosh::ssl::context client_context(contexts.client());
  bosh::ssl::context server_context(contexts.server());
  CodecEnd client{client_context.create_codec(true, "localhost"), {}, 0};
  CodecEnd server{server_context.create_codec(false, ""), {}, 0};
  // The sinks come before the handshake starts, and both starts before Relay: with nothing in
  // either out, Relay would return at once.
  client.Attach();
  server.Attach();
  server.codec->start_handshake();
  client.codec->start_handshake();
  Relay(client, server);
  CodecEnd& from = state.range(0) == 0 ? client : server;
  CodecEnd& to = state.range(0) == 0 ? server : client;
  const std::string piece(kPiece, 'p');
  for (auto _ : state) {
    // received keeps growing over the handshake and all iterations, so each burst is checked by
    // difference.
    const std::size_t before = to.received;
    for (std::size_t sent = 0; sent < kBurst; sent += kPiece) {
      if (from.codec->write_plain(boost::asio::buffer(piece)) <= 0) state.SkipWithError("write refused");
      Relay(from, to);
    }
    if (to.received - before != kBurst) state.SkipWithError("bytes lost");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBurst));
}
BENCHMARK(BM_CodecPair)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

struct BareEnd {
  SSL* ssl = nullptr;
  BIO* network = nullptr;
  // The SSL takes over the internal half, while the network half stays with this object, which is
  // why the destructor frees the two separately. Size 0 picks OpenSSL's default buffer size.
  explicit BareEnd(SSL_CTX* ctx, bool client) : ssl(SSL_new(ctx)) {
    BIO* internal = nullptr;
    BIO_new_bio_pair(&internal, 0, &network, 0);
    SSL_set_bio(ssl, internal, internal);
    if (client) {
      // The client checks the server's certificate and that it names localhost, so a mismatch
      // fails the handshake.
      SSL_set_connect_state(ssl);
      SSL_set1_host(ssl, "localhost");
      SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    } else {
      SSL_set_accept_state(ssl);
    }
  }
  ~BareEnd() {
    SSL_free(ssl);
    BIO_free(network);
  }
};

// Moves ciphertext across in pieces of the same size as the codec's ring.
bool Move(BareEnd& from, BareEnd& to) {
  char buffer[16383];
  bool moved = false;
  int n;
  while ((n = BIO_read(from.network, buffer, sizeof buffer)) > 0) {
    int at = 0;
    while (at < n) {
      // The pair's buffer is bounded, so a write may be partial or refused. On refusal the
      // receiver's SSL_read consumes ciphertext to make room, and the same remainder is tried
      // again. Plaintext read into sink is not counted as received.
      const int w = BIO_write(to.network, buffer + at, n - at);
      if (w <= 0) {
        char sink[16384];
        while (SSL_read(to.ssl, sink, sizeof sink) > 0) {
        }
        continue;
      }
      at += w;
    }
    moved = true;
  }
  return moved;
}

void BM_BarePair(benchmark::State& state) {
  Contexts& contexts = Shared();
  BareEnd client(contexts.client(), true);
  BareEnd server(contexts.server(), false);
  char scratch[16384];
  // Each round lets both ends go as far as their input allows. A plain TLS 1.3 handshake takes
  // two: the hello and the server's flight in the first, the client's Finished in the second. The
  // limit of 10 ends a handshake that makes no progress.
  for (int round = 0; round < 10 && !(SSL_is_init_finished(client.ssl) && SSL_is_init_finished(server.ssl));
       ++round) {
    SSL_do_handshake(client.ssl);
    Move(client, server);
    SSL_do_handshake(server.ssl);
    Move(server, client);
  }
  // Session tickets and the like.
  SSL_read(client.ssl, scratch, sizeof scratch);
  BareEnd& from = state.range(0) == 0 ? client : server;
  BareEnd& to = state.range(0) == 0 ? server : client;
  const std::string piece(kPiece, 'p');
  for (auto _ : state) {
    std::size_t received = 0;
    for (std::size_t sent = 0; sent < kBurst; sent += kPiece) {
      if (SSL_write(from.ssl, piece.data(), static_cast<int>(piece.size())) <= 0) state.SkipWithError("write");
      // Moving and reading after each piece empties the bounded buffers before the next write.
      // SSL_read hands out at most one record per call, hence the loop until it has nothing more.
      Move(from, to);
      int n;
      while ((n = SSL_read(to.ssl, scratch, sizeof scratch)) > 0) received += static_cast<std::size_t>(n);
    }
    if (received != kBurst) state.SkipWithError("bytes lost");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBurst));
}
// Same arguments as BM_CodecPair, so the rows compare direction by direction.
BENCHMARK(BM_BarePair)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
