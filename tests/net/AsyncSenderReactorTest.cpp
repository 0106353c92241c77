// The reactor sender and its queue, with a scripted socket.

#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "net/AsyncSenderReactor.h"
#include "net_conformance/ConformanceSupport.h"

namespace {

using conformance::LogCapture;
using conformance::Payload;
using transport::AsyncSenderReactor;

// Each write takes at most the next scripted amount: a count, or -errno.
struct ScriptedSocket {
  // An empty script means no limits: each write then takes all it is given. A test therefore
  // scripts only the writes that fall short or fail.
  std::deque<int> script;
  std::string written;
  int Write(const char* data, unsigned length) {
    int step = static_cast<int>(length);
    if (!script.empty()) {
      step = script.front();
      script.pop_front();
    }
    if (step < 0) {
      // Reported as a POSIX write does, -1 with the reason in errno; the write-error test finds
      // this number again in the log.
      errno = -step;
      return -1;
    }
    const int n = std::min(step, static_cast<int>(length));
    written.append(data, static_cast<size_t>(n));
    return n;
  }
};

class AsyncSenderReactorTest : public ::testing::Test {
 protected:
  LogCapture log;
  ScriptedSocket socket;
  // The sender's write function reaches into socket, so socket is declared first: members are
  // destroyed in reverse order and the sender goes before what it writes to.
  AsyncSenderReactor sender{[this](const char* d, unsigned n) { return socket.Write(d, n); }, this};
  std::vector<std::pair<std::string, int>> results;
  SendCompletion Note(const std::string& name) {
    // The name is copied into the completion, which may run long after Note has returned, for
    // instance at the close.
    return [this, name](SendResult r) { results.emplace_back(name, r); };
  }
};

TEST_F(AsyncSenderReactorTest, IdleSendWritesAndCompletesAtOnce) {
  EXPECT_EQ(sender.Send(Payload("abc"), Note("a")), AsyncSenderReactor::DONE);
  EXPECT_EQ(socket.written, "abc");
  EXPECT_EQ(results, (std::vector<std::pair<std::string, int>>{{"a", SEND_OK}}));
}

TEST_F(AsyncSenderReactorTest, PacketWithoutPayloadFailsAndWritesNothing) {
  EXPECT_EQ(sender.Send(nullptr, Note("none")), AsyncSenderReactor::DONE);
  EXPECT_EQ(results, (std::vector<std::pair<std::string, int>>{{"none", SEND_FAILED}}));
  EXPECT_EQ(socket.written, "");
  // A failed null packet leaves the sender usable: the next packet goes out at once.
  EXPECT_EQ(sender.Send(Payload("abc"), Note("a")), AsyncSenderReactor::DONE);
  EXPECT_EQ(socket.written, "abc");
}

TEST_F(AsyncSenderReactorTest, WaitingQueueIsWrittenInOrderLater) {
  // Of "abcd" the first write takes "ab" and the second would block, so "cd" stays queued and Send
  // answers WAIT. The script is then used up, and ProcessQueue writes "cd" and "ef" in full.
  socket.script = {2, -EAGAIN};
  EXPECT_EQ(sender.Send(Payload("abcd"), Note("a")), AsyncSenderReactor::WAIT);
  EXPECT_EQ(sender.Send(Payload("ef"), Note("b")), AsyncSenderReactor::DONE);  // behind: the owner writes it
  EXPECT_TRUE(results.empty());
  // Refused while packets wait, as direct bytes would otherwise land between "ab" and "cd".
  EXPECT_FALSE(sender.BeginDirect());
  EXPECT_EQ(sender.ProcessQueue(), AsyncSenderReactor::DONE);
  EXPECT_EQ(socket.written, "abcdef");
  EXPECT_EQ(results, (std::vector<std::pair<std::string, int>>{{"a", SEND_OK}, {"b", SEND_OK}}));
  EXPECT_FALSE(sender.IsBusy());
}

TEST_F(AsyncSenderReactorTest, WriteErrorAsksForTheCloseWhichFailsEverythingQueued) {
  socket.script = {-ECONNRESET};
  // ERROR completes nothing by itself. The failed packet stays queued, a later one still joins it,
  // and HandleConnectionClose fails both in order.
  EXPECT_EQ(sender.Send(Payload("abcd"), Note("a")), AsyncSenderReactor::ERROR);
  EXPECT_TRUE(log.Contains(": write error " + std::to_string(ECONNRESET) + ":"));
  EXPECT_EQ(sender.Send(Payload("ef"), Note("b")), AsyncSenderReactor::DONE);
  sender.HandleConnectionClose();
  EXPECT_EQ(results, (std::vector<std::pair<std::string, int>>{{"a", SEND_FAILED}, {"b", SEND_FAILED}}));
  EXPECT_TRUE(log.Contains(": packet 1 sending failed")) << log.Dump();
  EXPECT_TRUE(log.Contains(": packet 2 sending failed"));

  // After the close a packet is failed inside Send, with DONE as the return value, so only the
  // completion tells the caller that it was lost.
  EXPECT_EQ(sender.Send(Payload("late"), Note("c")), AsyncSenderReactor::DONE);
  EXPECT_EQ(results.back(), (std::pair<std::string, int>{"c", SEND_FAILED}));
  EXPECT_EQ(log.LevelOf(": failed to enqueue packet - queue deactivated"), norv::log::WARN);
}

// Packets accepted while a direct write holds the socket go out after it.
TEST_F(AsyncSenderReactorTest, DirectWriteHoldsTheQueueUntilItEnds) {
  ASSERT_TRUE(sender.BeginDirect());
  EXPECT_EQ(sender.Send(Payload("queued"), Note("q")), AsyncSenderReactor::DONE);
  EXPECT_TRUE(results.empty());
  // Goes straight to the socket, past the sender, as the holder of the direct write may do until
  // EndDirect, which then writes what was queued meanwhile.
  socket.Write("direct", 6);
  EXPECT_EQ(sender.EndDirect(), AsyncSenderReactor::DONE);
  EXPECT_EQ(socket.written, "directqueued");
  EXPECT_EQ(results, (std::vector<std::pair<std::string, int>>{{"q", SEND_OK}}));
}

TEST_F(AsyncSenderReactorTest, CloseWhileWaitingFailsThePacketsInAcceptanceOrder) {
  socket.script = {-EAGAIN};
  EXPECT_EQ(sender.Send(Payload("a"), Note("a")), AsyncSenderReactor::WAIT);
  sender.Send(Payload("b"), Note("b"));
  sender.Send(Payload("c"), Note("c"));
  sender.HandleConnectionClose();
  EXPECT_EQ(results, (std::vector<std::pair<std::string, int>>{
                         {"a", SEND_FAILED}, {"b", SEND_FAILED}, {"c", SEND_FAILED}}));
  // The script is used up and the socket would take everything again, so the empty text shows that
  // the close left nothing in the queue.
  EXPECT_EQ(sender.ProcessQueue(), AsyncSenderReactor::DONE);
  EXPECT_TRUE(socket.written.empty());
}

}  // namespace
