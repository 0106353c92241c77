// A sending engine in a process of its own, on the system clock, stopped
// with SIGSTOP and resumed with SIGCONT, as a debugger or a frozen cgroup
// does (the monotonic clock runs on meanwhile). The far end is a UDP socket
// here; the verdict is what the first packet after the resume says.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "EngineFixture.h"
#include "UdpPeer.h"
#include "support/HangLimit.h"

namespace voicetest {
namespace {

// Runs in the forked child: a PCMU channel sending to the port until killed.
[[noreturn]] void SendUntilKilled(uint16_t port) {
  norv::voice::SetVoiceClockForTesting(nullptr);
  norv::voice::SetAudioDeviceFactoryForTesting([] { return std::make_unique<norv::voice::NullAudioDevice>(); });
  webrtc::VoiceEngine* engine = webrtc::VoiceEngine::Create();
  webrtc::VoEBase* base = webrtc::VoEBase::GetInterface(engine);
  webrtc::VoENetwork* network = webrtc::VoENetwork::GetInterface(engine);
  webrtc::VoECodec* codec = webrtc::VoECodec::GetInterface(engine);
  static UdpTransport transport(port);
  if (base->Init() != 0) ::_exit(2);
  const int ch = base->CreateChannel();
  webrtc::CodecInst inst{};
  for (int i = 0; i < codec->NumOfCodecs(); ++i) {
    codec->GetCodec(i, inst);
    if (inst.pltype == 0) break;
  }
  if (ch < 0 || codec->SetSendCodec(ch, inst) != 0 || codec->SetVADStatus(ch, false) != 0 ||
      network->RegisterExternalTransport(ch, transport) != 0 || base->StartSend(ch) != 0)
    ::_exit(3);
  for (;;) ::pause();
}

class Receiver {
 public:
  explicit Receiver(uint16_t port) : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)) { bound_ = BindUdp(fd_, port); }
  ~Receiver() { close(fd_); }
  bool bound() const { return bound_; }
  // The next packet; empty when none came within the hang limit.
  Bytes Next() {
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      Bytes packet(2048);
      const ssize_t n = recv(fd_, packet.data(), packet.size(), 0);
      if (n > 0) {
        packet.resize(static_cast<size_t>(n));
        return packet;
      }
      pollfd wait{fd_, POLLIN, 0};
      ::poll(&wait, 1, 100);
    }
    return {};
  }
  // The last packet already queued; empty when none is.
  Bytes Drain() {
    Bytes last;
    for (;;) {
      Bytes packet(2048);
      const ssize_t n = recv(fd_, packet.data(), packet.size(), 0);
      if (n <= 0) return last;
      packet.resize(static_cast<size_t>(n));
      last = packet;
    }
  }

 private:
  int fd_;
  bool bound_ = false;
};

// Two seconds stopped: the first packet after the resume goes on with the
// sequence, its timestamp says the seconds passed and its marker that a
// talkspurt begins; it is not the first of two seconds' packets sent back
// to back with the old timeline.
TEST(StoppedProcessTest, AResumedSenderGoesOnWithTheSamplingClockNotWithTheGapsPackets) {
  const uint16_t port = FreeUdpPortPair();
  ASSERT_NE(0, port);
  Receiver receiver(port);
  ASSERT_TRUE(receiver.bound());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) SendUntilKilled(port);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } reap{child};

  Bytes last;
  for (int i = 0; i < 10; ++i) {
    last = receiver.Next();
    ASSERT_FALSE(last.empty()) << "packet " << i;
  }
  ASSERT_EQ(0, ::kill(child, SIGSTOP));
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, WUNTRACED));
  ASSERT_TRUE(WIFSTOPPED(status));
  // What was sent before the stop may still be on its way through the kernel.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (Bytes queued = receiver.Drain(); !queued.empty()) last = queued;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_EQ(0, ::kill(child, SIGCONT));
  const Bytes resumed = receiver.Next();
  ASSERT_GE(resumed.size(), 12u);

  EXPECT_EQ(uint16_t(Be16(last, 2) + 1), Be16(resumed, 2)) << "the sequence goes on";
  const uint32_t advanced = Be32(resumed, 4) - Be32(last, 4);
  EXPECT_GE(advanced, 2u * 8000) << "the timestamp moved on by the two seconds stopped";
  EXPECT_NE(0, resumed[1] & 0x80) << "a marker: a talkspurt begins";
}

}  // namespace
}  // namespace voicetest
