/*
 * Two worlds meet here on one loop: the client stack sends through the session double, and the
 * focus sends through its tunnel. Both directions become a heap-allocated Delivery that the loop's
 * thread hands to the other side and then frees. Requests reaching the focus are parsed, recorded
 * and answered by the current script, or held until the test releases them. The count of
 * deliveries in flight lets the test's thread wait until the exchange is over before it looks at
 * the records, which a mutex guards. Set the script before the step it should answer, and call the
 * focus's own sends only after the client has sent something.
 */
#pragma once
// A client CMCP stack and a scripted focus on real protocol stacks, joined
// by an in-memory SCIP session double: what one side's session sends is
// delivered to the other on the Sockets/Timers loop, then reported sent.
// The focus is a bare protocol stack whose test handler records every
// command and answers it with a scripted replies document (or not at all),
// and which can send commands of its own. Time runs on a manual clock.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "conference/CvlCmcp.h"
#include "conference/CvlPacket.h"
#include "conference/CvlProtocolStack.h"
#include "conference/CvlReferenceCount.h"
#include "conference/CvlRemoteEntity.h"
#include "conference/CvlSignalingSession.h"
#include "conference/CvlTransaction.h"
#include "conference/cmcp/CvlCmcpSignalingStack.h"
#include "conference/CmcpLoopFixture.h"
#include "platform/kit/CvlClock.h"
#include "platform/kit/CvlManualClock.h"
#include "platform/kit/CvlSocketTimerLoop.h"
#include "platform/kit/CvlTimer.h"
#include "support/HangLimit.h"
#include "support/LogCapture.h"

namespace cmcptest {

constexpr char kFocusUri[] = "scip:focus@focus.invalid";
constexpr char kClientUri[] = "scip:client@client.invalid";

class FocusFixture;

// One command the focus received.
struct Received {
  uint32_t kind;
  uint32_t sender;      // the client's dialog id
  uint32_t addressed;   // the focus's dialog id it names, 0 when none
  std::string body;     // the command's body, written short
  std::string package;  // subscribe and unsubscribe
};

// The session double: the client stack's SCIP session to the focus.
struct SessionDouble {
  CvlSignalingSession face;  // first: a handle is its address
  CvlReferenceCount refs;
  FocusFixture* test;
  std::string remoteUri;  // empty: idle
  bool refuse = false;
};

// Which members count depends on toFocus: session, completion and data belong to a packet going to
// the focus, from and context to one going to the client. The unused ones are null.
struct Delivery {
  FocusFixture* test;
  bool toFocus;
  std::string text;
  SessionDouble* session;
  CvlSignalingGenericCompletion completion;
  void* data;
  CvlRemoteEntity* from;  // focus side
  CvlTunnelContext* context;
};

// base must stay the first member, because the tunnel's callbacks cast the CvlRemoteTunnel pointer
// back to this type. The allocator is kept so that the destroy callback can give the memory back
// to where it came from.
struct FocusTunnel {
  CvlRemoteTunnel base;
  FocusFixture* test;
  CvlRemoteEntity* remote;
  CvlAllocator* allocator;
};

class FocusFixture : public LoopFixture {
 protected:
  void SetUp() override {
    LoopFixture::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so without this check the
    // stacks would be built on a loop that may not exist.
    if (HasFatalFailure()) return;
    ASSERT_NE(CvlCmcpSignalingStackConstruct(&client_, &loop_, alloc_), nullptr);
    ASSERT_TRUE(CvlCmcpSignalingStackAddTunnel(&client_, kClientUri));
    ASSERT_TRUE(CvlCmcpSignalingStackStart(&client_));
    ASSERT_NE(CvlProtocolStackConstruct(&focus_, &loop_, this, alloc_), nullptr);
    CvlProtocolStackStreamParamsConstruct(&params_);
    params_.sendDelay = 0;
    ASSERT_TRUE(CvlProtocolStackAddTunnelHandler(&focus_, kFocusUri, &params_, MakeFocusTunnel));
    CvlProtocolStackSetRequestCallback(&focus_, OnFocusRequest);
    ASSERT_TRUE(CvlProtocolStackStart(&focus_));
    // The table is built once and shared by all tests in the process, so it holds only static
    // functions. Each call finds its own fixture through the session's test pointer.
    static const CvlSignalingSessionOps ops = [] {
      CvlSignalingSessionOps o{};
      o.GetRemoteUri = GetRemoteUri;
      o.SendGenericCommandWithCompletion = SendCarrier;
      return o;
    }();
    session_.face.ops = &ops;
    session_.face.refs = &session_.refs;
    session_.face.reserved = 0;
    // The release callback does nothing because the session is a member of the fixture: dropping
    // the last reference must not free it.
    CvlReferenceCountConstruct(&session_.refs, [](CvlReferenceCount*) {});
    session_.test = this;
    session_.remoteUri = kFocusUri;
  }

  void TearDown() override {
    // The order matters. Deliveries hold raw pointers to the fixture and its stacks, so they are
    // drained first, and again after the stops, which may cause more traffic. The entity
    // references taken by the fixture go back before the stacks are destructed, and the base
    // destroys the loop last.
    Settle();
    CvlCmcpSignalingStackStop(&client_);
    CvlProtocolStackStop(&focus_);
    Settle();
    if (focusRemote_) CvlRemoteEntityRemoveReference(focusRemote_);
    // These are requests the test held and never released; each still owns the reference taken
    // when it was held.
    for (const Held& h : held_) CvlRemoteEntityRemoveReference(h.remote);
    CvlCmcpSignalingStackDestruct(&client_);
    CvlProtocolStackDestruct(&focus_);
    LoopFixture::TearDown();
  }

  // --- the session double ---------------------------------------------
  static bool GetRemoteUri(CvlSignalingSession* s, CvlString* out) {
    auto* d = reinterpret_cast<SessionDouble*>(s);
    if (d->remoteUri.empty()) return false;
    return CvlStringAssignCStr(out, d->remoteUri.c_str()) != nullptr;
  }
  static bool SendCarrier(CvlSignalingSession* s, const char* protocol, const char* text, size_t length,
                          CvlSignalingGenericCompletion completion, void* data) {
    auto* d = reinterpret_cast<SessionDouble*>(s);
    // A refusal posts nothing and never calls the completion, so the false result is the sender's
    // only sign of failure.
    if (d->refuse || std::string(protocol) != "CMCP") return false;
    // The text is copied, since the packet is read later on the loop, after this call has
    // returned.
    d->test->Post(new Delivery{d->test, true, std::string(text, length), d, completion, data, nullptr, nullptr});
    return true;
  }

  // --- the focus's tunnel ---------------------------------------------
  static CvlRemoteTunnel* MakeFocusTunnel(CvlRemoteEntity* remote, void* key, CvlAllocator* allocator) {
    static const CvlRemoteTunnelOps ops = {FocusSend, FocusTunnelDestroy};
    auto* t = static_cast<FocusTunnel*>(CvlAlloc(allocator, sizeof(FocusTunnel)));
    if (t == nullptr) return nullptr;
    t->base.ops = &ops;
    t->test = static_cast<FocusFixture*>(key);
    t->remote = remote;
    t->allocator = allocator;
    return &t->base;
  }
  static void FocusTunnelDestroy(CvlRemoteTunnel* tunnel) {
    auto* t = reinterpret_cast<FocusTunnel*>(tunnel);
    CvlFree(t->allocator, t, sizeof *t);
  }
  static bool FocusSend(CvlRemoteTunnel* tunnel, const char* text, size_t length, CvlTunnelContext* context) {
    auto* t = reinterpret_cast<FocusTunnel*>(tunnel);
    // A muted focus fails the send at once: nothing is queued and no send completion follows.
    if (t->test->focusMute_) return false;
    t->test->Post(new Delivery{t->test, false, std::string(text, length), nullptr, nullptr, nullptr, t->remote,
                               context});
    return true;
  }

  void Post(Delivery* d) {
    // Counted before posting, because the loop's thread may run Deliver before the post returns.
    // Counting afterwards could let the number fall to zero or below while work is still under
    // way, and Settle would stop early.
    ++inFlight_;
    if (!CvlSocketTimerLoopPost(&loop_, Deliver, d)) {
      --inFlight_;
      delete d;
    }
  }
  static void Deliver(void* arg) {
    auto* d = static_cast<Delivery*>(arg);
    FocusFixture* t = d->test;
    if (d->toFocus) {
      // A deaf focus drops the packet, yet the completion below still reports success, so the
      // client sees a request that was sent and never answered.
      if (!t->focusDeaf_) CvlProtocolStackProcessPacketFromTunnel(&t->focus_, d->text.data(), d->text.size(), t);
      if (d->completion) d->completion(&d->session->face, d->data, true);
    } else {
      CvlCmcpSignalingStackProcessTunnelPacket(&t->client_, &t->session_.face, d->text.data(), d->text.size());
      CvlRemoteEntityOnTunnelSendComplete(d->from, true, d->context);
    }
    delete d;
    // Lowered last, after the packet has been processed. A reply posted during processing is
    // already counted by then, so the number does not touch zero between a request and its answer.
    // The fixture pointer was copied to t because d is gone here.
    --t->inFlight_;
  }

  // --- the scripted focus ---------------------------------------------
  static void OnFocusRequest(CvlProtocolStack*, CvlRemoteEntity* remote, CvlTransaction* transaction,
                             const CvlRequest* request, void* user) {
    auto* t = static_cast<FocusFixture*>(user);
    // The first entity to speak is kept, with a reference, as the target for FocusSends.
    if (t->focusRemote_ == nullptr) {
      CvlRemoteEntityAddReference(remote);
      t->focusRemote_ = remote;
    }
    CvlCmcpCommands* doc =
        CvlCmcpCommandsParse(CvlStringCStr(&request->unparsed), CvlStringLength(&request->unparsed), CvlAllocatorDefault());
    std::string replies;
    // If the document does not parse, nothing is recorded and the focus answers with a replies
    // document that holds no reply.
    if (doc) {
      for (const CvlCmcpCommand* c = doc->command.begin; c != doc->command.end; ++c) {
        Received r{};
        r.kind = CvlCmcpCommandBodyGetType(&c->body);
        const CvlProtocolDialogId* id = CvlProtocolHeaderInfoGetDialogId(&c->base);
        r.sender = *CvlProtocolDialogIdGetLocal(id);
        // The remote id is absent until the client knows the focus's dialog, as in a first join; 0
        // then stands for none.
        r.addressed = CvlProtocolDialogIdGetRemote(id) ? *CvlProtocolDialogIdGetRemote(id) : 0;
        CvlString out;
        CvlStringConstruct(&out, nullptr);
        CvlCmcpCommandBodySerialize(&c->body, nullptr, nullptr, nullptr, true, &out);
        r.body.assign(CvlStringCStr(&out), CvlStringLength(&out));
        CvlStringDestruct(&out);
        if (r.kind == CVLCMCPCOMMANDBODY_subscribe) r.package = CvlStringCStr(&c->body.value.subscribe.package);
        if (r.kind == CVLCMCPCOMMANDBODY_unsubscribe) r.package = CvlStringCStr(&c->body.value.unsubscribe.package);
        std::string reply;
        {
          std::lock_guard<std::mutex> hold(t->mutex_);
          t->received_.push_back(r);
          // The script runs with mutex_ held, so it must not call Commands, Answer or anything
          // else that takes the same lock. With no script set, Ok answers.
          reply = t->answer_ ? t->answer_(r) : Ok(r, 0);
        }
        // Holding applies to the whole request: replies gathered so far are dropped and later
        // commands in the document are not recorded. The transaction stays open until Release.
        if (reply == kHold) {
          std::lock_guard<std::mutex> hold(t->mutex_);
          CvlRemoteEntityAddReference(remote);  // answering later is a call on it
          t->held_.push_back({remote, transaction, r});
          CvlCmcpCommandsDelete(doc);
          return;
        }
        // One unanswered command silences the whole document, including replies already gathered
        // for earlier commands.
        if (reply == kNoAnswer) {
          replies = kNoAnswer;
          break;
        }
        replies += reply;
      }
      CvlCmcpCommandsDelete(doc);
    }
    if (replies == kNoAnswer) {
      CvlRemoteEntitySendResponse(remote, nullptr, transaction);
      return;
    }
    // A script may return a complete replies document, which is sent as it stands; plain replies
    // are joined and wrapped here. Only the start of the joined text is tested, so a complete
    // document must come from the first command.
    const std::string text = replies.rfind("<replies", 0) == 0
                                 ? replies
                                 : "<replies version=\"5\"><from>" + std::string(kFocusUri) + "</from>" + replies +
                                       "</replies>";
    CvlResponse response;
    CvlResponseConstructCStr(&response, text.c_str(), 0, CvlAllocatorDefault());
    CvlRemoteEntitySendResponse(remote, &response, transaction);
    CvlResponseDestruct(&response);
  }

 public:
  static constexpr const char* kNoAnswer = "(none)";
  static constexpr const char* kHold = "(hold)";  // answered later with Release
  // A reply to r with this result, naming focus dialog id mine (0: none).
  static std::string Reply(const Received& r, int result, uint32_t mine) {
    return "<reply result=\"" + std::to_string(result) + "\"><dialogId><local>" + std::to_string(r.sender) +
           "</local>" + (mine ? "<remote>" + std::to_string(mine) + "</remote>" : std::string()) +
           "</dialogId></reply>";
  }
  // 200, opening focus dialog 500 + the client's id for a join or subscribe.
  static std::string Ok(const Received& r, int) {
    const bool opens = r.kind == CVLCMCPCOMMANDBODY_conferenceJoin || r.kind == CVLCMCPCOMMANDBODY_subscribe;
    return Reply(r, 200, opens ? 500 + r.sender : r.addressed);
  }

 protected:
  // Returns a copy, so the test can walk it while the loop's thread goes on recording.
  std::vector<Received> Commands() {
    std::lock_guard<std::mutex> hold(mutex_);
    return received_;
  }
  std::vector<Received> CommandsOf(uint32_t kind) {
    std::vector<Received> out;
    for (const Received& r : Commands())
      if (r.kind == kind) out.push_back(r);
    return out;
  }
  // Replaces the script for commands handled from now on; an empty function brings back the
  // default Ok.
  void Answer(std::function<std::string(const Received&)> answer) {
    std::lock_guard<std::mutex> hold(mutex_);
    answer_ = std::move(answer);
  }

  // Sends commands (their XML) from the focus to the client as one
  // document; the response body lands in responses_ ("(null)" for none).
  void FocusSends(const std::string& commands) {
    ASSERT_NE(focusRemote_, nullptr) << "the client has not spoken yet";
    const std::string text = "<commands version=\"5\"><from>" + std::string(kFocusUri) + "</from>" + commands +
                             "</commands>";
    CvlRequest request;
    CvlRequestConstructCStr(&request, text.c_str(), 0, CvlAllocatorDefault());
    ASSERT_NE(CvlRemoteEntitySendRequest(focusRemote_, &request, RecordResponse, this), nullptr);
    CvlRequestDestruct(&request);
    // Settle does not move the clock, so a response that depends on a timer arrives only after
    // Advance.
    Settle();
  }
  static void RecordResponse(CvlTransaction*, const CvlResponse* response, void* self) {
    auto* t = static_cast<FocusFixture*>(self);
    std::lock_guard<std::mutex> hold(t->mutex_);
    t->responses_.push_back(response ? std::string(CvlStringCStr(&response->unparsed)) : "(null)");
  }
  // An empty string means no transaction has ended yet, while "(null)" means the latest one ended
  // without a response.
  std::string LastResponse() {
    std::lock_guard<std::mutex> hold(mutex_);
    return responses_.empty() ? std::string() : responses_.back();
  }
  // A focus command addressed to the client's dialog.
  static std::string Command(uint32_t clientDialog, uint32_t focusDialog, const std::string& body) {
    return "<command><dialogId><local>" + std::to_string(focusDialog) + "</local><remote>" +
           std::to_string(clientDialog) + "</remote></dialogId>" + body + "</command>";
  }

  struct Held {
    CvlRemoteEntity* remote;
    CvlTransaction* transaction;
    Received command;
  };
  // Answers the oldest held request with reply(command) (kNoAnswer: none).
  void Release(std::function<std::string(const Received&)> reply) {
    Held h;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      ASSERT_FALSE(held_.empty());
      h = held_.front();
      held_.erase(held_.begin());
    }
    struct Job {
      Held h;
      std::string text;
    };
    // Called after the lock is dropped and on the test's thread, so unlike a script given to
    // Answer it may read Commands. Its text is always wrapped, so it must be replies only, not a
    // complete document.
    const std::string body = reply(h.command);
    auto* job = new Job{h, body == kNoAnswer ? std::string() : "<replies version=\"5\"><from>" +
                                                                   std::string(kFocusUri) + "</from>" + body +
                                                                   "</replies>"};
    // The answer is sent from the loop's thread, as the immediate ones are. The callback is a
    // plain function pointer and cannot capture, so everything it needs travels in the job, which
    // it deletes.
    ASSERT_TRUE(CvlSocketTimerLoopPost(
        &loop_,
        [](void* p) {
          auto* j = static_cast<Job*>(p);
          if (j->text.empty()) {
            CvlRemoteEntitySendResponse(j->h.remote, nullptr, j->h.transaction);
          } else {
            CvlResponse response;
            CvlResponseConstructCStr(&response, j->text.c_str(), 0, CvlAllocatorDefault());
            CvlRemoteEntitySendResponse(j->h.remote, &response, j->h.transaction);
            CvlResponseDestruct(&response);
          }
          // Gives back the reference taken when the request was held, only after the response has
          // been sent through the entity.
          CvlRemoteEntityRemoveReference(j->h.remote);
          delete j;
        },
        job));
    Settle();
  }

  testsupport::LogCapture log_;
  CvlCmcpSignalingStack client_;
  CvlProtocolStack focus_;
  CvlProtocolStackParams params_;
  SessionDouble session_;
  CvlRemoteEntity* focusRemote_ = nullptr;
  // Deliver reads this on the loop's thread without the mutex, so change it while nothing is in
  // flight; the same goes for focusMute_.
  bool focusDeaf_ = false;  // packets to the focus are lost
  bool focusMute_ = false;  // the focus's tunnel refuses to send
  // Guards received_, responses_, held_ and answer_, which the loop's callbacks and the test's
  // thread share. TearDown walks held_ without it, once the stacks are stopped and the loop has
  // settled.
  std::mutex mutex_;
  std::vector<Received> received_;
  std::vector<std::string> responses_;
  std::vector<Held> held_;
  std::function<std::string(const Received&)> answer_;
};

}  // namespace cmcptest
