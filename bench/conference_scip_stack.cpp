// SCIP commands answered per second between two signalling stacks on
// 127.0.0.1 over TCP (command, dialog, reply, completion), against the same
// request and reply bytes echoed over a plain blocking socket pair, in the
// same run.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include "conference/CvlReferenceCount.h"
#include "conference/CvlRemoteEntity.h"
#include "conference/CvlScip.h"
#include "conference/CvlScipDialog.h"
#include "conference/CvlScipSignalingStack.h"
#include "conference/ScipListener.h"
#include "platform/kit/CvlSocketTimerLoop.h"
#include "platform/kit/CvlTcpTransport.h"
#include "platform/kit/CvlTransport.h"
#include "platform/kit/CvlTransportAddress.h"
#include "platform/kit/CvlTransportManager.h"

namespace {

// Two casts depend on this layout: Destroy treats the address of refs as the address of the
// Dialog, while Of steps back from head by its offset. Moving refs from the front breaks the first
// one.
struct Dialog {
  CvlReferenceCount refs;  // first
  CvlScipDialog head;
  std::mutex mutex;
  std::condition_variable changed;
  long answered = 0;
  // Handed to the reference count as its destroy function. The embedded dialog is destructed
  // first, while its memory is still there, and then the whole block is freed.
  static void Destroy(CvlReferenceCount* refs) {
    auto* d = reinterpret_cast<Dialog*>(refs);
    CvlScipDialogDestruct(&d->head);
    delete d;
  }
  static Dialog* Of(CvlScipDialog* head) {
    return reinterpret_cast<Dialog*>(reinterpret_cast<char*>(head) - offsetof(Dialog, head));
  }
  // Commands that arrive for a dialog need no work here, so the reply is left as the stack
  // prepared it.
  static void Process(CvlScipDialog*, const char*, const CvlScipCommand*, CvlScipReply*) {}
  // Counts every completion, also one with a null reply or a result other than 200, so that a
  // waiter wakes up in those cases too and can check the outcome itself.
  static void Completed(CvlScipDialog* head, const CvlScipReply* reply, CvlTransaction*, bool, void*) {
    Dialog* d = Of(head);
    // The remote id is stored before the count goes up. A thread that returns from Wait(1) can
    // therefore read it straight away.
    if (reply && reply->result == 200)
      if (const uint32_t* remote = CvlProtocolDialogIdGetRemote(CvlScipReplyGetDialogId(reply)))
        CvlScipDialogLearnRemoteId(head, *remote);
    std::lock_guard<std::mutex> lock(d->mutex);
    ++d->answered;
    d->changed.notify_all();
  }
  // Waits for a running total, not for the next answer, so a reply that beats the caller to the
  // lock still counts. Gives up with false after 60 seconds.
  bool Wait(long count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return answered >= count; });
  }
};
const CvlScipDialogOps kOps = {Dialog::Process, nullptr};

// The reference count is constructed first because the dialog's constructor is given its address.
// The dialog is then entered in the stack's table, and the caller receives the creating reference.
Dialog* NewDialog(CvlScipSignalingStack* stack, CvlRemoteEntity* remote) {
  auto* d = new Dialog;
  CvlReferenceCountConstruct(&d->refs, Dialog::Destroy);
  CvlScipDialogConstruct(&d->head, stack, CvlScipSignalingStackNextDialogNumber(stack), remote, &d->refs, &kOps);
  CvlScipSignalingStackInsertDialog(stack, &d->head);
  return d;
}

CvlScipDialog* Accept(CvlScipSignalingStack* stack, CvlRemoteEntity* remote, const CvlScipCommand*, void*) {
  return &NewDialog(stack, remote)->head;  // the caller's reference; the table keeps it alive
}

void BM_ScipCommandAnswered(benchmark::State& state) {
  CvlScipSignalingStackInitialize();
  CvlSocketTimerLoop loop;
  CvlSocketTimerLoopConstruct(&loop, "Sockets/Timers", 0, nullptr);
  CvlTransport* tcp = CvlTcpTransportCreate(&loop, nullptr);
  CvlTransportManagerRegisterTransport(CvlTransportManagerGetDefault(), tcp);
  CvlScipSignalingStack a, b;
  CvlScipSignalingStackConstruct(&a, &loop, nullptr);
  CvlScipSignalingStackConstruct(&b, &loop, nullptr);
  ListenScip(&a, tcp, "a");
  ListenScip(&b, tcp, "b");
  // Only the first slot is filled, and only b gets the factories, since a creates its one dialog
  // directly. They are set before b starts, so that the first command already finds Accept.
  CvlScipDialogFactories factories{Accept, nullptr, nullptr, nullptr, nullptr, nullptr};
  CvlScipSignalingStackSetDialogFactories(&b, &factories);
  CvlScipSignalingStackStart(&a);
  CvlScipSignalingStackStart(&b);
  CvlUri uri;
  // The port is asked from b after it has begun to listen, so the number is not fixed in this
  // code.
  CvlUriConstructScip(&uri, "b", "127.0.0.1", ScipPort(&b), "TCP", nullptr);
  CvlRemoteEntity* remote = CvlScipSignalingStackGetRemoteByUri(&a, &uri);
  CvlUriDestruct(&uri);
  Dialog* d = NewDialog(&a, remote);
  // The dialog was given the remote when it was constructed; this drops only the reference
  // obtained by the lookup.
  CvlRemoteEntityRemoveReference(remote);

  CvlScipSessionInitiate init;
  CvlScipSessionInitiateConstructCStr(&init, "A", nullptr);
  CvlScipCommandBody body;
  CvlScipCommandBodyConstructSessionInitiate(&body, &init, nullptr);
  CvlScipSessionInitiateDestruct(&init);
  CvlScipDialogSendCommand(&d->head, &body, Dialog::Completed, nullptr);
  CvlScipCommandBodyDestruct(&body);
  // The wait covers a missing answer. The id test covers an answer that came but was not a 200 or
  // carried no dialog id, since Completed counts those as well.
  if (!d->Wait(1) || CvlScipDialogGetRemoteId(&d->head) == 0) state.SkipWithError("no session");
  CvlScipSessionUpdate update;
  CvlScipSessionUpdateConstruct(&update, nullptr);
  // The same variable, destructed above, is constructed again for the update. This one body is
  // sent in every iteration, so building it is not part of the measured time.
  CvlScipCommandBodyConstructSessionUpdate(&body, &update, nullptr);
  CvlScipSessionUpdateDestruct(&update);
  // Starts at 1 for the session's opening command: the first iteration waits for a total of 2, the
  // second for 3. If sending fails, the increment is not reached.
  long sent = 1;
  for (auto _ : state) {
    if (!CvlScipDialogSendCommand(&d->head, &body, Dialog::Completed, nullptr) || !d->Wait(++sent))
      state.SkipWithError("no reply");
  }
  state.SetItemsProcessed(state.iterations());
  CvlScipCommandBodyDestruct(&body);
  // Both stacks are stopped before the dialog is taken out of a's table and the reference from
  // NewDialog is released. The transport goes only after both stacks, which were listening through
  // it.
  CvlScipSignalingStackStop(&a);
  CvlScipSignalingStackStop(&b);
  CvlScipSignalingStackRemoveDialog(&a, &d->head);
  CvlScipDialogRelease(&d->head);
  CvlSocketTimerLoopDestruct(&loop);
  CvlScipSignalingStackDestruct(&a);
  CvlScipSignalingStackDestruct(&b);
  CvlTransportManagerUnregisterTransport(CvlTransportManagerGetDefault(), tcp);
  CvlTcpTransportDestroy(tcp);
  CvlScipSignalingStackUninitialize();
}
BENCHMARK(BM_ScipCommandAnswered)->UseRealTime();

// The floor: a request packet out and a reply packet back over a blocking
// socket pair, with a thread echoing the reply.
void BM_EchoSameBytes(benchmark::State& state) {
  const std::string request =
      "<packet srcUri=\"scip:a@127.0.0.1;transport=TCP\" dstUri=\"scip:127.0.0.1:40000;transport=TCP\" "
      "version=\"2\"><request transactionId=\"7\"><commands version=\"1\"><from>scip:a@127.0.0.1;transport=TCP"
      "</from><command><dialogId><local>1</local><remote>1</remote></dialogId><sUpd></sUpd></command></commands>"
      "</request></packet>";
  const std::string reply =
      "<packet srcUri=\"scip:b@127.0.0.1;transport=TCP\" dstUri=\"scip:a@127.0.0.1;transport=TCP\" version=\"2\">"
      "<response transactionId=\"7\"><replies version=\"1\"><from>scip:b@127.0.0.1;transport=TCP</from>"
      "<reply result=\"200\"><dialogId><local>1</local><remote>1</remote></dialogId></reply></replies></response>"
      "</packet>";
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return state.SkipWithError("no socket pair");
  // Stands in for the answering stack. A stream may deliver the request in pieces, so it reads
  // until the full length is in and only then writes the reply. End of stream or an error ends the
  // thread.
  std::thread peer([&] {
    std::string in(request.size(), '\0');
    for (;;) {
      size_t got = 0;
      while (got < in.size()) {
        const ssize_t n = read(fds[1], &in[got], in.size() - got);
        if (n <= 0) return;
        got += static_cast<size_t>(n);
      }
      if (write(fds[1], reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return;
    }
  });
  std::string back(reply.size(), '\0');
  for (auto _ : state) {
    if (write(fds[0], request.data(), request.size()) != static_cast<ssize_t>(request.size()))
      state.SkipWithError("write");
    // The reply may also arrive in parts: with 300 bytes expected and 200 read, the next read asks
    // for the remaining 100 at offset 200.
    size_t got = 0;
    while (got < back.size()) {
      const ssize_t n = read(fds[0], &back[got], back.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  state.SetItemsProcessed(state.iterations());
  // Closing this end makes the peer's blocked read return 0, which ends its loop and lets the join
  // finish. The peer's own end is closed only once the thread no longer uses it.
  close(fds[0]);
  peer.join();
  close(fds[1]);
}
BENCHMARK(BM_EchoSameBytes)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
