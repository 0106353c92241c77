// A viewer slot driven through a real loopback TCP connection: input from
// the participant's reader thread, completions from its writer thread, and
// the capture's calls from a third (run under TSan).

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "reflector/Reflector.h"
#include "reflector/ReflectorSlot.h"
#include "support/LogCapture.h"
#include "support/LoopbackParticipant.h"
#include "tests/reflector/ReflectorDoubles.h"

using namespace reflector_test;

namespace {

TEST(ReflectorLoopback, EchoesThroughArmedReadsAndCompletions) {
  testsupport::LogCapture log;
  log.SetLevel(norv::log::DEBUG);
  ViewerFactory factory;
  std::shared_ptr<Reflector> reflector;
  std::atomic<int> completions{0};
  // The protocol: a 12-byte greeting, then every 4-byte message comes back
  // upper-cased, each answer with a completion.
  std::function<void()> arm = [&] {
    reflector->GetAsyncIO().SetRead(
        [&] {
          AIO_SLOT* slot = reflector->GetAsyncIO().Current();
          char answer[4];
          for (int i = 0; i < 4; ++i) answer[i] = static_cast<char>(std::toupper(slot->readBuffer[i]));
          reflector->GetAsyncIO().Write([&] { ++completions; }, answer, 4);
          arm();
        },
        nullptr, 4);
  };
  factory.onAccept = [&](AsyncIO& aio) {
    aio.Write(nullptr, "RFB 003.003\n", 12);
    arm();
  };
  ReflectorConfig config;
  config.parts = factory.Make();
  reflector = Reflector::Create(std::make_shared<FakeOwner>(), config);
  ASSERT_TRUE(reflector);

  int client = -1, server = -1;
  ASSERT_TRUE(testsupport::ConnectedTcpPair(&client, &server));
  auto peer = std::make_shared<testsupport::LoopbackParticipant>(server, "Proxy Connection");
  peer->Attach(reflector->NewClientSlot(peer));

  std::atomic<bool> stop{false};
  std::thread capture([&] {
    auto fb = reflector->GetFrameBuffer();
    fb->Resize(64, 64);  // accepts the waiting viewer
    while (!stop) fb->UpdateComplete();
  });

  char greeting[13] = {};
  ASSERT_TRUE(testsupport::ReadExactly(client, greeting, 12));
  EXPECT_STREQ(greeting, "RFB 003.003\n");
  const int kMessages = 300;
  std::thread sender([&] {
    for (int i = 0; i < kMessages; ++i) ::send(client, "abcd", 4, MSG_NOSIGNAL);
  });
  std::string echoed(kMessages * 4, '\0');
  EXPECT_TRUE(testsupport::ReadExactly(client, echoed.data(), echoed.size()));
  sender.join();
  stop = true;
  capture.join();
  EXPECT_EQ(echoed, [&] {
    std::string s;
    for (int i = 0; i < kMessages; ++i) s += "ABCD";
    return s;
  }());

  ::close(client);
  EXPECT_TRUE(peer->WaitClosed(std::chrono::seconds(60)));
  peer->Stop();
  // Every answer was sent before the client had read it all, and each
  // send's completion ran before the writer took the next.
  EXPECT_EQ(completions.load(), kMessages);
  EXPECT_EQ(reflector->GetAsyncIO().First(), nullptr);
}

}  // namespace
