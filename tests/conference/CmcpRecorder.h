/*
 * Turns listener callbacks into plain strings that a test can compare whole. A stack is given the
 * address of a recorder's face member; its calls go through a static table of functions, which
 * cast that address back to the recorder, format the arguments and append a line under a mutex.
 * The arguments are copied into text during the call, so nothing recorded points into the caller's
 * data. Tests read the lines as a copy and can hook code into a callback to act or block in the
 * middle of it.
 */
#pragma once
// A client membership's listener for tests: every slot call becomes one
// line of text, and calls that overlap are noticed.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "conference/cmcp/CvlCmcpMembership.h"
#include "conference/cmcp/CvlCmcpSubscription.h"
#include "platform/kit/CvlUri.h"

namespace cmcptest {

// The text is copied out before the CvlString that owns it is destructed.
inline std::string UriText(const CvlUri* u) {
  CvlString s;
  CvlStringConstruct(&s, nullptr);
  CvlUriToText(u, &s);
  std::string out = CvlStringCStr(&s);
  CvlStringDestruct(&s);
  return out;
}

// Each participant is its URI, a space and its display text, then one part for each source. A
// source with id 1, media type 2 and name mic adds " #1:2:mic". Participants are parted by commas,
// and an empty list gives "[]".
inline std::string Infos(const CvlVector_CvlCmcpParticipantInfo* list) {
  std::string out = "[";
  for (const CvlCmcpParticipantInfo* p = list->begin; p != list->end; ++p) {
    out += (p == list->begin ? "" : ",") + UriText(&p->participantUri) + " " + CvlStringCStr(&p->displayText);
    for (const CvlMediaSource* s = p->sources.begin; s != p->sources.end; ++s)
      out += " #" + std::to_string(s->id) + ":" + std::to_string(s->mediaType) + ":" + CvlStringCStr(&s->name);
  }
  return out + "]";
}

// An entry m1 with gateway g, one focus f1 shown as Main with contact c, and removed focus f2
// reads "[m1 gw=g +f1(Main c) -f2]".
inline std::string Meshes(const CvlVector_CvlCmcpMeshEntry* list) {
  std::string out = "[";
  for (const CvlCmcpMeshEntry* m = list->begin; m != list->end; ++m) {
    out += (m == list->begin ? "" : ",") + std::string(CvlStringCStr(&m->id));
    if (m->hasGateway) out += " gw=" + std::string(CvlStringCStr(&m->gateway));
    // The has flag is part of the loop condition, so the list is skipped when the flag is unset,
    // whatever it holds. A list that is flagged but empty therefore reads the same as an absent
    // one.
    for (const CvlCmcpMeshFocus* f = m->foci.begin; m->hasFoci && f != m->foci.end; ++f) {
      out += " +" + std::string(CvlStringCStr(&f->id)) + "(" + CvlStringCStr(&f->displayText);
      for (const CvlString* c = f->contactUris.begin; c != f->contactUris.end; ++c) out += " " + std::string(CvlStringCStr(c));
      out += ")";
    }
    for (const CvlString* r = m->removedFocusIds.begin; m->hasRemovedFocusIds && r != m->removedFocusIds.end; ++r)
      out += " -" + std::string(CvlStringCStr(r));
  }
  return out + "]";
}

// Lines of text that several threads add.
struct LineLog {
  std::mutex mutex;
  std::vector<std::string> lines;
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> hold(mutex);
    lines.push_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(mutex);
    return lines;
  }
};

// Records every slot call as a line; checks that no two calls overlap.
struct Recorder {
  // Must stay the first member: Of casts the listener's address straight to the recorder.
  CvlCmcpMembershipListener face{&kOps};
  std::mutex mutex;
  std::vector<std::string> events;
  std::atomic<int> inside{0};
  // Stays set once an overlap has been seen, so one check at the end of a test covers all the
  // calls before it.
  bool overlapped = false;
  std::function<void(const std::string&)> during;  // runs inside each slot

  static Recorder* Of(CvlCmcpMembershipListener* l) { return reinterpret_cast<Recorder*>(l); }
  void Add(const std::string& line) {
    // The count before the add is 0 when no other call is running. A second call that enters
    // before the first has left finds 1 and marks the overlap.
    if (inside.fetch_add(1) != 0) overlapped = true;
    {
      std::lock_guard<std::mutex> hold(mutex);
      events.push_back(line);
    }
    // Runs after the lock is dropped, so the hook may call Events, but before the count goes down,
    // so a slot call made from the hook or during it counts as an overlap. A hook that blocks
    // makes such overlaps easy to provoke.
    if (during) during(line);
    inside.fetch_sub(1);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> hold(mutex);
    return events;
  }
  static const CvlCmcpMembershipListenerOps kOps;
};

// The functions are matched to the table's fields by position, so their order must follow
// CvlCmcpMembershipListenerOps. The definition is inline so that several test files can include
// this header.
inline const CvlCmcpMembershipListenerOps Recorder::kOps = {
    [](CvlCmcpMembershipListener* l, CvlCmcpMembershipHandle*, uint32_t r) { Of(l)->Add("join " + std::to_string(r)); },
    [](CvlCmcpMembershipListener* l, CvlCmcpMembershipHandle*, bool clean) {
      Of(l)->Add(std::string("left ") + (clean ? "clean" : "unclean"));
    },
    [](CvlCmcpMembershipListener* l, CvlCmcpMembershipHandle*, uint32_t r) {
      Of(l)->Add("removed " + std::to_string(r));
    },
    [](CvlCmcpMembershipListener* l, CvlCmcpMembershipHandle*, const CvlVector_CvlCmcpParticipantInfo* all) {
      Of(l)->Add("roster " + Infos(all));
    },
    [](CvlCmcpMembershipListener* l, CvlCmcpMembershipHandle*, const CvlVector_CvlCmcpParticipantInfo* j,
       const CvlVector_CvlCmcpParticipantInfo* u, const CvlVector_CvlUri* left) {
      // The line holds three bracketed lists in a fixed order: joined, updated, left. Empty ones
      // stay as "[]", so the positions never shift.
      std::string gone = "[";
      for (const CvlUri* x = left->begin; x != left->end; ++x) gone += (x == left->begin ? "" : ",") + UriText(x);
      Of(l)->Add("changed " + Infos(j) + " " + Infos(u) + " " + gone + "]");
    },
    [](CvlCmcpMembershipListener* l, CvlCmcpMembershipHandle*, const CvlUri* uris, size_t n) {
      std::string s = "selected [";
      for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + UriText(&uris[i]);
      Of(l)->Add(s + "]");
    },
    [](CvlCmcpMembershipListener* l, CvlCmcpMembershipHandle*, const CvlVector_CvlCmcpMeshEntry* all) {
      Of(l)->Add("mesh " + Meshes(all));
    },
    [](CvlCmcpMembershipListener* l, CvlCmcpMembershipHandle*, const CvlVector_CvlCmcpMeshEntry* a,
       const CvlVector_CvlCmcpMeshEntry* u, const CvlVector_CvlString* r) {
      std::string gone = "[";
      for (const CvlString* x = r->begin; x != r->end; ++x) gone += (x == r->begin ? "" : ",") + std::string(CvlStringCStr(x));
      Of(l)->Add("meshChanged " + Meshes(a) + " " + Meshes(u) + " " + gone + "]");
    },
    [](CvlCmcpMembershipListener* l, CvlCmcpMembershipHandle*, const char* src, const char* dst, const char* proto,
       const char* content) {
      // A null source or destination is written as NULL, which keeps it apart from an empty
      // string.
      Of(l)->Add(std::string("generic ") + (src ? src : "NULL") + " " + (dst ? dst : "NULL") + " " + proto + " " +
                 content);
    },
};

// A client subscription's listener: every call a line; a notify of "bad"
// answers a syntax error and one of "oops" a server error.
struct SubscriptionRecorder {
  // First member for the same reason as in Recorder: Of depends on it. Unlike Recorder, this type
  // does not look for overlapping calls.
  CvlCmcpSubscriptionListener face{&kOps};
  std::mutex mutex;
  std::vector<std::string> calls;
  std::function<void()> inNotify;
  static SubscriptionRecorder* Of(CvlCmcpSubscriptionListener* l) { return reinterpret_cast<SubscriptionRecorder*>(l); }
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> hold(mutex);
    calls.push_back(s);
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> hold(mutex);
    return calls;
  }
  static const CvlCmcpSubscriptionListenerOps kOps;
};
inline const CvlCmcpSubscriptionListenerOps SubscriptionRecorder::kOps = {
    [](CvlCmcpSubscriptionListener* l, CvlCmcpSubscriptionHandle*, const char* resource, const char* event) {
      Of(l)->Add(std::string("notify ") + resource + " " + event);
      // Runs on the notifying thread after the line is stored and the lock released, so the hook
      // can call Calls and will find this notify in it. The result goes back to the stack only
      // when the hook returns.
      if (Of(l)->inNotify) Of(l)->inNotify();
      // Event "bad" returns 2, "oops" returns 3 and anything else 0; the match is on the whole
      // text, so "bad2" gives 0.
      return static_cast<int32_t>(std::string(event) == "bad" ? 2 : std::string(event) == "oops" ? 3 : 0);
    },
    [](CvlCmcpSubscriptionListener* l, CvlCmcpSubscriptionHandle*, bool ok) {
      Of(l)->Add(std::string("ended ") + (ok ? "true" : "false"));
    },
    [](CvlCmcpSubscriptionListener* l, CvlCmcpSubscriptionHandle*, uint32_t reason) {
      Of(l)->Add("failed " + std::to_string(reason));
    },
};

}  // namespace cmcptest
