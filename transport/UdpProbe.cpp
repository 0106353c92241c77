/*
 * Tests whether a UDP target answers, by sending numbered requests at a fixed interval and
 * counting the responses. The constructor fixes the deadline and may settle the result at once;
 * otherwise Start leads through name lookup and connect to two loops that run side by side, one
 * sending on a timer and one receiving. Whichever step settles the outcome calls _Done, and done_
 * makes the handlers that are still pending return without effect. Pending handlers hold shared
 * references, so the probe must be owned by a std::shared_ptr before Start.
 */
#include "transport/UdpProbe.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <sstream>

#include "log/Log.h"
#include "net/DetachedResolve.h"
#include "transport/detail/PipelineLoop.h"

namespace norv::transport::client::impl {

namespace {

const char kRequestTag[] = "NORVPROBE        1RQST";
const char kResponseTag[] = "NORVPROBE        1RESP";
constexpr std::size_t kTagSize = 22;
// The arrays are one byte longer than the tag because of the terminating zero, which is neither
// sent nor compared.
static_assert(sizeof(kRequestTag) == kTagSize + 1 && sizeof(kResponseTag) == kTagSize + 1, "tag size");

#define PROBE_LOG(level) NORV_LOG(norv::log::level, norv::log::GENERAL)

std::string DescribeError(const boost::system::error_code& error) {
  std::ostringstream text;
  text << error.category().name() << ":" << error.value() << ":" << error.message();
  return text.str();
}

// Keeps a std::exception thrown by the callback from unwinding into the code that runs the
// io_context.
void CallContained(const ConnectCallback& callback, bool result) {
  try {
    callback(result);
  } catch (const std::exception& e) {
    PROBE_LOG(WARN) << "Caught exception from callback: " << e.what();
  }
}

}  // namespace

struct UdpProbe::Impl {
  explicit Impl(boost::asio::io_context& io) : socket(io), timer(io) {}
  boost::asio::ip::udp::socket socket;
  // Serves two purposes in turn: the limit on lookup and connect, then the pause between requests.
  // Setting a new expiry cancels the wait before it.
  boost::asio::steady_timer timer;
  std::chrono::steady_clock::time_point deadline;
  std::array<unsigned char, 4> sequence{};
};

UdpProbe::UdpProbe(std::shared_ptr<boost::asio::io_context> io, std::string host, unsigned short port,
                   const ProbeParameters& parameters, ConnectCallback callback)
    : io_(std::move(io)),
      host_(std::move(host)),
      port_(port),
      parameters_(parameters),
      callback_(std::move(callback)),
      impl_(std::make_unique<Impl>(*io_)) {
  // The time starts here, not in Start, so any delay between the two uses up part of the timeout.
  impl_->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(parameters_.timeout);
  PROBE_LOG(DEBUG) << "UDP Probe(" << host_ << ":" << port_ << ") constructed";

  // A size outside the datagram's limits cannot be sent (and below the
  // header the filler size would wrap): refuse it before allocating.
  const bool sizeOutside = parameters_.packetSize < kHeaderSize || parameters_.packetSize > kMaxPacketSize;
  // No interval would send back to back until the deadline.
  if (sizeOutside || parameters_.interval == 0) {
    if (sizeOutside) {
      PROBE_LOG(ERROR) << "UDP Probe: packet size " << parameters_.packetSize << " is outside " << kHeaderSize
                       << ".." << kMaxPacketSize << ". Declaring probe as failed.";
    } else {
      PROBE_LOG(ERROR) << "UDP Probe: an interval of 0 ms between requests. Declaring probe as failed.";
    }
    done_ = true;
    // The handler takes a copy of the callback and not the object, since shared_from_this does not
    // work inside a constructor. This result is delivered even if Start is never called.
    transport::impl::PostTo(*io_, [callback = callback_] {
      if (callback) CallContained(callback, false);
    });
    return;
  }
  // The filler brings each request up to packetSize; the size check above keeps this subtraction
  // from wrapping.
  filler_.assign(parameters_.packetSize - kHeaderSize, '.');
  receiveBuffer_.assign(parameters_.packetSize, 0);

  // In 64 bits: the product of two 32-bit values must not wrap into a
  // small number that would let an impossible time-out through.
  const std::uint64_t needed =
      static_cast<std::uint64_t>(parameters_.responsesRequired) * parameters_.interval + 1000u;
  // Ten responses at an interval of 100 ms need 10 * 100 + 1000 = 2000 ms: a timeout of 1999 is
  // declared passed without sending, and 2000 runs the probe.
  if (parameters_.timeout < needed) {
    // The voice media transport relies on this: a probe it cannot afford to
    // wait for counts as passed.
    PROBE_LOG(ERROR) << "UDP Probe: requested timeout " << parameters_.timeout
                     << " is too low. Declaring probe as succssful.";
    done_ = true;
    transport::impl::PostTo(*io_, [callback = callback_] {
      if (callback) CallContained(callback, true);
    });
  }
}

UdpProbe::~UdpProbe() { PROBE_LOG(DEBUG) << "UDP Probe(" << host_ << ":" << port_ << ") destructed"; }

// Must be set before _Start runs, which reads it once. The function is called directly there, so a
// slow one holds up the I/O thread. Left empty, the system lookup is used.
void UdpProbe::SetResolver(ResolveFunction resolve) { resolve_ = std::move(resolve); }

void UdpProbe::Start() {
  transport::impl::PostTo(*io_, [self = shared_from_this()] { self->_Start(); });
}

void UdpProbe::_Start() {
  if (done_) return;
  // Covers lookup and connect together. When the connect succeeds this wait is cancelled, and its
  // handler returns on the error.
  impl_->timer.expires_at(impl_->deadline);
  impl_->timer.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
    if (error || self->done_) return;
    PROBE_LOG(ERROR) << "UDP Probe: timeout while connecting";
    self->_Done(false);
  });

  // A literal address needs no lookup and goes straight to _Connect.
  boost::system::error_code parseError;
  const auto address = boost::asio::ip::make_address(host_, parseError);
  if (!parseError) {
    _Connect(address.to_string());
    return;
  }
  if (resolve_) {
    const auto addresses = resolve_(host_);
    const auto error = boost::asio::error::make_error_code(boost::asio::error::host_not_found);
    // An empty answer is turned into host_not_found, so both kinds of lookup report failure to
    // _Resolved in the same form.
    _Resolved(addresses, addresses.empty() ? error.value() : 0, addresses.empty() ? DescribeError(error) : "");
    return;
  }
  // Off the context's one resolver thread, which a held name would block.
  ::net::DetachedResolve<boost::asio::ip::udp>(
      *io_, host_, std::to_string(port_), boost::asio::ip::udp::resolver::address_configured,
      [self = shared_from_this()](const boost::system::error_code& error,
                                  const boost::asio::ip::udp::resolver::results_type& results) {
        std::vector<std::string> addresses;
        if (!error) {
          for (const auto& entry : results) addresses.push_back(entry.endpoint().address().to_string());
        }
        self->_Resolved(addresses, error ? error.value() : 0, error ? DescribeError(error) : "");
      });
}

void UdpProbe::_Resolved(const std::vector<std::string>& addresses, int errorValue, const std::string& errorText) {
  // The deadline may have passed while the lookup was running, and the result has then been
  // reported already.
  if (done_) return;
  if (errorValue != 0 || addresses.empty()) {
    PROBE_LOG(ERROR) << "norv::transport::client::impl::UdpProbe::_Resolved: UDP Probe: resolve failure - "
                     << errorText;
    _Done(false);
    return;
  }
  if (addresses.size() > 1) {
    PROBE_LOG(ERROR) << "norv::transport::client::impl::UdpProbe::_Resolved: Probe target " << host_
                     << " resolves to multiple addresses but only the first one will be probed";
  }
  _Connect(addresses.front());
}

void UdpProbe::_Connect(const std::string& address) {
  boost::system::error_code error;
  const boost::asio::ip::udp::endpoint target(boost::asio::ip::make_address(address, error), port_);
  // The socket is opened for the address family of the target, so IPv4 and IPv6 both work. A
  // failed parse skips the open and ends in the failure branch below.
  if (!error && !impl_->socket.is_open()) impl_->socket.open(target.protocol(), error);
  if (error) {
    PROBE_LOG(ERROR) << "UDP Probe: connect failure - " << DescribeError(error);
    _Done(false);
    return;
  }
  // Connecting a UDP socket sends nothing to the target; it fixes the peer, so only datagrams from
  // that address and port are received.
  impl_->socket.async_connect(target, [self = shared_from_this()](const boost::system::error_code& error) {
    if (self->done_) return;
    if (error) {
      PROBE_LOG(ERROR) << "UDP Probe: connect failure - " << DescribeError(error);
      self->_Done(false);
      return;
    }
    // _Send needs the timer for its interval. From here on the deadline is checked only when that
    // interval ends.
    self->impl_->timer.cancel();
    self->_Receive();
    self->_Send();
  });
}

void UdpProbe::_Send() {
  ++sent_;
  // Its own copy per request: an earlier send may still be reading one.
  auto sequence = std::make_shared<std::array<unsigned char, 4>>();
  // Numbers start at 1 and go out lowest byte first: request 258 is sent as 2, 1, 0, 0.
  for (int i = 0; i < 4; ++i) (*sequence)[i] = static_cast<unsigned char>(sent_ >> (8 * i));
  const std::array<boost::asio::const_buffer, 3> pieces{boost::asio::buffer(kRequestTag, kTagSize),
                                                       boost::asio::buffer(*sequence),
                                                       boost::asio::buffer(filler_)};
  // The pieces are only views, so what they point at must outlive the send: the tag is static,
  // self keeps filler_, and the capture keeps sequence.
  impl_->socket.async_send(pieces, [self = shared_from_this(), sequence](const boost::system::error_code& error,
                                                                          std::size_t) {
    if (!error || self->done_) return;
    PROBE_LOG(ERROR) << "UDP Probe: send failure - " << DescribeError(error);
    self->_Done(false);
  });

  // The pace comes from this timer and not from send completions. With an interval of 500 ms and
  // 1200 ms left at the first request, requests go out at 0, 500 and 1000, and the timeout is
  // noticed at 1500.
  impl_->timer.expires_after(std::chrono::milliseconds(parameters_.interval));
  impl_->timer.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
    if (error || self->done_) return;
    if (std::chrono::steady_clock::now() < self->impl_->deadline) {
      self->_Send();
      return;
    }
    PROBE_LOG(ERROR) << "UDP Probe: timeout";
    self->_Done(false);
  });
}

void UdpProbe::_Receive() {
  impl_->socket.async_receive(boost::asio::buffer(receiveBuffer_),
                              [self = shared_from_this()](const boost::system::error_code& error, std::size_t count) {
                                self->_OnReceived(error.value(), error ? DescribeError(error) : "", count);
                              });
}

// Judges one datagram. An error, a short datagram or a wrong tag fails the whole probe; a good
// response that does not yet suffice starts the next receive.
void UdpProbe::_OnReceived(int errorValue, const std::string& errorText, std::size_t count) {
  if (done_) return;
  if (errorValue != 0) {
    PROBE_LOG(ERROR) << "UDP Probe: receive failure - " << errorText;
    _Done(false);
    return;
  }
  // Comes before the tag check because a shorter datagram would leave bytes of an earlier one in
  // the buffer.
  if (count < parameters_.packetSize) {
    PROBE_LOG(ERROR) << "UDP Probe: response too short - expected " << parameters_.packetSize << " got " << count;
    _Done(false);
    return;
  }
  if (std::memcmp(receiveBuffer_.data(), kResponseTag, kTagSize) != 0) {
    PROBE_LOG(ERROR) << "UDP Probe: response header mismatch";
    _Done(false);
    return;
  }
  std::uint32_t sequence = 0;
  // Reads from the last byte down, the reverse of _Send: 2, 1, 0, 0 becomes 258 again.
  for (int i = 3; i >= 0; --i) {
    sequence = (sequence << 8) | static_cast<unsigned char>(receiveBuffer_[kTagSize + i]);
  }
  highestSequence_ = std::max(highestSequence_, sequence);
  ++received_;
  // Both conditions must hold for the response at hand. With a minimum sequence of 5 and 3
  // responses required, responses 1, 2 and 3 are not enough, while 1, 2 and 5 pass.
  if (sequence >= parameters_.minimumSequence && received_ >= parameters_.responsesRequired) {
    _Done(true);
    return;
  }
  _Receive();
}

// The first call decides the result; later ones return at once, so the callback runs at most once
// from here.
void UdpProbe::_Done(bool result) {
  if (done_) return;
  done_ = true;
  const char* prefix = "norv::transport::client::impl::UdpProbe::_Done: ";
  if (result) {
    PROBE_LOG(NOTICE) << prefix << "UDP Probe to " << host_ << ":" << port_ << " SUCCEEDED";
  } else {
    PROBE_LOG(ERROR) << prefix << "UDP Probe to " << host_ << ":" << port_ << " FAILED";
  }
  const double highest = highestSequence_;
  // Measured against the highest number answered, not against sent_, so requests still under way
  // do not count as lost: 12 sent, highest 10 and 8 received give 0.2.
  const double loss = (highest - static_cast<double>(received_)) / highest;
  PROBE_LOG(NOTICE) << prefix << "UDP Probe statistics: sent " << sent_ << " received " << received_ << " loss "
                    << loss;
  // Cancelling and closing make the pending waits, sends and receives complete, which releases
  // their shared references. The callback comes last, when the socket is already closed.
  impl_->timer.cancel();
  boost::system::error_code ignored;
  impl_->socket.close(ignored);
  if (callback_) CallContained(callback_, result);
}

}  // namespace norv::transport::client::impl
