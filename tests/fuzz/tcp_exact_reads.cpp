// The transport's TCP connection reading a server's stream over a real
// loopback socket: exact reads with their read-ahead, takes of what is
// already held, plain reads, and bytes that came before the connection was
// handed over (a proxy's reply brings them along).
//
// Input: the number of operations, four piece sizes, how many of the
// stream's first bytes came early, the operations (kind and size), then
// the stream. The server sends the rest in those pieces, one more whenever
// a read waits, and then closes its side; once before any read in a
// second run.
//
// Checked: the bytes handed out, in order, are the stream; an exact read
// completes with all it asked for, or at the end of the stream with what
// was left (IO_CLOSED when nothing, IO_ERROR when part); a plain read with
// 1 to its size, or IO_CLOSED at the end; a take fills all of its buffer
// or takes nothing.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/fuzz/FuzzSockets.h"
#include "tests/fuzz/FuzzSupport.h"
#include "transport/Buffer.h"
#include "transport/TcpConnectionImpl.h"

namespace {

namespace nt = norv::transport;
using fuzzsupport::Check;
using fuzzsupport::RunUntil;

constexpr std::size_t kConfig = 6;

enum Kind { kExact = 0, kTake = 1, kRead = 2, kExactLarge = 3 };

struct Op {
  Kind kind;
  std::size_t size;
};

// The connection with the early bytes a proxy connection gives it.
class Connection : public nt::impl::TcpConnectionImpl {
 public:
  using TcpConnectionImpl::TcpConnectionImpl;
  using TcpConnectionImpl::SetEarlyBytes;
};

// A buffer of size bytes in two pieces when it can be, as a header and
// its payload might be.
nt::Buffer TwoPieces(std::size_t size) {
  auto bytes = std::make_shared<std::vector<char>>(size);
  const std::size_t first = size / 3;
  std::vector<nt::Buffer::value_type> pieces;
  if (first > 0) pieces.emplace_back(bytes->data(), first);
  pieces.emplace_back(bytes->data() + first, size - first);
  return nt::Buffer(std::move(pieces), bytes);
}

std::string Bytes(const nt::Buffer& buffer, std::size_t count) {
  std::string out;
  for (const auto& piece : buffer) {
    const std::size_t n = std::min(count - out.size(), piece.size());
    out.append(static_cast<const char*>(piece.data()), n);
    if (out.size() == count) break;
  }
  return out;
}

void Run(const std::vector<Op>& ops, const std::array<std::size_t, 4>& pieces, std::size_t early,
         const std::string& stream, bool upFront) {
  std::uint16_t port = 0;
  const int listener = fuzzsupport::LoopbackListener(port);
  auto io = std::make_shared<boost::asio::io_context>(1);
  auto connection = std::make_shared<Connection>(io, "TCP");
  std::optional<bool> connected;
  connection->Connect("127.0.0.1", port, [&](bool ok) { connected = ok; });
  const int peer = fuzzsupport::AcceptOne(*io, listener);
  RunUntil(*io, [&] { return connected.has_value(); });
  Check(*connected);
  connection->SetEarlyBytes(stream.substr(0, early));

  std::size_t sent = early;
  std::size_t piece = 0;
  bool ended = false;
  // One more piece of the stream, or the end of it.
  const auto sendMore = [&] {
    if (sent < stream.size()) {
      const std::size_t n = upFront ? stream.size() - sent : std::min(pieces[piece++ % 4], stream.size() - sent);
      fuzzsupport::SendAll(*io, peer, stream.substr(sent, n));
      sent += n;
    } else if (!ended) {
      shutdown(peer, SHUT_WR);
      ended = true;
    }
  };
  if (upFront) {
    sendMore();
    sendMore();
  }

  std::size_t at = 0;  // bytes of the stream handed out so far
  for (const Op& op : ops) {
    if (op.kind == kTake) {
      const nt::Buffer buffer = TwoPieces(op.size);
      if (connection->TakeHeld(buffer)) {
        Check(at + op.size <= stream.size() && Bytes(buffer, op.size) == stream.substr(at, op.size));
        at += op.size;
      }
      continue;
    }
    const nt::Buffer buffer = TwoPieces(op.size);
    std::optional<std::pair<unsigned, nt::IoStatus>> result;
    const nt::ReadCallback done = [&, buffer](const nt::Buffer& target, unsigned count, nt::IoStatus status) {
      Check(!result && target.data() == buffer.data());
      result.emplace(count, status);
    };
    if (op.kind == kRead) {
      connection->Read(buffer, done);
    } else {
      connection->ReadExactely(buffer, done);
    }
    RunUntil(*io, [&] {
      if (result) return true;
      sendMore();
      return false;
    });
    const auto [count, status] = *result;
    const std::size_t left = stream.size() - at;
    Check(count <= op.size && Bytes(buffer, count) == stream.substr(at, count));
    at += count;
    if (op.kind == kRead) {
      Check(status == nt::IO_OK ? count >= 1 : (status == nt::IO_CLOSED && count == 0 && left == 0));
    } else if (left >= op.size) {
      Check(status == nt::IO_OK && count == op.size);
    } else {
      Check(count == left && status == (left == 0 ? nt::IO_CLOSED : nt::IO_ERROR));
    }
    if (status != nt::IO_OK) break;
  }

  connection->Close();
  io->restart();
  io->poll();
  connection.reset();
  io->restart();
  io->poll();
  close(peer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kConfig) return 0;
  const std::size_t opCount = data[0] % 32;
  if (size < kConfig + opCount || size > kConfig + opCount + 256 * 1024) return 0;
  std::array<std::size_t, 4> pieces{};
  for (std::size_t i = 0; i < 4; ++i) pieces[i] = 1 + data[1 + i] * 16;
  std::vector<Op> ops;
  for (std::size_t i = 0; i < opCount; ++i) {
    const std::uint8_t b = data[kConfig + i];
    const Kind kind = static_cast<Kind>(b & 3);
    const std::size_t step = 1 + (b >> 2);
    ops.push_back(Op{kind == kExactLarge ? kExact : kind, kind == kExactLarge ? step * 1024 : step});
  }
  const std::string stream(reinterpret_cast<const char*>(data + kConfig + opCount), size - kConfig - opCount);
  const std::size_t early = std::min<std::size_t>(data[5], stream.size());
  Run(ops, pieces, early, stream, false);
  Run(ops, pieces, early, stream, true);
  return 0;
}
