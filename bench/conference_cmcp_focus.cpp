// A full roster of 500 participants from the focus's NotifyRoster to the
// client membership's roster slot, between two SCIP stacks on 127.0.0.1
// over TCP (a SCIP session from client A to focus B, the CMCP tunnel
// inside it), against the same document bytes as a generic command of
// another protocol on the same session and expat alone tokenising them,
// all three alternately in every iteration; then the bytes held per joined
// participant at the focus (its member and three subscriptions) and per
// membership at the client, each side's stack on a counting allocator. The
// last line is the verdict with the medians and their ratios.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "ExpatOnly.h"
#include "ScipTcpPair.h"
#include "VerdictMain.h"
#include "conference/CvlReferenceCount.h"
#include "conference/CvlScipCapabilities.h"
#include "conference/CvlSignalingSession.h"
#include "conference/CvlSignalingSubscriptionHandler.h"
#include "conference/cmcp/CvlCmcpConferenceHandler.h"
#include "conference/cmcp/CvlCmcpMembership.h"
#include "conference/cmcp/CvlCmcpServerMember.h"
#include "conference/media/CvlMediaType.h"
#include "platform/kit/CvlTestAllocator.h"
#include "support/LogCapture.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kParticipants = 500;
constexpr auto kLimit = std::chrono::seconds(60);  // only ends a hung run
const char kOtherProtocol[] = "X-Roster";

// What reached either side, counted; also the focus's session handler,
// conference handler and the client's listeners.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  long accepted = 0, joins = 0, rosters = 0, generics = 0, subscribed = 0;
  std::vector<CvlCmcpServerMemberHandle*> members;
  CvlSignalingSession* focusSession = nullptr;
  CvlSessionCapabilities* focusCaps = CvlScipCapabilitiesCreate(2000, true, nullptr);

  struct Listener {
    CvlCmcpMembershipListener face;
    Seen* seen;
  } listener{{&kListener}, this};
  struct Handler {
    CvlCmcpConferenceHandler face;
    Seen* seen;
  } handler{{&kHandler}, this};
  struct SessionListener {
    CvlSignalingSessionListener face;
    Seen* seen;
  } clientSession{{&kClientSessionOps}, this}, focusSessions{{&kFocusSessionOps}, this};

  ~Seen() { CvlScipCapabilitiesDelete(focusCaps); }

  template <typename Condition>
  bool Wait(Condition done) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kLimit, done);
  }
  long Count(long Seen::*counter) {
    std::lock_guard<std::mutex> lock(mutex);
    return this->*counter;
  }
  bool WaitAbove(long Seen::*counter, long before) {
    return Wait([&] { return this->*counter > before; });
  }
  void Bump(long Seen::*counter) {
    std::lock_guard<std::mutex> lock(mutex);
    ++(this->*counter);
    changed.notify_all();
  }
  static Seen* Of(CvlCmcpMembershipListener* l) { return reinterpret_cast<Listener*>(l)->seen; }
  static Seen* Of(CvlCmcpConferenceHandler* h) { return reinterpret_cast<Handler*>(h)->seen; }
  static Seen* Of(CvlSignalingSessionListener* l) { return reinterpret_cast<SessionListener*>(l)->seen; }
  static const CvlCmcpMembershipListenerOps kListener;
  static const CvlCmcpConferenceHandlerOps kHandler;
  static const CvlSignalingSessionListenerOps kClientSessionOps;
  static const CvlSignalingSessionListenerOps kFocusSessionOps;
};

const CvlCmcpMembershipListenerOps Seen::kListener = [] {
  CvlCmcpMembershipListenerOps o{};
  o.joinResult = [](CvlCmcpMembershipListener* l, CvlCmcpMembershipHandle*, uint32_t) { Of(l)->Bump(&Seen::joins); };
  o.roster = [](CvlCmcpMembershipListener* l, CvlCmcpMembershipHandle*, const CvlVector_CvlCmcpParticipantInfo*) {
    Of(l)->Bump(&Seen::rosters);
  };
  return o;
}();

const CvlCmcpConferenceHandlerOps Seen::kHandler = [] {
  CvlCmcpConferenceHandlerOps o{};
  o.admit = [](CvlCmcpConferenceHandler* h, CvlCmcpServerMemberHandle* m, CvlSignalingSession*, const char*,
               const char*) {
    Seen* seen = Of(h);
    CvlReferenceCountAdd(m->refs);
    {
      std::lock_guard<std::mutex> lock(seen->mutex);
      seen->members.push_back(m);
    }
    return CvlCmcpServerMemberAccept(m);
  };
  // The participant subscription is attached: rosters may go out. Nothing
  // is sent at first.
  o.initialRoster = [](CvlCmcpConferenceHandler* h, CvlCmcpServerMemberHandle*, CvlVector_CvlCmcpParticipantInfo*) {
    Of(h)->Bump(&Seen::subscribed);
    return false;
  };
  return o;
}();

const CvlSignalingSessionListenerOps Seen::kClientSessionOps = [] {
  CvlSignalingSessionListenerOps o{};
  o.Accepted = [](CvlSignalingSessionListener* l, CvlSignalingSession*) { Of(l)->Bump(&Seen::accepted); };
  o.GenericCommandReceived = [](CvlSignalingSessionListener* l, CvlSignalingSession*, const char* protocol,
                                const char*, size_t) {
    if (std::string(protocol) == kOtherProtocol) Of(l)->Bump(&Seen::generics);
  };
  return o;
}();

// The focus takes the session and accepts it at once.
const CvlSignalingSessionListenerOps Seen::kFocusSessionOps = [] {
  CvlSignalingSessionListenerOps o{};
  o.Initiated = [](CvlSignalingSessionListener* l, CvlSignalingSession* s, bool, const CvlVector_CvlString*) {
    Seen* seen = Of(l);
    CvlReferenceCountAdd(s->refs);
    {
      std::lock_guard<std::mutex> lock(seen->mutex);
      seen->focusSession = s;
    }
    s->ops->SetLocalCapabilities(s, seen->focusCaps);
    s->ops->Accept(s);
    return int32_t{0};
  };
  return o;
}();

const CvlSignalingSubscriptionHandlerOps kNoOtherPackages = {nullptr, nullptr};

// n participants, each with a video source; tag makes the text differ.
void FillRoster(CvlVector_CvlCmcpParticipantInfo* roster, int n, long tag) {
  CvlVector_CvlCmcpParticipantInfoClear(roster);
  for (int i = 0; i < n; ++i) {
    CvlCmcpParticipantInfo p;
    CvlCmcpParticipantInfoConstruct(&p, nullptr);
    const std::string uri = "scip:participant" + std::to_string(i) + "@example.invalid";
    CvlUriParse(uri.c_str(), &p.participantUri, nullptr);
    CvlStringAssignCStr(&p.displayText, ("Participant " + std::to_string(i) + " #" + std::to_string(tag)).c_str());
    CvlMediaSource s;
    CvlMediaSourceConstruct(&s, CVL_MEDIA_TYPE_VIDEO, 100 + i, nullptr);
    CvlStringAssignCStr(&s.name, "camera");
    CvlVector_CvlMediaSourcePushBack(&p.sources, &s);
    CvlMediaSourceDestruct(&s);
    CvlVector_CvlCmcpParticipantInfoPushBack(roster, &p);
    CvlCmcpParticipantInfoDestruct(&p);
  }
}

std::string ConferenceUri(int i) { return "scip:conf" + std::to_string(i) + "@b.invalid"; }

// A's session to B and `joins` memberships over it, each of a conference
// of its own (the focus keys a member by session and conference), joined
// with the participant subscription attached. ok() is false when a step
// did not happen within the limit.
class Conference {
 public:
  explicit Conference(int joins, CvlAllocator* client = nullptr, CvlAllocator* focus = nullptr)
      : pair_(client, focus) {
    CvlSignalingStack* b = pair_.FaceB();
    b->ops->SetSessionHandler(b, &seen.focusSessions.face, nullptr);
    b->ops->SetConferenceHandler(b, &seen.handler.face, nullptr);
    b->ops->SetSubscriptionHandler(b, &subscriptions_, nullptr);
    CvlSignalingStack* a = pair_.FaceA();
    session_ = a->ops->CreateSession(a, &pair_.target, &seen.clientSession.face);
    CvlSessionCapabilities* caps = CvlScipCapabilitiesCreate(1000, false, nullptr);
    // Kept for the initiate (false: nothing to send yet).
    if (session_) session_->ops->SetLocalCapabilities(session_, caps);
    ok_ = session_ && session_->ops->Initiate(session_, nullptr) && seen.WaitAbove(&Seen::accepted, 0);
    CvlScipCapabilitiesDelete(caps);
    for (int i = 0; ok_ && i < joins; ++i) {
      CvlCmcpMembershipHandle* m =
          a->ops->CreateMembership(a, ConferenceUri(i).c_str(), session_, &seen.listener.face, nullptr);
      if (m) memberships_.push_back(m);
      ok_ = m && CvlCmcpMembershipJoin(m);
    }
    ok_ = ok_ && seen.Wait([&] {
      return seen.joins >= joins && static_cast<int>(seen.members.size()) >= joins && seen.subscribed >= joins;
    });
  }
  ~Conference() {
    for (CvlCmcpServerMemberHandle* m : seen.members) {
      CvlCmcpServerMemberStop(m);
      CvlReferenceCountRelease(m->refs);
    }
    for (CvlCmcpMembershipHandle* m : memberships_) {
      CvlCmcpMembershipTerminate(m);
      CvlReferenceCountRelease(m->refs);
    }
    pair_.Stop();
    if (session_) CvlReferenceCountRelease(session_->refs);
    if (seen.focusSession) CvlReferenceCountRelease(seen.focusSession->refs);
  }
  bool ok() const { return ok_; }
  CvlCmcpServerMemberHandle* Member() { return seen.members.at(0); }
  CvlSignalingSession* FocusSession() { return seen.focusSession; }

  Seen seen;

 private:
  bench::ScipTcpPair pair_;
  CvlSignalingSubscriptionHandler subscriptions_{&kNoOtherPackages};
  CvlSignalingSession* session_ = nullptr;
  std::vector<CvlCmcpMembershipHandle*> memberships_;
  bool ok_ = false;
};

double Median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Figures {
  double rosterMs = 0, genericMs = 0, expatMs = 0, documentBytes = 0;
  double focusBytesPerParticipant = 0, clientBytesPerMembership = 0;
} g_figures;

// The three alternately in every iteration; the medians are the figures.
void BM_RosterAgainstGenericAndExpat(benchmark::State& state) {
  Conference c(1);
  if (!c.ok()) {
    state.SkipWithError("no joined membership");
    return;
  }
  CvlVector_CvlCmcpParticipantInfo rosters[2];
  for (long tag : {0, 1}) {
    CvlVector_CvlCmcpParticipantInfoConstruct(&rosters[tag], nullptr);
    FillRoster(&rosters[tag], kParticipants, tag);
  }
  // The document the focus writes, as its DEBUG line shows it; two rosters
  // in turn, as a repeat would not be sent.
  std::string text;
  {
    testsupport::LogCapture capture;
    const long before = c.seen.Count(&Seen::rosters);
    if (!NotifyRoster(c.Member(), &rosters[0]) || !c.seen.WaitAbove(&Seen::rosters, before)) {
      state.SkipWithError("the first roster did not arrive");
    }
    const std::string prefix = "CvlCmcpServerMember: <content";
    for (const std::string& line : capture.handler().Texts())
      if (line.rfind(prefix, 0) == 0) text = line.substr(prefix.size() - 8);
  }
  if (text.empty()) state.SkipWithError("no roster document was written");
  std::vector<double> roster, generic, expat;
  long turn = 1;
  for (auto _ : state) {
    if (text.empty()) break;
    const long rostersBefore = c.seen.Count(&Seen::rosters);
    auto start = Clock::now();
    if (!NotifyRoster(c.Member(), &rosters[turn++ & 1]) || !c.seen.WaitAbove(&Seen::rosters, rostersBefore)) {
      state.SkipWithError("a roster did not arrive");
      break;
    }
    roster.push_back(MillisSince(start));

    const long genericsBefore = c.seen.Count(&Seen::generics);
    CvlSignalingSession* s = c.FocusSession();
    start = Clock::now();
    if (!s->ops->SendGenericCommand(s, kOtherProtocol, text.c_str()) ||
        !c.seen.WaitAbove(&Seen::generics, genericsBefore)) {
      state.SkipWithError("the generic command did not arrive");
      break;
    }
    generic.push_back(MillisSince(start));

    start = Clock::now();
    if (!expatonly::ParseOnce(text)) {
      state.SkipWithError("expat refused the document");
      break;
    }
    expat.push_back(MillisSince(start));
  }
  for (auto& r : rosters) CvlVector_CvlCmcpParticipantInfoDestruct(&r);
  g_figures.rosterMs = Median(roster);
  g_figures.genericMs = Median(generic);
  g_figures.expatMs = Median(expat);
  g_figures.documentBytes = static_cast<double>(text.size());
  state.counters["roster_ms"] = g_figures.rosterMs;
  state.counters["generic_ms"] = g_figures.genericMs;
  state.counters["expat_ms"] = g_figures.expatMs;
  state.counters["document_bytes"] = g_figures.documentBytes;
}
BENCHMARK(BM_RosterAgainstGenericAndExpat)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(60);

// What one more joined participant holds on each side, its subscriptions
// included: the difference between 1 and 11 joins, per join.
void BM_BytesHeldPerJoin(benchmark::State& state) {
  for (auto _ : state) {
    CvlAllocator* client = CvlTestAllocatorCreate();
    CvlAllocator* focus = CvlTestAllocatorCreate();
    double held[2][2] = {};
    int row = 0;
    for (int joins : {1, 11}) {
      Conference c(joins, client, focus);
      if (!c.ok()) {
        state.SkipWithError("the memberships did not join");
        break;
      }
      held[row][0] = static_cast<double>(CvlTestAllocatorLiveBytes(client));
      held[row][1] = static_cast<double>(CvlTestAllocatorLiveBytes(focus));
      ++row;
    }
    g_figures.focusBytesPerParticipant = (held[1][1] - held[0][1]) / 10;
    g_figures.clientBytesPerMembership = (held[1][0] - held[0][0]) / 10;
    state.counters["focus_bytes_per_joined_participant"] = g_figures.focusBytesPerParticipant;
    state.counters["client_bytes_per_membership"] = g_figures.clientBytesPerMembership;
    CvlTestAllocatorDestroy(client);
    CvlTestAllocatorDestroy(focus);
  }
}
BENCHMARK(BM_BytesHeldPerJoin)->Iterations(1)->Unit(benchmark::kMillisecond);

void PrintVerdict() {
  const Figures& f = g_figures;
  std::printf(
      "verdict: a roster of %d participants (%.0f bytes) from NotifyRoster to the client's roster slot over "
      "loopback TCP takes %.2f ms, the same bytes as a generic command of another protocol on the session %.2f ms "
      "(%.1fx), expat alone %.3f ms (%.1fx); bytes held: %.0f per joined participant at the focus, %.0f per "
      "membership at the client\n",
      kParticipants, f.documentBytes, f.rosterMs, f.genericMs, f.genericMs > 0 ? f.rosterMs / f.genericMs : 0,
      f.expatMs, f.expatMs > 0 ? f.rosterMs / f.expatMs : 0, f.focusBytesPerParticipant, f.clientBytesPerMembership);
}

}  // namespace

int main(int argc, char** argv) { return bench::RunThenVerdict(argc, argv, &PrintVerdict); }
