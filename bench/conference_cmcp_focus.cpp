// A full roster of 500 participants from the focus's NotifyRoster to the
// client membership's roster slot, through two CMCP stacks tunnelled over
// an in-memory SCIP session (delivered on the Sockets/Timers loop), against
// the same document bytes sent as a generic command of another protocol on
// the same membership, and expat alone tokenising them, same run. Counters:
// the document's bytes, and the bytes held per joined participant at the
// focus (its member and three subscriptions) and per membership at the
// client.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CmcpPair.h"
#include "ExpatOnly.h"
#include "conference/cmcp/CvlCmcpConferenceHandler.h"
#include "conference/cmcp/CvlCmcpMembership.h"
#include "conference/cmcp/CvlCmcpServerMember.h"
#include "conference/CvlReferenceCount.h"
#include "conference/CvlSignalingSubscriptionHandler.h"
#include "conference/media/CvlMediaType.h"
#include "platform/kit/CvlLog.h"
#include "platform/kit/CvlTestAllocator.h"
#include "support/LogCapture.h"

namespace {

constexpr int kParticipants = 500;
const char kConference[] = "scip:conf@b.invalid";

// What reached the client and the focus's members, counted.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  long joins = 0, rosters = 0, generics = 0;
  std::vector<CvlCmcpServerMemberHandle*> members;
  CvlCmcpMembershipListener listener{&kListener};
  CvlCmcpConferenceHandler handler{&kHandler};
  std::string lastGeneric;

  template <typename Condition>
  void Wait(Condition done) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, done);
  }
  void Bump(long* counter) {
    std::lock_guard<std::mutex> lock(mutex);
    ++*counter;
    changed.notify_all();
  }
  static Seen* From(CvlCmcpMembershipListener* l) {
    return reinterpret_cast<Seen*>(reinterpret_cast<char*>(l) - offsetof(Seen, listener));
  }
  static Seen* From(CvlCmcpConferenceHandler* h) {
    return reinterpret_cast<Seen*>(reinterpret_cast<char*>(h) - offsetof(Seen, handler));
  }
  static const CvlCmcpMembershipListenerOps kListener;
  static const CvlCmcpConferenceHandlerOps kHandler;
};

const CvlCmcpMembershipListenerOps Seen::kListener = [] {
  CvlCmcpMembershipListenerOps o{};
  o.joinResult = [](CvlCmcpMembershipListener* l, CvlCmcpMembershipHandle*, uint32_t) { From(l)->Bump(&From(l)->joins); };
  o.roster = [](CvlCmcpMembershipListener* l, CvlCmcpMembershipHandle*, const CvlVector_CvlCmcpParticipantInfo*) {
    From(l)->Bump(&From(l)->rosters);
  };
  o.genericCommand = [](CvlCmcpMembershipListener* l, CvlCmcpMembershipHandle*, const char*, const char*, const char*,
                        const char*) { From(l)->Bump(&From(l)->generics); };
  return o;
}();

const CvlCmcpConferenceHandlerOps Seen::kHandler = [] {
  CvlCmcpConferenceHandlerOps o{};
  o.admit = [](CvlCmcpConferenceHandler* h, CvlCmcpServerMemberHandle* m, CvlSignalingSession*, const char*,
               const char*) {
    Seen* seen = From(h);
    CvlReferenceCountAdd(m->refs);
    {
      std::lock_guard<std::mutex> lock(seen->mutex);
      seen->members.push_back(m);
    }
    return CvlCmcpServerMemberAccept(m);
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

// A pair with the focus's handlers set and `joins` memberships joined.
struct Conference {
  explicit Conference(int joins, CvlAllocator* client = nullptr, CvlAllocator* focus = nullptr)
      : pair(client, focus) {
    CvlCmcpSignalingStackSetConferenceHandler(&pair.stack[1], &seen.handler, nullptr);
    CvlCmcpSignalingStackSetSubscriptionHandler(&pair.stack[1], &subscriptions, nullptr);
    for (int i = 0; i < joins; ++i) {
      CvlCmcpMembershipHandle* m = CvlCmcpSignalingStackCreateMembership(&pair.stack[0], kConference,
                                                                         &pair.session[0].face, &seen.listener, nullptr);
      memberships.push_back(m);
      if (m) CvlCmcpMembershipJoin(m);
    }
    seen.Wait([&] { return seen.joins >= joins && static_cast<int>(seen.members.size()) >= joins; });
    // The subscriptions follow the accept: wait until the focus lists each
    // member with its two.
    while (CvlCmcpSignalingStackDialogCount(&pair.stack[1]) < static_cast<size_t>(joins) * 3) std::this_thread::yield();
  }
  ~Conference() {
    for (CvlCmcpServerMemberHandle* m : seen.members) {
      CvlCmcpServerMemberStop(m);
      CvlReferenceCountRelease(m->refs);
    }
    for (CvlCmcpMembershipHandle* m : memberships) {
      if (m == nullptr) continue;
      CvlCmcpMembershipTerminate(m);
      CvlReferenceCountRelease(m->refs);
    }
  }
  Seen seen;
  bench::CmcpPair pair;
  CvlSignalingSubscriptionHandler subscriptions{&kNoOtherPackages};
  std::vector<CvlCmcpMembershipHandle*> memberships;
};

// The roster document the focus writes, as its DEBUG line shows it.
std::string RosterDocument() {
  CvlVector_CvlCmcpParticipantInfo roster;
  CvlVector_CvlCmcpParticipantInfoConstruct(&roster, nullptr);
  FillRoster(&roster, kParticipants, 0);
  std::string text;
  {
    testsupport::LogCapture capture;
    Conference c(1);
    const long before = c.seen.rosters;
    if (NotifyRoster(c.seen.members.at(0), &roster)) c.seen.Wait([&] { return c.seen.rosters > before; });
    const std::string prefix = "CvlCmcpServerMember: <content";
    for (const std::string& line : capture.handler().Texts())
      if (line.rfind(prefix, 0) == 0) text = line.substr(prefix.size() - 8);
  }
  CvlVector_CvlCmcpParticipantInfoDestruct(&roster);
  return text;
}

void FocusRosterToClient(benchmark::State& state) {
  Conference c(1);
  CvlVector_CvlCmcpParticipantInfo roster;
  CvlVector_CvlCmcpParticipantInfoConstruct(&roster, nullptr);
  long tag = 0;
  for (auto _ : state) {
    state.PauseTiming();
    FillRoster(&roster, kParticipants, ++tag);  // a repeat would not be sent
    const long before = c.seen.rosters;
    state.ResumeTiming();
    if (!NotifyRoster(c.seen.members.at(0), &roster)) {
      state.SkipWithError("the roster was not sent");
      break;
    }
    c.seen.Wait([&] { return c.seen.rosters > before; });
  }
  CvlVector_CvlCmcpParticipantInfoDestruct(&roster);
  state.counters["document_bytes"] = static_cast<double>(RosterDocument().size());
}
BENCHMARK(FocusRosterToClient)->Unit(benchmark::kMillisecond)->UseRealTime();

void SameBytesAsAGenericCommand(benchmark::State& state) {
  const std::string text = RosterDocument();
  if (text.empty()) {
    state.SkipWithError("no roster document was written");
    return;
  }
  Conference c(1);
  for (auto _ : state) {
    const long before = c.seen.generics;
    if (!CvlCmcpServerMemberSendGenericData(c.seen.members.at(0), nullptr, nullptr, "X-Roster", text.c_str())) {
      state.SkipWithError("the command was not sent");
      break;
    }
    c.seen.Wait([&] { return c.seen.generics > before; });
  }
  state.counters["document_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(SameBytesAsAGenericCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

void ExpatAloneOnTheSameBytes(benchmark::State& state) {
  const std::string text = RosterDocument();
  expatonly::Parse(state, text);
  state.counters["document_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(ExpatAloneOnTheSameBytes)->Unit(benchmark::kMillisecond);

// What one more joined participant holds on each side, its subscriptions
// included: the difference between 1 and 11 joins, per join.
void BytesHeldPerJoin(benchmark::State& state) {
  for (auto _ : state) {
    CvlAllocator* client = CvlTestAllocatorCreate();
    CvlAllocator* focus = CvlTestAllocatorCreate();
    size_t held[2][2] = {};
    int row = 0;
    for (int joins : {1, 11}) {
      Conference c(joins, client, focus);
      held[row][0] = CvlTestAllocatorLiveBytes(client);
      held[row][1] = CvlTestAllocatorLiveBytes(focus);
      ++row;
    }
    state.counters["focus_bytes_per_joined_participant"] = (double(held[1][1]) - double(held[0][1])) / 10;
    state.counters["client_bytes_per_membership"] = (double(held[1][0]) - double(held[0][0])) / 10;
    CvlTestAllocatorDestroy(client);
    CvlTestAllocatorDestroy(focus);
  }
}
BENCHMARK(BytesHeldPerJoin)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
