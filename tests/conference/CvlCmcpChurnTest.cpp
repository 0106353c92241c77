// A busy conference: client memberships join and leave a focus in seeded
// random orders, the focus removes some of them, and every change of the
// roster is sent to those still there. Everything runs on the one
// Sockets/Timers loop, so a seed replays its order exactly.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "conference/CmcpPairFixture.h"
#include "conference/CmcpRecorder.h"
#include "conference/CvlReferenceCount.h"
#include "conference/CvlSignalingSubscriptionHandler.h"
#include "conference/cmcp/CvlCmcpConferenceHandler.h"
#include "conference/cmcp/CvlCmcpDialog.h"
#include "conference/cmcp/CvlCmcpMembership.h"
#include "conference/cmcp/CvlCmcpServerMember.h"
#include "support/HangLimit.h"

namespace {

using cmcptest::PairFixture;
using cmcptest::UriText;

const char kConference[] = "scip:conf@focus.invalid";

std::string UriOf(CvlCmcpServerMemberHandle* m) {
  return "scip:p" + std::to_string(CvlCmcpServerMemberGetDialog(m)->localId) + "@client.invalid";
}

// The focus's application: admits everyone, at once or (with later set)
// after a wait that may end in a reject, keeps the roster of accepted
// members and sends each change to the other members.
struct Focus {
  struct Face {
    CvlCmcpConferenceHandler base;  // first: the handler's address is the face's
    Focus* self;
  } face{{&kOps}, this};
  // By dialog id, so that a seed picks the same members again; each member
  // with a reference.
  std::map<uint32_t, CvlCmcpServerMemberHandle*> roster;
  std::map<uint32_t, CvlCmcpServerMemberHandle*> waiting;  // admitted, not yet accepted
  bool later = false;

  static Focus* Of(CvlCmcpConferenceHandler* h) { return reinterpret_cast<Face*>(h)->self; }
  ~Focus() {
    for (auto* list : {&roster, &waiting})
      for (auto& e : *list) CvlReferenceCountRelease(e.second->refs);
  }
  // Accepts or rejects the waiting member at (modulo their count).
  void Decide(size_t at, bool accept) {
    if (waiting.empty()) return;
    auto it = waiting.begin();
    std::advance(it, at % waiting.size());
    CvlCmcpServerMemberHandle* m = it->second;
    waiting.erase(it);
    if (accept && CvlCmcpServerMemberAccept(m)) {
      roster[CvlCmcpServerMemberGetDialog(m)->localId] = m;
      Broadcast(m, UriOf(m), true);
      return;
    }
    if (!accept) CvlCmcpServerMemberReject(m);
    CvlReferenceCountRelease(m->refs);
  }
  std::set<std::string> Uris() const {
    std::set<std::string> out;
    for (auto& e : roster) out.insert(UriOf(e.second));
    return out;
  }
  void Broadcast(CvlCmcpServerMemberHandle* except, const std::string& uri, bool joined) {
    CvlVector_CvlCmcpParticipantInfo in;
    CvlVector_CvlCmcpParticipantInfoConstruct(&in, nullptr);
    CvlVector_CvlUri out;
    CvlVector_CvlUriConstruct(&out, nullptr);
    CvlUri u;
    CvlUriParse(uri.c_str(), &u, nullptr);
    if (joined) {
      CvlCmcpParticipantInfo info;
      CvlCmcpParticipantInfoConstruct(&info, nullptr);
      CvlUriAssign(&info.participantUri, &u);
      CvlStringAssignCStr(&info.displayText, uri.c_str());
      CvlVector_CvlCmcpParticipantInfoPushBack(&in, &info);
      CvlCmcpParticipantInfoDestruct(&info);
    } else {
      CvlVector_CvlUriPushBack(&out, &u);
    }
    for (auto& e : roster)
      if (e.second != except) NotifyRosterChange(e.second, &in, nullptr, &out);
    CvlUriDestruct(&u);
    CvlVector_CvlUriDestruct(&out);
    CvlVector_CvlCmcpParticipantInfoDestruct(&in);
  }
  static const CvlCmcpConferenceHandlerOps kOps;
};

const CvlCmcpConferenceHandlerOps Focus::kOps = [] {
  CvlCmcpConferenceHandlerOps o{};
  o.admit = [](CvlCmcpConferenceHandler* h, CvlCmcpServerMemberHandle* m, CvlSignalingSession*, const char*,
               const char*) {
    Focus* f = Of(h);
    if (f->later) {
      CvlReferenceCountAdd(m->refs);
      f->waiting[CvlCmcpServerMemberGetDialog(m)->localId] = m;
      return true;
    }
    if (!CvlCmcpServerMemberAccept(m)) return false;
    CvlReferenceCountAdd(m->refs);
    f->roster[CvlCmcpServerMemberGetDialog(m)->localId] = m;
    f->Broadcast(m, UriOf(m), true);
    return true;
  };
  o.terminated = [](CvlCmcpConferenceHandler* h, CvlCmcpServerMemberHandle* m, uint32_t) {
    Focus* f = Of(h);
    const uint32_t id = CvlCmcpServerMemberGetDialog(m)->localId;
    if (f->waiting.erase(id)) CvlReferenceCountRelease(m->refs);
    if (f->roster.erase(id) == 0) return;
    f->Broadcast(m, UriOf(m), false);
    CvlReferenceCountRelease(m->refs);
  };
  o.initialRoster = [](CvlCmcpConferenceHandler* h, CvlCmcpServerMemberHandle*,
                       CvlVector_CvlCmcpParticipantInfo* out) {
    for (auto& e : Of(h)->roster) {
      const std::string uri = UriOf(e.second);
      CvlCmcpParticipantInfo info;
      CvlCmcpParticipantInfoConstruct(&info, nullptr);
      CvlUriParse(uri.c_str(), &info.participantUri, nullptr);
      CvlStringAssignCStr(&info.displayText, uri.c_str());
      CvlVector_CvlCmcpParticipantInfoPushBack(out, &info);
      CvlCmcpParticipantInfoDestruct(&info);
    }
    return true;
  };
  return o;
}();

// One client: its membership and the roster as its listener saw it.
struct Client {
  CvlCmcpMembershipListener face{&kOps};
  CvlCmcpMembershipHandle* membership = nullptr;
  std::set<std::string> view;
  std::vector<std::string> events;

  static Client* Of(CvlCmcpMembershipListener* l) { return reinterpret_cast<Client*>(l); }
  static const CvlCmcpMembershipListenerOps kOps;
};

const CvlCmcpMembershipListenerOps Client::kOps = [] {
  CvlCmcpMembershipListenerOps o{};
  o.joinResult = [](CvlCmcpMembershipListener* l, CvlCmcpMembershipHandle*, uint32_t r) {
    Of(l)->events.push_back("join " + std::to_string(r));
  };
  o.left = [](CvlCmcpMembershipListener* l, CvlCmcpMembershipHandle*, bool clean) {
    Of(l)->events.push_back(clean ? "left clean" : "left unclean");
  };
  o.removed = [](CvlCmcpMembershipListener* l, CvlCmcpMembershipHandle*, uint32_t r) {
    Of(l)->events.push_back("removed " + std::to_string(r));
  };
  o.roster = [](CvlCmcpMembershipListener* l, CvlCmcpMembershipHandle*,
                const CvlVector_CvlCmcpParticipantInfo* all) {
    Of(l)->view.clear();
    for (const CvlCmcpParticipantInfo* p = all->begin; p != all->end; ++p)
      Of(l)->view.insert(UriText(&p->participantUri));
  };
  o.rosterChanged = [](CvlCmcpMembershipListener* l, CvlCmcpMembershipHandle*,
                       const CvlVector_CvlCmcpParticipantInfo* j, const CvlVector_CvlCmcpParticipantInfo* u,
                       const CvlVector_CvlUri* left) {
    for (const CvlCmcpParticipantInfo* p = j->begin; p != j->end; ++p)
      Of(l)->view.insert(UriText(&p->participantUri));
    for (const CvlCmcpParticipantInfo* p = u->begin; p != u->end; ++p)
      Of(l)->view.insert(UriText(&p->participantUri));
    for (const CvlUri* x = left->begin; x != left->end; ++x) Of(l)->view.erase(UriText(x));
  };
  return o;
}();

class CvlCmcpChurnTest : public PairFixture {
 protected:
  void SetUp() override {
    PairFixture::SetUp();
    if (HasFatalFailure()) return;
    CvlCmcpSignalingStackSetConferenceHandler(focus(), &focus_.face.base, nullptr);
    // The stack takes subscribes only with a handler for packages of its own.
    CvlCmcpSignalingStackSetSubscriptionHandler(focus(), &subscriptions_, nullptr);
  }
  void TearDown() override {
    Settle();
    for (auto& c : clients_)
      if (c->membership) CvlReferenceCountRelease(c->membership->refs);
    clients_.clear();
    for (auto* list : {&focus_.roster, &focus_.waiting}) {
      for (auto& e : *list) CvlReferenceCountRelease(e.second->refs);
      list->clear();
    }
    PairFixture::TearDown();
  }

  // Runs step on the loop, behind whatever deliveries are queued there.
  void OnLoop(std::function<void()> step) {
    struct Job {
      std::function<void()> step;
      std::promise<void> done;
    } job{std::move(step), {}};
    ASSERT_TRUE(CvlSocketTimerLoopPost(
        &loop_,
        [](void* p) {
          auto* j = static_cast<Job*>(p);
          j->step();
          j->done.set_value();
        },
        &job));
    ASSERT_EQ(job.done.get_future().wait_for(testsupport::kHangLimit), std::future_status::ready);
  }

  // Plays one seeded order of joins, leaves, removals and (with the
  // focus's later set) its accepts and rejects.
  void Play(uint32_t seed, int steps) {
    std::mt19937 random(seed);
    for (int i = 0; i < steps; ++i) {
      const uint32_t pick = random() % (focus_.later ? 12 : 10);
      const size_t n = clients_.size();
      if (pick < 4 || n == 0) {
        clients_.push_back(std::make_unique<Client>());
        Client* c = clients_.back().get();
        const char* meshId = withMesh_ && random() % 2 ? "m1" : nullptr;
        OnLoop([&] {
          c->membership = CvlCmcpSignalingStackCreateMembership(client(), kConference,
                                                                &session_[kClient].face, &c->face, meshId);
          if (c->membership) CvlCmcpMembershipJoin(c->membership);
        });
      } else if (pick < 7) {
        Client* c = clients_[random() % n].get();
        OnLoop([&] { CvlCmcpMembershipLeave(c->membership); });
      } else if (pick < 9) {
        const size_t at = random() % 8;
        OnLoop([&] {
          if (focus_.roster.empty()) return;
          auto it = focus_.roster.begin();
          std::advance(it, at % focus_.roster.size());
          CvlCmcpServerMemberHandle* m = it->second;
          CvlCmcpServerMemberLeave(m);
          CvlCmcpServerMemberStop(m);
        });
      } else if (pick < 10) {
        Settle();
      } else {
        const size_t at = random() % 8;
        const bool accept = random() % 3 != 0;
        OnLoop([&] { focus_.Decide(at, accept); });
      }
    }
    Settle();
  }

  // What every client and the focus must agree on once all is delivered.
  void ExpectAgreement(uint32_t seed) {
    const std::set<std::string> roster = focus_.Uris();
    size_t joined = 0, waiting = 0;
    for (size_t i = 0; i < clients_.size(); ++i) {
      Client* c = clients_[i].get();
      ASSERT_NE(c->membership, nullptr);
      const uint32_t state = CvlCmcpMembershipGetState(c->membership);
      if (state == CVL_CMCPMEMBERSHIPSTATE_JOINED) {
        ++joined;
        EXPECT_EQ(c->view, roster) << "seed " << seed << " client " << i;
      } else if (state == CVL_CMCPMEMBERSHIPSTATE_AUTHORIZING) {
        ++waiting;
      } else {
        EXPECT_EQ(state, CVL_CMCPMEMBERSHIPSTATE_TERMINATED) << "seed " << seed << " client " << i;
      }
    }
    EXPECT_EQ(joined, roster.size()) << "seed " << seed;
    EXPECT_EQ(waiting, focus_.waiting.size()) << "seed " << seed;
  }

  // One seeded order, then everyone leaves: the focus and the client must
  // let go of every dialog.
  void RunSeed(uint32_t seed) {
    Play(seed, 60);
    ExpectAgreement(seed);
    OnLoop([&] {
      for (auto& c : clients_) CvlCmcpMembershipLeave(c->membership);
    });
    Settle();
    for (size_t i = 0; i < clients_.size(); ++i) {
      const std::vector<std::string>& ev = clients_[i]->events;
      ASSERT_FALSE(ev.empty()) << "seed " << seed << " client " << i;
      EXPECT_TRUE(ev.back() == "left clean" || ev.back() == "removed 2" || ev.back() == "join 3")
          << "seed " << seed << " client " << i << " ended with " << ev.back();
      EXPECT_EQ(CvlCmcpMembershipGetState(clients_[i]->membership), CVL_CMCPMEMBERSHIPSTATE_TERMINATED)
          << "seed " << seed << " client " << i;
    }
    EXPECT_TRUE(focus_.roster.empty() && focus_.waiting.empty()) << "seed " << seed;
    EXPECT_EQ(CvlCmcpSignalingStackDialogCount(focus()), 0u) << "seed " << seed;
    // A client the focus removed keeps its subscriptions until it is dropped.
    for (auto& c : clients_) CvlReferenceCountRelease(c->membership->refs);
    clients_.clear();
    Settle();
    EXPECT_EQ(CvlCmcpSignalingStackDialogCount(client()), 0u) << "seed " << seed;
  }

  static constexpr CvlSignalingSubscriptionHandlerOps kNoPackages{};
  CvlSignalingSubscriptionHandler subscriptions_{&kNoPackages};
  Focus focus_;
  bool withMesh_ = false;  // half the joins of a cascaded conference
  std::vector<std::unique_ptr<Client>> clients_;
};

// Seed 3 once left a client that heard no change of the roster after its
// first, seed 26 a subscriber listed at the focus for ever.
TEST_F(CvlCmcpChurnTest, RandomJoinsLeavesAndRemovalsEndWithOneRosterAndNoDialogLeft) {
  for (uint32_t seed = 1; seed <= 40 && !HasFailure(); ++seed) RunSeed(seed);
}

TEST_F(CvlCmcpChurnTest, AFocusThatAcceptsOrRejectsLaterEndsWithOneRosterAndNoDialogLeft) {
  focus_.later = true;
  for (uint32_t seed = 1; seed <= 40 && !HasFailure(); ++seed) RunSeed(seed);
}

TEST_F(CvlCmcpChurnTest, JoinsWithAMeshSubscriptionEndWithOneRosterAndNoDialogLeft) {
  withMesh_ = true;
  focus_.later = true;
  for (uint32_t seed = 1; seed <= 40 && !HasFailure(); ++seed) RunSeed(seed);
}

}  // namespace
