/*
 * Runs the UDP probe against a small server on the same io_context and thread, so no locking is
 * needed between them. Each test picks how the server answers, and Run then drives the loop until
 * the probe reports and returns its verdict. The tests compare that verdict with the requests the
 * server kept and with the log, which tells apart failures that all return false.
 */
#include "transport/UdpProbe.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/HangLimit.h"
#include "transport/LogCapture.h"

namespace {

namespace asio = boost::asio;
using norv::transport::ProbeParameters;
using norv::transport::client::impl::UdpProbe;

// A probe server on 127.0.0.1 that answers every request in the chosen way
// and keeps what it received. Runs on the test's io_context.
class UdpEcho {
 public:
  enum Mode { ECHO, WRONG_TAG, ONE_SHORT, SILENT };

  // Port 0 lets the kernel pick a free port. The buffer of 70000 bytes is larger than any UDP
  // datagram, so no request is cut short.
  UdpEcho(asio::io_context& io, Mode mode)
      : socket_(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), mode_(mode), buffer_(70000) {
    Receive();
  }
  unsigned short Port() const { return socket_.local_endpoint().port(); }
  std::vector<std::string> requests;

 private:
  void Receive() {
    socket_.async_receive_from(asio::buffer(buffer_), peer_, [this](const boost::system::error_code& error,
                                                                    std::size_t count) {
      // Destroying the server closes its socket, and the aborted receive may be delivered after
      // the object is gone. The error must therefore be checked before any member is touched.
      if (error) return;
      std::string packet(buffer_.data(), count);
      requests.push_back(packet);
      if (mode_ != SILENT) {
        // The tag sits at bytes 18 to 21, behind the 18 bytes of name and version. WRONG_TAG sends
        // the request back unchanged, so it still says RQST.
        if (mode_ != WRONG_TAG) packet.replace(18, 4, "RESP");
        if (mode_ == ONE_SHORT) packet.pop_back();
        socket_.send_to(asio::buffer(packet), peer_);
      }
      Receive();
    });
  }

  asio::ip::udp::socket socket_;
  Mode mode_;
  std::vector<char> buffer_;
  asio::ip::udp::endpoint peer_;
};

ProbeParameters Parameters(std::uint32_t packetSize, std::uint32_t interval, std::uint32_t responses,
                           std::uint32_t timeout) {
  ProbeParameters p;
  p.packetSize = packetSize;
  p.interval = interval;
  // Requests are numbered from 1, which the tests that check sequence numbers rely on.
  p.minimumSequence = 1;
  p.responsesRequired = responses;
  p.timeout = timeout;
  return p;
}

class UdpProbeTest : public ::testing::Test {
 protected:
  // Runs the probe on the test thread until its callback has run, then
  // drains what is left of it.
  std::optional<bool> Run(const std::string& host, unsigned short port, const ProbeParameters& parameters,
                          UdpProbe::ResolveFunction resolve = nullptr) {
    std::optional<bool> result;
    int calls = 0;
    {
      // The test's own pointer ends with this block, so from here on only the probe's pending work
      // can keep it alive.
      auto probe = std::make_shared<UdpProbe>(io_, host, port, parameters, [&](bool ok) {
        result = ok;
        ++calls;
      });
      if (resolve) probe->SetResolver(std::move(resolve));
      probe->Start();
    }
    const auto limit = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    while (!result && std::chrono::steady_clock::now() < limit) io_->run_one_for(std::chrono::seconds(1));
    // Runs whatever is ready without waiting, so that a second callback would show up in calls.
    io_->poll();
    EXPECT_EQ(calls, result ? 1 : 0);
    return result;
  }

  // The server's pending receive keeps this context from running out of work, so tests can call
  // Run several times without a restart.
  std::shared_ptr<asio::io_context> io_ = std::make_shared<asio::io_context>();
  transporttest::LogCapture log_;
};

TEST_F(UdpProbeTest, TimeOutShorterThanTheResponsesNeedSucceedsWithoutSending) {
  UdpEcho echo(*io_, UdpEcho::SILENT);
  // Three responses 1000 ms apart with 3999 ms are refused, while the next test shows that 4000 ms
  // is enough. As the server is silent, true can only come from the early exit.
  EXPECT_EQ(Run("127.0.0.1", echo.Port(), Parameters(100, 1000, 3, 3999)), true);
  EXPECT_TRUE(log_.Contains("UDP Probe: requested timeout 3999 is too low. Declaring probe as succssful."));
  EXPECT_TRUE(echo.requests.empty());
}

TEST_F(UdpProbeTest, TimeOutJustLongEnoughProbes) {
  UdpEcho echo(*io_, UdpEcho::ECHO);
  EXPECT_EQ(Run("127.0.0.1", echo.Port(), Parameters(100, 1000, 3, 4000)), true);
  EXPECT_FALSE(log_.Contains("is too low"));
  // Exactly three: the probe stops sending once it has the responses it needs.
  EXPECT_EQ(echo.requests.size(), 3u);
}

TEST_F(UdpProbeTest, ProductThatWrapsIn32BitsStillCountsAsTooLow) {
  // 65536 * 65536 is 0 in 32 bits; the check must see 2^32.
  UdpEcho echo(*io_, UdpEcho::SILENT);
  // With a wrapped product of 0, the 5000 ms would look ample, and probing this silent server
  // would end in false.
  EXPECT_EQ(Run("127.0.0.1", echo.Port(), Parameters(100, 65536, 65536, 5000)), true);
  EXPECT_TRUE(log_.Contains("requested timeout 5000 is too low"));
  EXPECT_TRUE(echo.requests.empty());
}

TEST_F(UdpProbeTest, PacketSizeOutsideTheDatagramLimitsFailsAtOnce) {
  // The header alone takes 26 bytes, so 25 is one too few. The largest IPv4 payload is 65535 - 20
  // - 8 = 65507, so 65508 is one too many. The server would answer, so a failure must come from
  // the size check.
  for (std::uint32_t size : {0u, 25u, 65508u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(size);
    UdpEcho echo(*io_, UdpEcho::ECHO);
    EXPECT_EQ(Run("127.0.0.1", echo.Port(), Parameters(size, 100, 1, 5000)), false);
    EXPECT_TRUE(echo.requests.empty());
  }
}

TEST_F(UdpProbeTest, IntervalOfZeroFailsAtOnce) {
  UdpEcho echo(*io_, UdpEcho::ECHO);
  EXPECT_EQ(Run("127.0.0.1", echo.Port(), Parameters(64, 0, 1, 5000)), false);
  EXPECT_TRUE(echo.requests.empty());
  EXPECT_TRUE(log_.Contains("UDP Probe: an interval of 0 ms between requests. Declaring probe as failed."));
}

TEST_F(UdpProbeTest, EchoedRequestSucceedsAndRequestIsWellFormed) {
  for (std::uint32_t size : {26u, 300u}) {
    SCOPED_TRACE(size);
    UdpEcho echo(*io_, UdpEcho::ECHO);
    EXPECT_EQ(Run("127.0.0.1", echo.Port(), Parameters(size, 100, 1, 5000)), true);
    ASSERT_EQ(echo.requests.size(), 1u);
    const std::string& request = echo.requests[0];
    ASSERT_EQ(request.size(), size);
    // The name is padded to 17 characters, then come the version digit and the tag: 17 + 1 + 4 =
    // 22.
    EXPECT_EQ(request.substr(0, 22), "NORVPROBE        1RQST");
    // Sequence number 1 in little-endian order. The length is given because the string would
    // otherwise end at its first zero byte.
    EXPECT_EQ(request.substr(22, 4), std::string("\x01\x00\x00\x00", 4));
    // Dots fill the rest: none for size 26, 274 for size 300.
    EXPECT_EQ(request.substr(26), std::string(size - 26, '.'));
  }
  // The log spans both passes of the loop, hence two lines.
  EXPECT_EQ(log_.Count("UDP Probe statistics: sent 1 received 1 loss 0"), 2);
  EXPECT_TRUE(log_.Contains("SUCCEEDED"));
}

TEST_F(UdpProbeTest, ForeignOrShortResponseFails) {
  struct Case {
    UdpEcho::Mode mode;
    const char* line;
  };
  for (const Case& c : {Case{UdpEcho::WRONG_TAG, "UDP Probe: response header mismatch"},
                        Case{UdpEcho::ONE_SHORT, "UDP Probe: response too short - expected 64 got 63"}}) {
    SCOPED_TRACE(c.line);
    UdpEcho echo(*io_, c.mode);
    EXPECT_EQ(Run("127.0.0.1", echo.Port(), Parameters(64, 100, 1, 5000)), false);
    // A timeout would return false as well; the log line shows that the response itself was
    // rejected.
    EXPECT_TRUE(log_.Contains(c.line));
  }
  EXPECT_TRUE(log_.Contains("UDP Probe to 127.0.0.1:"));
  EXPECT_TRUE(log_.Contains(" FAILED"));
}

TEST_F(UdpProbeTest, SilentServerGetsOneRequestPerIntervalUntilTheDeadline) {
  UdpEcho echo(*io_, UdpEcho::SILENT);
  EXPECT_EQ(Run("127.0.0.1", echo.Port(), Parameters(40, 100, 1, 1100)), false);
  EXPECT_TRUE(log_.Contains("UDP Probe: timeout"));
  // The exact number depends on timing, so only more than one request is demanded, and the log is
  // compared with what arrived.
  ASSERT_GT(echo.requests.size(), 1u);
  for (std::size_t i = 0; i < echo.requests.size(); ++i) {
    std::uint32_t sequence = 0;
    // Copied out because the number at offset 22 need not be aligned for a 32-bit read.
    std::memcpy(&sequence, echo.requests[i].data() + 22, 4);
    // Consecutive numbers from 1 show that no request was lost, repeated or reordered.
    EXPECT_EQ(sequence, i + 1);
  }
  EXPECT_TRUE(log_.Contains("UDP Probe statistics: sent " + std::to_string(echo.requests.size()) + " received 0 loss"));
}

TEST_F(UdpProbeTest, NameWithTwoAddressesProbesTheFirst) {
  UdpEcho echo(*io_, UdpEcho::ECHO);
  std::string asked;
  auto resolve = [&](const std::string& host) {
    asked = host;
    return std::vector<std::string>{"127.0.0.1", "127.0.0.2"};
  };
  EXPECT_EQ(Run("probe.test", echo.Port(), Parameters(64, 100, 1, 5000), resolve), true);
  EXPECT_EQ(asked, "probe.test");
  EXPECT_EQ(echo.requests.size(), 1u);
  EXPECT_TRUE(log_.Contains(
      "_Resolved: Probe target probe.test resolves to multiple addresses but only the first one will be probed"));
}

TEST_F(UdpProbeTest, NameThatDoesNotResolveFails) {
  // An empty list is how a resolver reports failure; the log line below shows that the probe ended
  // for that reason and not by its deadline.
  auto resolve = [](const std::string&) { return std::vector<std::string>{}; };
  EXPECT_EQ(Run("nowhere.test", 9, Parameters(64, 100, 1, 5000), resolve), false);
  EXPECT_TRUE(log_.Contains("UDP Probe: resolve failure - "));
}

}  // namespace
