/*
 * Drives single slots through output buffering, completions, armed reads, acceptance and closing,
 * and checks what reaches the fake peer, owner and callbacks. The fixture builds a reflector
 * before each test; a test that needs its own onAccept or limits sets them and calls MakeReflector
 * again, since they are taken over at creation. Output goes through AsyncIO::Write inside
 * AsCurrent and input through OnData, while stored completions wait for RunCompletions. TearDown
 * closes the slots, because open slots keep the reflector alive.
 */
#include "reflector/ReflectorSlot.h"

#include <gtest/gtest.h>

#include <future>
#include <numeric>
#include <thread>

#include "reflector/AsyncIO.h"
#include "reflector/Reflector.h"
#include "reflector/ScreenSharingStats.h"
#include "support/HangLimit.h"
#include "support/LogCapture.h"
#include "tests/reflector/ReflectorDoubles.h"

using namespace reflector_test;

namespace {

std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), seed);
  return v;
}

class SlotFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    if (reflector) CloseAll(*reflector);
  }
  void SetUp() override { MakeReflector(); }

  void MakeReflector(ReflectorConfig config = {}) {
    // Replaces whatever factory the config carried but keeps its other fields, such as
    // maxQueuedInput. On a second call the reflector from SetUp is dropped and factory.viewers
    // points into the new one.
    config.parts = factory.Make();
    reflector = Reflector::Create(owner, config);
    ASSERT_TRUE(reflector);
    reflector->SetCallbackHandler(callbacks);
  }
  // An accepted viewer slot whose peer is peer.
  std::shared_ptr<ReflectorSlot> Viewer(const std::shared_ptr<FakePeer>& p) {
    // Accepting must be on before the slot is made, or it would stay pending and never get its
    // onAccept call. The first client of a reflector gets id 1, because 0 belongs to the host.
    if (!reflector->Accepting()) reflector->ActivateClients();
    return std::static_pointer_cast<ReflectorSlot>(reflector->NewClientSlot(p));
  }
  // Runs fn inside a locked entry with the slot current, as protocol code.
  void AsCurrent(const std::shared_ptr<ReflectorSlot>& slot, const std::function<void()>& fn) {
    // The lock lives until this method returns, so fn runs entirely under it. MakeCurrent then
    // decides which slot Write and SetRead act on.
    auto lock = reflector->Enter();
    reflector->GetAsyncIO().MakeCurrent(slot->GetAioSlot());
    fn();
  }

  testsupport::LogCapture log;
  ViewerFactory factory;
  std::shared_ptr<FakeOwner> owner = std::make_shared<FakeOwner>();
  std::shared_ptr<FakeCallbacks> callbacks = std::make_shared<FakeCallbacks>();
  std::shared_ptr<FakePeer> peer = std::make_shared<FakePeer>();
  // Declared last and so destroyed first, while the log, the factory, the owner and the callbacks
  // still exist.
  std::shared_ptr<Reflector> reflector;
};

// Output coalescing with OUT_BUFF_SIZE 4096: each row is a sequence of
// writes (length, with completion) and the sends it must produce.
struct CoalesceCase {
  const char* name;
  std::vector<std::pair<std::size_t, bool>> writes;
  std::vector<std::pair<std::size_t, bool>> sends;
  // Bytes left in the slot's buffer after the last write. Sent and buffered lengths add up to what
  // was written, as in 3000 + 3000 = 4096 + 1904.
  int buffered;
};

void PrintTo(const CoalesceCase& c, std::ostream* out) { *out << c.name; }

class Coalescing : public SlotFixture, public ::testing::WithParamInterface<CoalesceCase> {};

TEST_P(Coalescing, SendsMatchTheTable) {
  const CoalesceCase& c = GetParam();
  auto slot = Viewer(peer);
  std::vector<std::uint8_t> expected;
  std::uint8_t seed = 0;
  AsCurrent(slot, [&] {
    for (const auto& w : c.writes) {
      auto bytes = Bytes(w.first, seed);
      // Each write starts 7 higher, wrapping at 256, so writes that were swapped or repeated would
      // change the joined stream and fail the last comparison.
      seed = static_cast<std::uint8_t>(seed + 7);
      expected.insert(expected.end(), bytes.begin(), bytes.end());
      reflector->GetAsyncIO().Write(w.second ? std::function<void()>([] {}) : nullptr, bytes.data(), bytes.size());
    }
  });
  const auto sent = peer->SentCalls();
  ASSERT_EQ(sent.size(), c.sends.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].bytes.size(), c.sends[i].first) << "send " << i;
    EXPECT_EQ(sent[i].withCompletion, c.sends[i].second) << "send " << i;
  }
  EXPECT_EQ(slot->OutLength(), c.buffered);
  auto all = peer->AllBytes();
  // Only what was sent can be compared, as the rest is still buffered: with 6000 bytes written and
  // 4096 sent, expected is cut to its first 4096.
  expected.resize(all.size());
  EXPECT_EQ(all, expected);
}

// Bytes leave when 4096 have gathered or when a completion asks for them, and the completion goes
// with the last send. In the last row the 100 buffered bytes are topped up with 3996 of the 9000
// and sent; the buffer is then empty, so the remaining 5004 go out as one send that carries the
// completion.
INSTANTIATE_TEST_SUITE_P(
    Reflector, Coalescing,
    ::testing::Values(CoalesceCase{"ExactBufferGoesDirect", {{4096, false}}, {{4096, false}}, 0},
                      CoalesceCase{"OneShortIsBuffered", {{4095, false}}, {}, 4095},
                      CoalesceCase{"TwoHalvesFillOneSend", {{3000, false}, {3000, false}}, {{4096, false}}, 1904},
                      CoalesceCase{"SmallWithCompletionFlushes", {{10, true}}, {{10, true}}, 0},
                      CoalesceCase{"CompletionTakesBufferedBytes", {{100, false}, {10, true}}, {{110, true}}, 0},
                      CoalesceCase{"LargeAfterBufferedGoesDirectOnceEmpty",
                                   {{100, false}, {9000, true}},
                                   {{4096, false}, {5004, true}},
                                   0}),
    [](const ::testing::TestParamInfo<CoalesceCase>& info) { return std::string(info.param.name); });

TEST_F(SlotFixture, CompletionRunsUnderTheLockWithItsSlotCurrent) {
  auto first = Viewer(peer);
  auto otherPeer = std::make_shared<FakePeer>();
  auto second = Viewer(otherPeer);
  int seenCurrent = -1;
  int runs = 0;
  AsCurrent(first, [&] {
    reflector->GetAsyncIO().Write(
        [&] {
          ++runs;
          seenCurrent = reflector->GetAsyncIO().CurrentId();
        },
        "0123456789", 10);
  });
  // Leaves slot 2 current, so the expected 1 can only come from the completion making its own slot
  // current again.
  AsCurrent(second, [] {});
  std::thread transport([&] { peer->RunCompletions(); });
  transport.join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(seenCurrent, 1);
}

TEST_F(SlotFixture, CompletionOfAClosedSlotDoesNotRun) {
  auto slot = Viewer(peer);
  int runs = 0;
  AsCurrent(slot, [&] { reflector->GetAsyncIO().Write([&] { ++runs; }, "abc", 3); });
  slot->Close();
  // The peer still calls the one callback it holds, hence the 1, but the slot has closed in the
  // meantime and the test's function behind that callback is not reached.
  EXPECT_EQ(peer->RunCompletions(), 1);
  EXPECT_EQ(runs, 0);
}

TEST_F(SlotFixture, EmptyWriteWithCompletionRunsItOnce) {
  auto slot = Viewer(peer);
  int runs = 0;
  AsCurrent(slot, [&] { reflector->GetAsyncIO().Write([&] { ++runs; }, "", 0); });
  peer->RunCompletions();
  EXPECT_EQ(runs, 1);
  // Without bytes there is no Send to carry the completion, so the peer had nothing stored to run
  // and the single run did not come from its list.
  EXPECT_TRUE(peer->SentCalls().empty());
}

TEST_F(SlotFixture, EmptyWriteWithCompletionSendsWhatIsBuffered) {
  auto slot = Viewer(peer);
  int runs = 0;
  AsCurrent(slot, [&] {
    reflector->GetAsyncIO().Write(nullptr, "abcd", 4);
    // A length of zero still flushes: the four buffered bytes go out in one Send that carries this
    // completion.
    reflector->GetAsyncIO().Write([&] { ++runs; }, "", 0);
  });
  ASSERT_EQ(peer->SentCalls().size(), 1u);
  EXPECT_EQ(peer->SentCalls()[0].bytes.size(), 4u);
  peer->RunCompletions();
  EXPECT_EQ(runs, 1);
}

TEST_F(SlotFixture, SendBufferSizeAppliesToLaterSlotsOnly) {
  auto before = Viewer(peer);
  reflector->SetSendBufferSize(16384);
  auto after = Viewer(std::make_shared<FakePeer>());
  EXPECT_EQ(before->OutBuffSize(), 4096);
  EXPECT_EQ(after->OutBuffSize(), 16384);
  EXPECT_TRUE(log.Contains(" ReflectorSlot OUT_BUFF_SIZE 16384"));
}

TEST_F(SlotFixture, ArmedReadsGetExactlyTheirBytes) {
  std::vector<std::vector<std::uint8_t>> reads;
  const int lengths[] = {1, 256, 257, 3000};
  int next = 0;
  // The handler arms the next read itself, so one OnData call may complete several reads. After
  // the first two chunks 702 bytes have arrived; the reads of 1, 256 and 257 take 514 of them and
  // 188 wait for the read of 3000.
  std::function<void()> arm = [&] {
    AsyncIO& aio = reflector->GetAsyncIO();
    const int length = lengths[next % 4];
    aio.SetRead(
        [&, length] {
          AIO_SLOT* s = reflector->GetAsyncIO().Current();
          reads.emplace_back(s->readBuffer, s->readBuffer + length);
          ++next;
          if (next < 4) arm();
        },
        nullptr, length);
    // The inline buffer serves reads up to its size only.
    EXPECT_EQ(aio.Current()->readBuffer == aio.Current()->inlineBuffer, length <= AIO_SLOT::kInlineSize);
  };
  factory.onAccept = [&](AsyncIO&) { arm(); };
  MakeReflector();
  auto slot = Viewer(peer);
  auto stream = Bytes(1 + 256 + 257 + 3000 + 5, 3);
  // Irregular chunks, as a socket delivers them.
  std::size_t offset = 0;
  const std::size_t chunks[] = {2, 700, 1, 1200, 3000};
  for (std::size_t c : chunks) {
    // Cuts the last chunk to what is left: the first four deliver 1903 of the 3519 bytes, so the
    // fifth brings 1616 and not 3000.
    const std::size_t n = std::min(c, stream.size() - offset);
    slot->OnData(stream.data() + offset, n);
    offset += n;
  }
  ASSERT_EQ(reads.size(), 4u);
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(reads[i], std::vector<std::uint8_t>(stream.begin() + at, stream.begin() + at + lengths[i])) << i;
    at += lengths[i];
  }
  // The four reads take 3514 bytes and the last handler arms nothing, so the remaining 5 stay
  // queued.
  EXPECT_EQ(slot->QueuedInput(), 5u);
}

TEST_F(SlotFixture, ArmingWithEnoughQueuedRunsTheHandlerBeforeSetReadReturns) {
  int runs = 0;
  factory.onAccept = [&](AsyncIO& aio) { aio.SetRead([&] { ++runs; }, nullptr, 8); };
  MakeReflector();
  auto slot = Viewer(peer);
  slot->OnData("1234", 4);
  EXPECT_EQ(runs, 0);
  slot->OnData("5678", 4);
  EXPECT_EQ(runs, 1);
  slot->OnData("abcdefgh", 8);
  // A read stays armed after its handler has run, so the next eight bytes run it again without a
  // new SetRead.
  EXPECT_EQ(runs, 2);
  {
    auto lock = reflector->Enter();
    reflector->GetAsyncIO().MakeCurrent(slot->GetAioSlot());
    slot->OnData("12", 2);  // the armed 8-byte read waits
    // Replaces the waiting 8-byte read. The two queued bytes are enough for the new one, so its
    // handler runs inside this call and takes runs from 2 to 12 while the lock is still held.
    reflector->GetAsyncIO().SetRead([&] { runs += 10; }, nullptr, 2);
    EXPECT_EQ(runs, 12);
  }
}

TEST_F(SlotFixture, HandlerTimeGoesIntoDecodeTime) {
  auto& counter = ScreenSharingStats::Instance().Get(ScreenSharingStats::DecodeTime);
  factory.onAccept = [&](AsyncIO& aio) {
    aio.SetRead([] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }, nullptr, 1);
  };
  MakeReflector();
  auto slot = Viewer(peer);
  // The counter is shared by the whole process, so only its growth can be checked. A sleep of 2 ms
  // has to add at least 2000, which means it counts microseconds.
  const auto before = counter.Get();
  slot->OnData("x", 1);
  EXPECT_GE(counter.Get(), before + 2000);
}

TEST_F(SlotFixture, PendingSlotWithDataIsRejectedOnce) {
  auto slot = reflector->NewClientSlot(peer);
  slot->OnData("abc", 3);
  slot->OnData("def", 3);
  EXPECT_EQ(log.Count("Observer sent data before being accepted (token=Fake Peer) for session"), 1);
  EXPECT_EQ(owner->Removed(), 1u);
  EXPECT_EQ(reflector->PendingClients(), 0u);
  // The rejected slot has left the pending list, so turning accepting on must not let it in.
  reflector->ActivateClients();
  EXPECT_EQ(factory.viewers->accepted.size(), 0u);
}

TEST_F(SlotFixture, ClosingAPendingSlotReportsNoRemoveClient) {
  auto slot = reflector->NewClientSlot(peer);
  slot->Close();
  EXPECT_EQ(reflector->PendingClients(), 0u);
  EXPECT_TRUE(callbacks->Removed().empty());
  reflector->ActivateClients();
  EXPECT_TRUE(factory.viewers->accepted.empty());
}

TEST_F(SlotFixture, HostIsZeroAndViewersCountInCreationOrder) {
  auto pending = reflector->NewClientSlot(std::make_shared<FakePeer>("A"));
  reflector->NewHostSlot(std::make_shared<FakePeer>("H"));
  reflector->ActivateClients();
  reflector->NewClientSlot(std::make_shared<FakePeer>("B"));
  reflector->NewClientSlot(std::make_shared<FakePeer>("C"));
  EXPECT_TRUE(log.Contains("New client ReflectorSlot was created (id=1 token=A) for session"));
  EXPECT_TRUE(log.Contains("New host ReflectorSlot was created (id=0 token=H) for session"));
  EXPECT_TRUE(log.Contains("New client ReflectorSlot was created (id=3 token=C) for session"));
  // The client that waited got id 1 when it was created, not when it was accepted. The host takes
  // no number from the clients' sequence, so B and C follow with 2 and 3.
  EXPECT_EQ(factory.viewers->accepted, (std::vector<int>{1, 2, 3}));
}

TEST_F(SlotFixture, InputBeyondTheCapClosesTheSlot) {
  ReflectorConfig config;
  config.maxQueuedInput = 1024;
  MakeReflector(config);  // the viewer arms no read: its input only queues
  auto slot = Viewer(peer);
  std::vector<std::uint8_t> chunk(99, 1);
  // Ten chunks make 990 bytes, which fits under the cap of 1024; the eleventh would bring the
  // queue to 1089, so it closes the slot and the queue is emptied.
  for (int i = 0; i < 10; ++i) slot->OnData(chunk.data(), chunk.size());
  EXPECT_EQ(owner->Removed(), 0u);
  slot->OnData(chunk.data(), chunk.size());
  EXPECT_TRUE(log.Contains("Too much unread input"));
  EXPECT_EQ(owner->Removed(), 1u);
  EXPECT_EQ(slot->QueuedInput(), 0u);
  EXPECT_TRUE(slot->GetAioSlot()->slotFlags & AIO_SLOT::kClosing);
  slot->OnData(chunk.data(), chunk.size());
  EXPECT_EQ(slot->QueuedInput(), 0u);
}

TEST_F(SlotFixture, ReadThatCannotBeBufferedClosesTheSlotAndArmsNothing) {
  ReflectorConfig config;
  config.maxQueuedInput = 1024;
  // With a cap of 1024 the 5000 bytes could never gather and the read would wait for ever, so the
  // slot is closed instead. This happens during acceptance, before Viewer returns.
  factory.onAccept = [&](AsyncIO& aio) { aio.SetRead([] { FAIL() << "nothing may be read"; }, nullptr, 5000); };
  MakeReflector(config);
  auto slot = Viewer(peer);
  AIO_SLOT* aio = slot->GetAioSlot();
  EXPECT_EQ(aio->bytesToRead, 0);
  EXPECT_EQ(aio->readBuffer, nullptr);
  EXPECT_TRUE(aio->slotFlags & AIO_SLOT::kClosing);
  EXPECT_EQ(owner->Removed(), 1u);
  slot->OnData("abc", 3);
}

TEST_F(SlotFixture, ForceUpdateServesActiveViewersOnly) {
  auto pending = reflector->NewClientSlot(std::make_shared<FakePeer>());
  pending->ForceUpdate();
  auto host = reflector->NewHostSlot(std::make_shared<FakePeer>());
  host->ForceUpdate();
  auto viewer = Viewer(peer);
  viewer->ForceUpdate();
  viewer->Close();
  viewer->ForceUpdate();
  // Only the third slot's first call counts, with id 2. The pending client had not been accepted
  // when it asked, the host is no viewer, and the last call comes after Close.
  EXPECT_EQ(factory.viewers->forced, (std::vector<int>{2}));
}

// Completions released by a transport thread while the capture thread and a
// receive thread enter the session: the lock serialises them (run under
// TSan).
// A peer whose send returns only once its completion has run on the
// transport's own thread, as a synchronous transport's would.
class WaitingPeer : public FakePeer {
 public:
  void Send(const void* bytes, std::size_t length, Completion completion) override {
    FakePeer::Send(bytes, length, nullptr);
    // A completion needs the session lock, so a sender that kept the lock during Send would block
    // here for ever: the join waits for the completion and the completion for the lock. The base
    // class gets no completion, so it cannot run a second time through RunCompletions.
    if (completion) std::thread(std::move(completion)).join();
  }
};

TEST_F(SlotFixture, APeerWhoseSendWaitsForItsCompletionIsServed) {
  auto waiting = std::make_shared<WaitingPeer>();
  auto slot = Viewer(waiting);
  int runs = 0;
  int seenCurrent = -1;
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  // The write runs on its own thread so that the test thread can limit the wait; a send that hangs
  // could not time itself out.
  std::thread session([&] {
    AsCurrent(slot, [&] {
      reflector->GetAsyncIO().Write(
          [&] {
            ++runs;
            seenCurrent = reflector->GetAsyncIO().CurrentId();
          },
          "0123456789", 10);
    });
    done.set_value();
  });
  if (finished.wait_for(testsupport::kHangLimit) != std::future_status::ready) {
    ADD_FAILURE() << "the send never returned";
    std::abort();  // both threads wait for each other for good
  }
  session.join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(seenCurrent, 1);
  EXPECT_EQ(waiting->SentCalls().size(), 1u);
}

TEST_F(SlotFixture, CompletionsFromAnotherThreadAreSerialised) {
  int received = 0;
  std::function<void()> arm = [&] {
    reflector->GetAsyncIO().SetRead(
        [&] {
          ++received;
          reflector->GetAsyncIO().Write([] {}, "pong", 4);
          arm();
        },
        nullptr, 4);
  };
  factory.onAccept = [&](AsyncIO&) { arm(); };
  MakeReflector();
  auto slot = Viewer(peer);
  std::atomic<bool> done{false};
  std::thread transport([&] {
    while (!done) peer->RunCompletions();
    // Catches completions stored between the loop's last pass and its noticing done, which is set
    // only after the final ping.
    peer->RunCompletions();
  });
  std::thread capture([&] {
    for (int i = 0; i < 200; ++i) reflector->GetFrameBuffer()->UpdateComplete();
  });
  for (int i = 0; i < 200; ++i) slot->OnData("ping", 4);
  capture.join();
  done = true;
  transport.join();
  EXPECT_EQ(received, 200);
  // Each ping is exactly one 4-byte read, and each pong carries a completion that flushes it, so
  // no two pongs share a send.
  EXPECT_EQ(peer->SentCalls().size(), 200u);
}

}  // namespace

namespace {

TEST_F(SlotFixture, UpdateTimingFeedsBothFitsAndLogsThem) {
  auto slot = Viewer(peer);
  std::vector<std::uint8_t> update(5000, 1);
  for (int round = 0; round < 2; ++round) {
    AsCurrent(slot, [&] {
      slot->UpdateStarted();
      // Writes 2500 bytes in the first round and 5000 in the second. The write has to lie between
      // UpdateStarted and UpdateFlushed to count for the sample, and the first NextUpdateRequested
      // ends the timing.
      reflector->GetAsyncIO().Write(nullptr, update.data(), update.size() * (round + 1) / 2);
      slot->UpdateFlushed();
      slot->NextUpdateRequested();
      slot->NextUpdateRequested();  // the timer is stopped: no second sample
    });
  }
  EXPECT_EQ(slot->NetworkStats().Samples(), 2);  // 2500 and 5000 bytes: two buckets
  EXPECT_EQ(slot->ApplicationStats().Samples(), 2);
  const std::string tail = " for 1 (sessId = " + std::to_string(reflector->Id()) + ")";
  EXPECT_EQ(log.Count("Network statistics [2 samples]"), 1);
  EXPECT_EQ(log.Count("Application statistics [1 samples]"), 1);
  EXPECT_EQ(log.Count(" ms" + tail), 4) << log.Dump();
}

}  // namespace
