// scip-endpoint: one SCIP signalling stack listening on 127.0.0.1 over TCP,
// driven line by line on standard input, answering on standard output and
// logging every level to a file. Tests start it with an argument vector:
//
//   scip-endpoint --name NAME --log FILE [--token TOKEN] [--port PORT]
//                 [--incoming-limit N] [--clock manual|system]
//
// With a manual clock the stack's time stands still but for "clock
// advance SECONDS", so its timers (refreshes, watchdogs, expiries) fire
// only when a test says so.
//
// A session's capabilities (CAPS) are a bandwidth alone or
// "full[:VARIANT][:focus]", the test support's full sample of that variant
// (0 when not given), with the focus flag when asked: "session open NAME URI
// CAPS" and "session caps NAME CAPS". "session caps NAME local|remote"
// prints the canonical dump of those capabilities as "caps KEY=VALUE" lines,
// all at once before its answer "ok LINES".
//
// It prints "ready PORT URI" once it listens (URI is its own listener URI,
// with the token as its "norv-token" parameter), then reads commands. Each
// command line is "ROLE VERB ARGUMENTS..." and gets exactly one answer
// line, "ok [DETAILS]" or "error TEXT", before the next line is read. What
// the stack reports by itself comes as "event ROLE NAME WHAT [DETAILS]"
// lines at any time. Roles so far: session, sub (this side's
// subscriptions), insub (subscriptions of peers), pub (this side's
// publications), pubhandler, cmcp ("cmcp count": the CMCP dialogs listed and
// remotes alive), clock; "quit" (or the end of input)
// stops the stack, frees everything and exits 0. New roles add a table of
// their own verbs; the line format stays.
//
// Two roles hold a conference over a session; their events carry the
// listener slot that heard it, then a readable payload.
//   focus: serve (this stack's conference handler; presence published to
//     it printed whole), admit accept|wait|refuse, initial
//     roster|selected|mesh ITEM..., hold-initial (the next initial roster,
//     once read, is handed back only at release-initial), release-initial,
//     accept|reject|leave|stop|info|drop MEMBER (drop: the handle let go),
//     roster MEMBER PARTICIPANT..., change MEMBER +PARTICIPANT ~PARTICIPANT
//     -URI..., selected MEMBER URI..., foci MEMBER +MESH ~MESH -ID...,
//     generic MEMBER SOURCE|- DESTINATION|- PROTOCOL TEXT...; members are
//     named m1, m2, ... as they join ("event focus m1 0 admit ...").
//     PARTICIPANT is URI,DISPLAY[,ID:TYPE:NAME]... (TYPE video, audio, ...);
//     MESH is ID[,gw=GATEWAY][,f=FOCUS/DISPLAY/CONTACT...][,x=REMOVED-FOCUS].
//   client: join NAME SESSION CONFERENCE [MESHID], join-on-failure NAME
//     SESSION CONFERENCE [MESHID] (the next failed join's report joins it at
//     once: "event client NAME joined-from-report ok|ERROR"),
//     leave|terminate|state|drop NAME, show NAME SOURCE on [WxH]|auto|off, selected NAME COUNT, view
//     NAME GENERATION:on|off..., self-view NAME POLICY, dynamic-policy NAME
//     0|1, generic NAME SOURCE|- DESTINATION|- PROTOCOL TEXT..., publish
//     NAME URI ENTITY [ID,open|closed,CONTACT,PRIORITY[,NOTE]...]...
//     [note=TEXT]... (answered with the presence as stamped for sending).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "conference/CmcpRecorder.h"  // the readable rosters and meshes of the CMCP tests
#include "conference/CvlCmcp.h"
#include "conference/CvlPacket.h"
#include "conference/CvlPresencePackage.h"
#include "conference/CvlProtocol.h"
#include "conference/CvlProtocolStack.h"
#include "conference/CvlReferenceCount.h"
#include "conference/CvlRemoteEntity.h"
#include "conference/CvlScipCapabilities.h"
#include "conference/CvlScipDialog.h"
#include "conference/CvlScipSessionDialog.h"
#include "conference/CvlScipSignalingStack.h"
#include "conference/CvlSignalingPublication.h"
#include "conference/CvlSignalingPublicationHandler.h"
#include "conference/CvlSignalingSession.h"
#include "conference/CvlSignalingStack.h"
#include "conference/CvlSignalingSubscription.h"
#include "conference/CvlSignalingSubscriptionHandler.h"
#include "conference/cmcp/CvlCmcpConferenceHandler.h"
#include "conference/cmcp/CvlCmcpMembership.h"
#include "conference/cmcp/CvlCmcpServerMember.h"
#include "conference/cmcp/CvlCmcpSignalingStack.h"
#include "conference/media/CvlMediaType.h"
#include "conference/media/CvlPresence.h"
#include "conference/media/CvlPresenceConversion.h"
#include "log/LogEngine.h"
#include "log/LogLevel.h"
#include "platform/kit/CvlAllocator.h"
#include "platform/kit/CvlClock.h"
#include "platform/kit/CvlManualClock.h"
#include "platform/kit/CvlSocketTimerLoop.h"
#include "platform/kit/CvlTcpTransport.h"
#include "platform/kit/CvlTimer.h"
#include "platform/kit/CvlTransport.h"
#include "platform/kit/CvlTransportAddress.h"
#include "platform/kit/CvlTransportManager.h"
#include "support/CapabilitiesDump.h"
#include "support/FullSessionCapabilities.h"

namespace {

using Words = std::vector<std::string>;

// Output lines come from the reading thread and the stack's threads.
std::mutex g_outMutex;
// The lock covers the text, its newline and the flush, so lines from different threads don't mix,
// and a text with newlines inside stays in one piece, which DumpCaps relies on. The flush matters
// because stdout is block-buffered when it is a pipe, and a test waits for the line before it goes
// on.
void Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_outMutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Puts single spaces between the words from index from on. Split has already dropped the original
// spacing, so "a   b" in a command comes out as "a b". A start at or past the end gives an empty
// text.
std::string Join(const Words& words, size_t from) {
  std::string text;
  for (size_t i = from; i < words.size(); ++i) text += (i > from ? " " : "") + words[i];
  return text;
}

// Reads a whole word as a decimal number of 32 bits. *out is written only on success, so a
// caller's default survives a bad word. "12x" fails because the parse stops at the x, and
// 4294967296 fails as one more than fits.
bool Number(const std::string& text, uint32_t* out) {
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 10);
  // strtoul reads an empty text as 0 with end at its terminator, so without the first test an
  // empty word would pass as the number 0.
  if (text.empty() || *end != '\0' || value > 0xFFFFFFFFul) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

// Handles by name, both directions; the references taken are dropped at
// the end.
template <typename Handle>
class Names {
 public:
  // The prefix is used by Add alone: with "in" the handles get the names in1, in2 and so on. Names
  // given by a test go in through Put.
  explicit Names(std::string prefix) : prefix_(std::move(prefix)) {}
  // Stores the bare pointer and takes no reference: the caller hands over one it already holds.
  // The callers first make sure that the name is unused, since a second Put under a name would
  // replace the handle in byName_ and the first one would no longer be found for release.
  void Put(const std::string& name, Handle* h) {
    std::lock_guard<std::mutex> lock(mutex_);
    byName_[name] = h;
    byHandle_[h] = name;
  }
  // A name of its own for one the stack made.
  std::string Add(Handle* h) {
    // The number is raised under the same lock as the insert, so two stack threads can't get one
    // name. Numbers aren't used again after a Take: once m1 is dropped, the next member is still
    // m2.
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string name = prefix_ + std::to_string(++made_);
    byName_[name] = h;
    byHandle_[h] = name;
    return name;
  }
  // The pointer returned is borrowed: no reference is added, and the lock is gone by the time the
  // caller uses it. It stays good as long as the table's own reference does, that is until someone
  // calls Take or TakeAll and releases it.
  Handle* Find(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : it->second;
  }
  // Gives "?" for a handle that isn't in the table, which is what an event shows when it comes
  // before the handle was put in or after it was dropped.
  std::string NameOf(Handle* h) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = byHandle_.find(h);
    return it == byHandle_.end() ? "?" : it->second;
  }
  bool Has(const std::string& name) { return Find(name) != nullptr; }
  // Forgets the name and hands back its handle.
  Handle* Take(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = byName_.find(name);
    if (it == byName_.end()) return nullptr;
    Handle* h = it->second;
    // Both maps must lose the entry together. A handle left in byHandle_ would lend its old name
    // to a later object that happens to get the same address.
    byHandle_.erase(h);
    byName_.erase(it);
    return h;
  }
  // Empties the table and gives the caller every handle with its reference. The caller releases
  // them after mutex_ is free, so a listener that calls NameOf during a release doesn't wait on a
  // lock held by its own thread.
  std::vector<Handle*> TakeAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Handle*> all;
    for (auto& [name, h] : byName_) all.push_back(h);
    byName_.clear();
    byHandle_.clear();
    return all;
  }

 private:
  std::mutex mutex_;
  std::string prefix_;
  // Guarded by mutex_ like the maps.
  unsigned made_ = 0;
  std::map<std::string, Handle*> byName_;
  std::map<Handle*, std::string> byHandle_;
};

struct Endpoint;
// The listener functions below are plain functions without a pointer to the endpoint, so they
// reach it through this. main sets it before it installs any handler and clears it once the stack
// and its loop are gone.
Endpoint* g_endpoint = nullptr;

// The whole state of the process's one stack. Commands run on the thread that reads standard input
// while listeners run on the stack's threads, so what both touch has a lock: the name tables their
// own, the remotes cmcpMutex, the verdicts verdictMutex. The rest is set up in main before the
// first command is read.
struct Endpoint {
  // Set up and made the clock source only with --clock manual. It lives in this object, so main
  // takes the source away again before the object is freed.
  CvlManualClock clock;
  bool manualClock = false;
  CvlSocketTimerLoop loop;
  CvlTransport* tcp = nullptr;
  CvlScipSignalingStack stack;
  // The general interface of stack above, not a second object to free. Most commands go through
  // its ops table; stack itself is used where something particular to SCIP or CMCP is needed.
  CvlSignalingStack* face = nullptr;
  uint16_t port = 0;
  std::string uri;

  Names<CvlSignalingSession> sessions{"in"};
  Names<CvlSignalingSubscription> subscriptions{"sub"};
  Names<CvlSignalingIncomingSubscription> incoming{"insub"};
  Names<CvlSignalingPublication> publications{"pub"};
  // CMCP remotes through a session, by the session's name.
  std::mutex cmcpMutex;
  // One remote for each session name, made by the first "cmcp request" and used again by the later
  // ones. Each entry holds a reference, which main gives back at the end.
  std::map<std::string, CvlRemoteEntity*> cmcpRemotes;

  // Scripted answers of the handlers and listeners.
  std::mutex verdictMutex;
  // What the callbacks return to the stack. 0 accepts; for sessions and incoming subscriptions it
  // also decides whether the handle is named and kept. A value stays in force until the next
  // "verdict" command, so it covers all calls in between and not just the next one.
  int32_t sessionVerdict = 0;
  int32_t notifyVerdict = 0;
  int32_t subscribeVerdict = 0;
  int32_t publishVerdict = 0;

  // The member pointer picks which of the four verdicts to read, as in
  // Verdict(&Endpoint::notifyVerdict). The lock pairs with the one in SetVerdict, which writes
  // from the reading thread.
  int32_t Verdict(int32_t Endpoint::*which) {
    std::lock_guard<std::mutex> lock(verdictMutex);
    return this->*which;
  }
};

// ---- The listeners the stack calls ----

struct SessionEvents {
  static std::string Name(CvlSignalingSession* s) { return g_endpoint->sessions.NameOf(s); }
  static void Event(CvlSignalingSession* s, const std::string& what) { Say("event session " + Name(s) + " " + what); }
  // Decides on an incoming session by sessionVerdict. An accepted one is named and put in the
  // table before the event is printed, so a test can use the name from the event in its very next
  // command. A refused one shows "-" and can't be addressed.
  static int32_t Initiated(CvlSignalingSessionListener*, CvlSignalingSession* s, bool focus,
                           const CvlVector_CvlString*) {
    const int32_t verdict = g_endpoint->Verdict(&Endpoint::sessionVerdict);
    std::string name = "-";
    if (verdict == 0) {
      // The table keeps the handle past this call, so it needs a reference of its own; main
      // releases it at the end. A refused session gets none, as nothing here holds on to it.
      CvlReferenceCountAdd(s->refs);
      name = g_endpoint->sessions.Add(s);
    }
    Say("event session " + name + " initiated focus=" + (focus ? "1" : "0") + " dialog=" +
        std::to_string(CvlScipSessionDialogHead(s)->localId) + " verdict=" + std::to_string(verdict));
    return verdict;
  }
  static void Accepted(CvlSignalingSessionListener*, CvlSignalingSession* s) { Event(s, "accepted"); }
  static void Terminated(CvlSignalingSessionListener*, CvlSignalingSession* s, uint32_t reason) {
    Event(s, std::string("terminated ") + CvlSignalingTerminationReasonName(reason));
  }
  static void TerminateCompleted(CvlSignalingSessionListener*, CvlSignalingSession* s) {
    Event(s, "terminate-completed");
  }
  static void RemoteUpdated(CvlSignalingSessionListener*, CvlSignalingSession* s, bool offer) {
    Event(s, std::string("remote-updated offer=") + (offer ? "1" : "0"));
  }
  static void UpdateAccepted(CvlSignalingSessionListener*, CvlSignalingSession* s, bool accepted) {
    Event(s, std::string("update-accepted ") + (accepted ? "1" : "0"));
  }
  static void ShowSource(CvlSignalingSessionListener*, CvlSignalingSession* s, uint32_t id,
                         const CvlProtocolShowParameters* params) {
    // A null pointer means that no frame rate was given. The event then says "fps=-", which a test
    // can tell from a rate of 0.
    const uint32_t* fps = params ? CvlProtocolShowParametersGetFramesPerSec(params) : nullptr;
    Event(s, "show " + std::to_string(id) + " fps=" + (fps ? std::to_string(*fps) : "-"));
  }
  static void HideSource(CvlSignalingSessionListener*, CvlSignalingSession* s, uint32_t id) {
    Event(s, "hide " + std::to_string(id));
  }
  static void Generic(CvlSignalingSessionListener*, CvlSignalingSession* s, const char* protocol,
                      const char* content, size_t length) {
    // The content comes with a length and is copied by it, so it needn't end in a zero byte.
    Event(s, std::string("generic ") + protocol + " " + std::string(content, length));
  }
};
// The slots are filled by position, so the order here must be that of the fields of
// CvlSignalingSessionListenerOps. Slots of the same signature, such as Accepted and
// TerminateCompleted, could be swapped without a compile error.
const CvlSignalingSessionListenerOps kSessionEventOps = {
    SessionEvents::Initiated,     SessionEvents::Accepted,       SessionEvents::Terminated,
    SessionEvents::TerminateCompleted, SessionEvents::RemoteUpdated, SessionEvents::UpdateAccepted,
    SessionEvents::ShowSource,    SessionEvents::HideSource,     SessionEvents::Generic};
// Used twice: as the handler that hears of incoming sessions, set in main, and as the listener of
// sessions opened by "session open". Both kinds therefore report through the same events.
CvlSignalingSessionListener g_sessionListener{&kSessionEventOps};

struct SubscriptionEvents {
  static void Event(CvlSignalingSubscription* s, const std::string& what) {
    Say("event sub " + g_endpoint->subscriptions.NameOf(s) + " " + what);
  }
  // The verdict goes back to the stack as the answer to the notification and is printed too, so a
  // test sees which answer was given even if it changes the verdict right after.
  static int32_t Notified(CvlSignalingSubscriptionListener*, CvlSignalingSubscription* s, const char* resource,
                          const char* event) {
    const int32_t verdict = g_endpoint->Verdict(&Endpoint::notifyVerdict);
    Event(s, std::string("notified ") + resource + " " + event + " verdict=" + std::to_string(verdict));
    return verdict;
  }
  static void Unsubscribed(CvlSignalingSubscriptionListener*, CvlSignalingSubscription* s, bool acknowledged) {
    Event(s, std::string("unsubscribed ") + (acknowledged ? "1" : "0"));
  }
  static void Terminated(CvlSignalingSubscriptionListener*, CvlSignalingSubscription* s, uint32_t reason) {
    Event(s, "terminated " + std::to_string(reason));
  }
};
const CvlSignalingSubscriptionListenerOps kSubscriptionEventOps = {
    SubscriptionEvents::Notified, SubscriptionEvents::Unsubscribed, SubscriptionEvents::Terminated};
CvlSignalingSubscriptionListener g_subscriptionListener{&kSubscriptionEventOps};

// Joined by commas without blanks, so the list stays one word of the event line. A null vector
// gives an empty text.
std::string Resources(const CvlVector_CvlString* resources) {
  std::string text;
  for (size_t i = 0; resources && i < CvlVector_CvlStringSize(resources); ++i)
    text += (i ? "," : "") + std::string(CvlStringCStr(CvlVector_CvlStringAt(resources, i)));
  return text;
}
// Copies the text out before the CvlString is destructed, since the characters belong to it. A URI
// that can't be written shows as "?".
std::string UriText(const CvlUri* uri) {
  CvlString out;
  CvlStringConstruct(&out, nullptr);
  std::string text = CvlUriToText(uri, &out) ? CvlStringCStr(&out) : "?";
  CvlStringDestruct(&out);
  return text;
}

struct IncomingSubscriptionEvents {
  // Works as SessionEvents::Initiated does: with verdict 0 the subscription gets a reference and a
  // name before the event goes out, otherwise it shows "-" and isn't kept.
  static int32_t Subscribed(CvlSignalingSubscriptionHandler*, CvlSignalingIncomingSubscription* s,
                            const CvlUri* subscriber, const char* package, const CvlVector_CvlString* resources) {
    const int32_t verdict = g_endpoint->Verdict(&Endpoint::subscribeVerdict);
    std::string name = "-";
    if (verdict == 0) {
      CvlReferenceCountAdd(s->refs);
      name = g_endpoint->incoming.Add(s);
    }
    Say("event insub " + name + " subscribed " + package + " " + Resources(resources) + " from " +
        UriText(subscriber) + " verdict=" + std::to_string(verdict));
    return verdict;
  }
  static void Ended(CvlSignalingSubscriptionHandler*, CvlSignalingIncomingSubscription* s, const CvlUri*,
                    const char* package, const CvlVector_CvlString* resources) {
    // The handle stays in the table with its reference after this event, so its name still
    // resolves; it is released when the program ends.
    Say("event insub " + g_endpoint->incoming.NameOf(s) + " ended " + package + " " + Resources(resources));
  }
};
const CvlSignalingSubscriptionHandlerOps kIncomingSubscriptionOps = {IncomingSubscriptionEvents::Subscribed,
                                                                     IncomingSubscriptionEvents::Ended};
CvlSignalingSubscriptionHandler g_subscriptionHandler{&kIncomingSubscriptionOps};

struct PublicationEvents {
  static void Failed(CvlSignalingPublicationListener*, CvlSignalingPublication* p, uint32_t reason) {
    Say("event pub " + g_endpoint->publications.NameOf(p) + " failed " + std::to_string(reason));
  }
  // Common part of Published and Modified. The "-" fills the place of the name, because presence
  // reaches the handler without a handle that could be named.
  static int32_t Presence(const char* what, const CvlPresence* presence) {
    const int32_t verdict = g_endpoint->Verdict(&Endpoint::publishVerdict);
    Say(std::string("event pubhandler - ") + what + " " + CvlPresenceGetEntityCStr(presence) +
        " verdict=" + std::to_string(verdict));
    return verdict;
  }
  static int32_t Published(CvlSignalingPublicationHandler*, const CvlPresence* p) { return Presence("published", p); }
  static int32_t Modified(CvlSignalingPublicationHandler*, const CvlPresence* p) { return Presence("modified", p); }
  static void Removed(CvlSignalingPublicationHandler*, const char* entity) {
    Say(std::string("event pubhandler - removed ") + entity);
  }
};
const CvlSignalingPublicationListenerOps kPublicationEventOps = {PublicationEvents::Failed};
CvlSignalingPublicationListener g_publicationListener{&kPublicationEventOps};
const CvlSignalingPublicationHandlerOps kPublicationHandlerOps = {
    PublicationEvents::Published, PublicationEvents::Modified, PublicationEvents::Removed};
// In force from the start until "focus serve" puts g_focusPresenceHandler in its place. From then
// on "pubhandler verdict" has no effect, as the focus's functions answer 0 themselves.
CvlSignalingPublicationHandler g_publicationHandler{&kPublicationHandlerOps};

// ---- Commands ----

// Answer of one command line: "ok ..." or "error ...".
struct Answer {
  // Chooses between "ok" and "error" in the line that main prints; text follows after a blank when
  // it isn't empty. It must not hold a newline, since each command gets exactly one answer line.
  bool ok;
  std::string text;
};
Answer Ok(std::string text = "") { return {true, std::move(text)}; }
Answer Error(std::string text) { return {false, std::move(text)}; }

// The callers run CvlUriDestruct on the URI whatever the result, and look at the result before
// they use it.
bool ParseUri(const std::string& text, CvlUri* uri) { return CvlUriParse(text.c_str(), uri, nullptr); }

// w is the whole command line: w[0] the role, w[1] the verb, arguments from w[2] on. Run checks
// minArgs first, so with a minimum of 3 a verb may read w[2] to w[4] without a test; an optional
// word after those needs its own check of w.size().
struct Verb {
  const char* name;
  size_t minArgs;  // after role and verb
  Answer (*run)(Endpoint& e, const Words& w);
};

// Runs f on the handle of that name, if there is one.
template <typename Handle, typename F>
Answer With(Names<Handle>& names, const std::string& name, F f) {
  // f gets the borrowed handle and returns the Answer. A name that isn't known never reaches f, so
  // the verbs built on this need no null test.
  Handle* h = names.Find(name);
  return h ? f(h) : Error("no " + name);
}

// Number takes no negative values, so a verdict set from a command is 0 or more. On a bad word the
// old verdict stays.
Answer SetVerdict(Endpoint& e, const std::string& text, int32_t Endpoint::*which) {
  uint32_t v = 0;
  if (!Number(text, &v)) return Error("bad verdict");
  std::lock_guard<std::mutex> lock(e.verdictMutex);
  e.*which = static_cast<int32_t>(v);
  return Ok();
}

// CAPS: a bandwidth alone, or the full sample "full[:VARIANT][:focus]".
// NULL for any other text.
CvlSessionCapabilities* MakeCaps(Endpoint& e, const std::string& spec) {
  uint32_t value = 0;
  // A plain number is tried first and means a bandwidth. Whatever this function returns belongs to
  // the caller, who frees it with CvlScipCapabilitiesDelete.
  if (Number(spec, &value)) return CvlScipCapabilitiesCreate(value, false, nullptr);
  Words parts;
  std::istringstream in(spec);
  for (std::string part; std::getline(in, part, ':');) parts.push_back(part);
  if (parts.empty() || parts[0] != "full" || parts.size() > 3) return nullptr;
  uint32_t variant = 0;
  bool focus = false;
  // The variant may stand only right after "full", the focus flag in either place but once.
  // "full:3:focus" gives variant 3 with focus and "full:focus" variant 0 with focus, while
  // "full:focus:3" fails because the number is at i = 2, and "full:focus:focus" because the second
  // flag falls through to the same test.
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i] == "focus" && !focus) {
      focus = true;
    } else if (i != 1 || !Number(parts[i], &variant)) {
      return nullptr;
    }
  }
  return testsupport::NewFullSessionCapabilities(e.tcp, variant, focus, nullptr);
}

// The capabilities are freed right after the call, whether it was accepted or not, so the result
// is saved first.
Answer SetCaps(Endpoint& e, CvlSignalingSession* s, const std::string& spec) {
  CvlSessionCapabilities* caps = MakeCaps(e, spec);
  if (!caps) return Error("bad capabilities");
  const bool done = s->ops->SetLocalCapabilities(s, caps);
  CvlScipCapabilitiesDelete(caps);
  return done ? Ok() : Error("refused");
}

// The canonical dump, one "caps LINE" per field, printed at once; the
// answer counts the lines.
Answer DumpCaps(CvlSignalingSession* s, bool local) {
  // Starts from empty capabilities that the getter fills. Own ones come from a function of the
  // SCIP dialog, the peer's through the session's ops table.
  CvlSessionCapabilities* caps = CvlScipCapabilitiesCreate(0, false, nullptr);
  const bool got = caps && (local ? CvlScipSessionDialogGetLocalCapabilities(s, caps)
                                  : s->ops->GetRemoteCapabilities(s, caps));
  const std::string dump = got ? testsupport::DumpCapabilities(caps) : "";
  CvlScipCapabilitiesDelete(caps);
  if (!got) return Error("refused");
  std::string framed;
  size_t lines = 0;
  std::istringstream in(dump);
  // Turns the dump "a\nb" into "caps a\ncaps b", without a newline at the end because Say adds it.
  // One Say for the whole block keeps events of other threads from falling between its lines, and
  // the answer is then "ok 2". An empty dump prints no block and answers "ok 0".
  for (std::string line; std::getline(in, line); ++lines) framed += (lines ? "\ncaps " : "caps ") + line;
  if (lines) Say(framed);
  return Ok(std::to_string(lines));
}

// Completion of "session generic". It comes as an event, and nothing here ties its place to that
// of the command's own answer, so a test has to accept the two in either order.
void GenericDone(CvlSignalingSession* s, void*, bool ok) {
  Say("event session " + g_endpoint->sessions.NameOf(s) + " generic-done " + (ok ? "ok" : "failed"));
}

// Run walks a table from the top and takes the first entry whose name matches, so a verb's place
// in it doesn't matter as long as its name is there once.
const Verb kSessionVerbs[] = {
    // open NAME URI CAPS: capabilities set, initiate sent.
    {"open", 3,
     [](Endpoint& e, const Words& w) {
       // A name in use gives null here just as bad capabilities do, so both end in the same error
       // before anything else has been made.
       CvlSessionCapabilities* caps = e.sessions.Has(w[2]) ? nullptr : MakeCaps(e, w[4]);
       if (!caps) return Error("bad arguments");
       CvlUri target;
       const bool parsed = ParseUri(w[3], &target);
       CvlSignalingSession* s = parsed ? e.face->ops->CreateSession(e.face, &target, &g_sessionListener) : nullptr;
       CvlUriDestruct(&target);
       if (s) {
         // In the table before Initiate, so that events which the initiate brings about already
         // find the name.
         e.sessions.Put(w[2], s);
         s->ops->SetLocalCapabilities(s, caps);  // kept until there is something to send
         s->ops->SetDisplayText(s, w[2].c_str());
       }
       CvlScipCapabilitiesDelete(caps);
       if (!s) return Error(parsed ? "not created" : "bad uri");
       // If the initiate isn't sent, the session still stays in the table: its name remains taken,
       // the other verbs can reach it, and main releases it at the end.
       return s->ops->Initiate(s, nullptr) ? Ok() : Error("initiate not sent");
     }},
    // caps NAME CAPS: the answer while setting up, a re-initiate once active.
    // caps NAME local|remote: the canonical dump of those capabilities.
    {"caps", 2,
     [](Endpoint& e, const Words& w) {
       return With(e.sessions, w[2], [&](CvlSignalingSession* s) {
         // Tested before SetCaps. Neither word is a number or starts with "full", so they can't be
         // mistaken for a CAPS text.
         if (w[3] == "local" || w[3] == "remote") return DumpCaps(s, w[3] == "local");
         return SetCaps(e, s, w[3]);
       });
     }},
    {"accept", 1,
     [](Endpoint& e, const Words& w) {
       return With(e.sessions, w[2], [](CvlSignalingSession* s) { return s->ops->Accept(s) ? Ok() : Error("refused"); });
     }},
    // accept-update NAME yes|no
    {"accept-update", 2,
     [](Endpoint& e, const Words& w) {
       return With(e.sessions, w[2], [&](CvlSignalingSession* s) {
         // Any word other than "yes" counts as a no.
         return s->ops->AcceptUpdate(s, w[3] == "yes") ? Ok() : Error("refused");
       });
     }},
    // show NAME SOURCE [FPS]
    {"show", 2,
     [](Endpoint& e, const Words& w) {
       uint32_t source = 0, fps = 0;
       // The numbers are checked before the session is looked up, so with both a bad number and an
       // unknown name the answer is "bad arguments".
       if (!Number(w[3], &source) || (w.size() > 4 && !Number(w[4], &fps))) return Error("bad arguments");
       return With(e.sessions, w[2], [&](CvlSignalingSession* s) {
         CvlProtocolShowParameters params;
         CvlProtocolShowParametersConstruct(&params, nullptr);
         // The rate is set only when the command gave one. Left alone, the parameters say nothing
         // about it, which differs from asking for a rate of 0.
         if (w.size() > 4) CvlProtocolShowParametersSetFramesPerSec(&params, fps);
         const bool sent = s->ops->ShowSource(s, source, &params);
         CvlProtocolShowParametersDestruct(&params);
         return sent ? Ok() : Error("refused");
       });
     }},
    {"hide", 2,
     [](Endpoint& e, const Words& w) {
       uint32_t source = 0;
       if (!Number(w[3], &source)) return Error("bad source");
       return With(e.sessions, w[2], [&](CvlSignalingSession* s) {
         return s->ops->HideSource(s, source) ? Ok() : Error("refused");
       });
     }},
    // generic NAME PROTOCOL TEXT...: "generic-done ok|failed" follows.
    {"generic", 3,
     [](Endpoint& e, const Words& w) {
       const std::string text = Join(w, 4);
       return With(e.sessions, w[2], [&](CvlSignalingSession* s) {
         // The length is passed along with the text. No user data is needed, as GenericDone finds
         // the name through the session handle.
         return s->ops->SendGenericCommandWithCompletion(s, w[3].c_str(), text.c_str(), text.size(), GenericDone,
                                                         nullptr)
                    ? Ok()
                    : Error("refused");
       });
     }},
    {"terminate", 1,
     [](Endpoint& e, const Words& w) {
       return With(e.sessions, w[2],
                          [](CvlSignalingSession* s) { return s->ops->Terminate(s) ? Ok() : Error("refused"); });
     }},
    {"stop", 1,
     [](Endpoint& e, const Words& w) {
       return With(e.sessions, w[2], [](CvlSignalingSession* s) {
         // Stop returns nothing, so the answer is ok whenever the name exists. The handle stays in
         // the table, and "session info" can still be asked about it.
         s->ops->Stop(s);
         return Ok();
       });
     }},
    // info NAME: state, both dialog numbers, the peer's bandwidth.
    {"info", 1,
     [](Endpoint& e, const Words& w) {
       return With(e.sessions, w[2], [](CvlSignalingSession* s) {
         CvlSessionCapabilities* caps = CvlScipCapabilitiesCreate(0, false, nullptr);
         // 0 stands both for a real bandwidth of 0 and for remote capabilities that couldn't be
         // read; the answer doesn't tell them apart.
         const uint32_t bandwidth = caps && s->ops->GetRemoteCapabilities(s, caps) ? CvlScipCapabilitiesBandwidth(caps) : 0;
         CvlScipCapabilitiesDelete(caps);
         const CvlScipDialog* head = CvlScipSessionDialogHead(s);
         return Ok(std::string("state=") + CvlScipSessionStateName(CvlScipSessionDialogGetState(s)) +
                   " local=" + std::to_string(head->localId) +
                   " remote=" + std::to_string(CvlScipDialogGetRemoteId(head)) + " bandwidth=" +
                   std::to_string(bandwidth));
       });
     }},
    // verdict N: what the handler answers the next incoming sessions.
    {"verdict", 1, [](Endpoint& e, const Words& w) { return SetVerdict(e, w[2], &Endpoint::sessionVerdict); }},
};

const Verb kSubscriptionVerbs[] = {
    // open NAME URI PACKAGE RESOURCE...: created and subscribed.
    {"open", 4,
     [](Endpoint& e, const Words& w) {
       if (e.subscriptions.Has(w[2])) return Error("name taken");
       CvlUri target;
       const bool parsed = ParseUri(w[3], &target);
       CvlVector_CvlString resources;
       CvlVector_CvlStringConstruct(&resources, nullptr);
       // The minimum of four arguments makes sure that w[5] is there, so the vector has at least
       // one resource.
       for (size_t i = 5; i < w.size(); ++i) CvlVector_CvlStringPushBackCStr(&resources, w[i].c_str());
       auto* s = parsed ? static_cast<CvlSignalingSubscription*>(e.face->ops->CreateSubscription(
                              e.face, &target, w[4].c_str(), &resources, &g_subscriptionListener))
                        : nullptr;
       CvlVector_CvlStringDestruct(&resources);
       CvlUriDestruct(&target);
       if (!s) return Error("not created");
       // Put in before Subscribe, so that a notification which comes at once carries the name. If
       // the subscribe isn't sent, the subscription keeps its name and is released at the end.
       e.subscriptions.Put(w[2], s);
       return s->ops->Subscribe(s) ? Ok() : Error("subscribe not sent");
     }},
    {"unsubscribe", 1,
     [](Endpoint& e, const Words& w) {
       return With(e.subscriptions, w[2], [&](CvlSignalingSubscription* s) {
         return s->ops->Unsubscribe(s) ? Ok() : Error("refused");
       });
     }},
    {"stop", 1,
     [](Endpoint& e, const Words& w) {
       return With(e.subscriptions, w[2], [&](CvlSignalingSubscription* s) {
         s->ops->Stop(s);
         return Ok();
       });
     }},
    // verdict N: what Notified answers.
    {"verdict", 1, [](Endpoint& e, const Words& w) { return SetVerdict(e, w[2], &Endpoint::notifyVerdict); }},
};

const Verb kIncomingSubscriptionVerbs[] = {
    // notify NAME RESOURCE EVENT...
    {"notify", 3,
     [](Endpoint& e, const Words& w) {
       return With(e.incoming, w[2], [&](CvlSignalingIncomingSubscription* s) {
         // The string that Join returns lives until the end of the whole expression, so the
         // pointer is good for the length of the Notify call.
         return s->ops->Notify(s, w[3].c_str(), Join(w, 4).c_str()) ? Ok() : Error("not sent");
       });
     }},
    {"terminate", 1,
     [](Endpoint& e, const Words& w) {
       return With(e.incoming, w[2], [&](CvlSignalingIncomingSubscription* s) {
         s->ops->Terminate(s);
         return Ok();
       });
     }},
    // verdict N: what Subscribed answers.
    {"verdict", 1, [](Endpoint& e, const Words& w) { return SetVerdict(e, w[2], &Endpoint::subscribeVerdict); }},
};

// Publishes a presence that has an entity and no tuples or notes, enough to watch publications
// come and go. "client publish" builds a full record.
bool PublishEntity(CvlSignalingPublication* p, const std::string& entity) {
  CvlPresence presence;
  CvlPresenceConstruct(&presence, nullptr);
  CvlStringAssignCStr(&presence.entity, entity.c_str());
  const bool sent = p->ops->Publish(p, &presence);
  CvlPresenceDestruct(&presence);
  return sent;
}

const Verb kPublicationVerbs[] = {
    // open NAME URI
    {"open", 2,
     [](Endpoint& e, const Words& w) {
       // This verb only creates the publication and names it; nothing is published before "pub
       // publish" or "client publish" uses it.
       if (e.publications.Has(w[2])) return Error("name taken");
       CvlUri target;
       const bool parsed = ParseUri(w[3], &target);
       auto* p = parsed ? static_cast<CvlSignalingPublication*>(
                              e.face->ops->CreatePublication(e.face, &target, &g_publicationListener))
                        : nullptr;
       CvlUriDestruct(&target);
       if (!p) return Error("not created");
       e.publications.Put(w[2], p);
       return Ok();
     }},
    // publish NAME ENTITY
    {"publish", 2,
     [](Endpoint& e, const Words& w) {
       return With(e.publications, w[2], [&](CvlSignalingPublication* p) {
         return PublishEntity(p, w[3]) ? Ok() : Error("not sent");
       });
     }},
    {"withdraw", 1,
     [](Endpoint& e, const Words& w) {
       return With(e.publications, w[2], [&](CvlSignalingPublication* p) {
         // A null presence is how a publication is withdrawn; it uses the same Publish slot as a
         // new one.
         return p->ops->Publish(p, nullptr) ? Ok() : Error("not sent");
       });
     }},
};

const Verb kPublicationHandlerVerbs[] = {
    // verdict N: what Published and Modified answer.
    {"verdict", 1, [](Endpoint& e, const Words& w) { return SetVerdict(e, w[2], &Endpoint::publishVerdict); }},
};

// The answer of the peer's CMCP stack: its from, then result:local/remote
// per reply.
void CmcpAnswered(CvlTransaction*, const CvlResponse* response, void* data) {
  // This string was allocated by "cmcp request" and belongs to this function once the request is
  // sent; it is deleted at the end on every path. Without a response the event says "none", and
  // with one that can't be parsed "unparsable".
  auto* name = static_cast<std::string*>(data);
  std::string text = "none";
  if (response) {
    CvlCmcpReplies* d = CvlCmcpRepliesParse(CvlStringCStr(&response->unparsed),
                                            CvlStringLength(&response->unparsed), CvlAllocatorDefault());
    text = d ? CvlStringCStr(&d->from) : "unparsable";
    const CvlVector_CvlCmcpReply* list = d ? CvlCmcpRepliesContentGetReply(&d->content) : nullptr;
    // A missing list gives a null r, and the test of list comes first in the condition, so the
    // loop is skipped. Each reply adds one word: result 0 with local 5 and remote 7 is "0:5/7",
    // and a number that is absent shows as "-".
    for (const CvlCmcpReply* r = list ? list->begin : nullptr; list && r != list->end; ++r) {
      const CvlProtocolDialogId* id = CvlProtocolHeaderInfoGetDialogId(&r->base);
      const uint32_t* remote = id ? CvlProtocolDialogIdGetRemote(id) : nullptr;
      const uint32_t* local = id ? CvlProtocolDialogIdGetLocal(id) : nullptr;
      text += " " + std::to_string(r->result) + ":" + (local ? std::to_string(*local) : "-") + "/" +
              (remote ? std::to_string(*remote) : "-");
    }
    if (d) CvlCmcpRepliesDelete(d);
  }
  Say("event cmcp " + *name + " answer " + text);
  delete name;
}

const Verb kCmcpVerbs[] = {
    // request SESSION PEER-CMCP-URI DOCUMENT...: a CMCP request to the
    // peer's CMCP stack through the session; "answer ..." follows.
    {"request", 3,
     [](Endpoint& e, const Words& w) {
       CvlSignalingSession* s = e.sessions.Find(w[2]);
       if (!s) return Error("no session " + w[2]);
       CvlRemoteEntity* remote = nullptr;
       {
         // Held over the search and the creation, so a session can't get two remotes. The peer's
         // URI counts only the first time: later requests on the session find the stored remote
         // and ignore w[3].
         std::lock_guard<std::mutex> lock(e.cmcpMutex);
         auto it = e.cmcpRemotes.find(w[2]);
         if (it != e.cmcpRemotes.end()) {
           remote = it->second;
         } else {
           remote = CvlProtocolStackGetRemoteByTunnel(CvlCmcpSignalingStackProtocolStack(&e.stack.cmcp),
                                                      w[3].c_str(), s);
           if (remote) e.cmcpRemotes[w[2]] = remote;
         }
       }
       if (!remote) return Error("no cmcp remote");
       const std::string body = Join(w, 4);
       CvlRequest request;
       if (!CvlRequestConstructCStr(&request, body.c_str(), 0, nullptr)) return Error("no memory");
       // On the heap because the answer comes after this verb may have returned. Once the request
       // is sent the string belongs to CmcpAnswered; only when nothing was sent is it deleted
       // here.
       auto* name = new std::string(w[2]);
       const bool sent = CvlRemoteEntitySendRequest(remote, &request, CmcpAnswered, name) != nullptr;
       CvlRequestDestruct(&request);
       if (!sent) delete name;
       return sent ? Ok() : Error("not sent");
     }},
    // count: the CMCP dialogs listed and the CMCP remotes alive.
    {"count", 0,
     [](Endpoint& e, const Words&) {
       CvlProtocolStack* stack = CvlCmcpSignalingStackProtocolStack(&e.stack.cmcp);
       // The stack's own lock, since its threads add and remove remotes while this counts them. It
       // is left again before the dialogs are counted.
       CvlCriticalSectionEnter(&stack->lock);
       const size_t remotes = CvlHashMapSize(&stack->remotes);
       CvlCriticalSectionLeave(&stack->lock);
       return Ok("dialogs=" + std::to_string(CvlCmcpSignalingStackDialogCount(&e.stack.cmcp)) +
                 " remotes=" + std::to_string(remotes));
     }},
};

// Returns once the loop has run every timer due by now.
bool Barrier(Endpoint& e) {
  // Lives on this function's stack and is used by the timer's callback on the loop's side, so the
  // function must not return before the callback has run and the timer is destroyed.
  struct Fired {
    std::mutex mutex;
    std::condition_variable changed;
    bool fired = false;
  } done;
  // Works with a timer of its own that is due at the present time of the clock. After "clock
  // advance" that is the new time, so it takes its turn together with the timers that the advance
  // made due, and its callback wakes the waiting thread.
  CvlTimer* timer = CvlTimerCreate(
      &e.loop,
      [](CvlTimer*, void* user) {
        auto* f = static_cast<Fired*>(user);
        std::lock_guard<std::mutex> lock(f->mutex);
        f->fired = true;
        // Notified with the mutex still held. The waiter can't get past its wait until the
        // callback lets go, so the condition variable isn't destroyed while notify_all is using
        // it.
        f->changed.notify_all();
      },
      &done, nullptr);
  if (!timer || !CvlTimerStartAt(timer, CvlClockMonotonicNs())) {
    if (timer) CvlTimerDestroy(timer);
    return false;
  }
  {
    std::unique_lock<std::mutex> lock(done.mutex);
    done.changed.wait(lock, [&] { return done.fired; });
  }
  CvlTimerDestroy(timer);
  return true;
}

const Verb kClockVerbs[] = {
    // advance SECONDS: with --clock manual; answered once the timers that
    // fell due have run.
    {"advance", 1,
     [](Endpoint& e, const Words& w) {
       uint32_t seconds = 0;
       if (!e.manualClock || !Number(w[2], &seconds)) return Error("no manual clock");
       // The seconds are widened before they are multiplied: 5 seconds are 5000000000 ns, already
       // more than 32 bits hold. The largest argument, 4294967295, gives about 4.29e18 and still
       // fits in 64 bits.
       CvlManualClockAdvance(&e.clock, int64_t{seconds} * 1000000000);
       // Only after the clock has moved, so that the loop looks at its timers with the new time.
       // Barrier then waits until it has done so, and a test may rely on the effects once it reads
       // the "ok".
       CvlSocketTimerLoopPoke(&e.loop);
       return Barrier(e) ? Ok() : Error("no timer");
     }},
};

// ---- A conference: the focus and the client roles ----

// What the focus's admit slot does with the next joins.
enum class AdmitPolicy { kAccept, kWait, kRefuse };

// Shared by the focus and client verbs on the reading thread and by their slots on the stack's
// threads. The two name tables have locks of their own; the other fields are read and written
// under mutex, which is let go before calls into the stack.
struct Conference {
  Names<CvlCmcpServerMemberHandle> members{"m"};
  Names<CvlCmcpMembershipHandle> memberships{"c"};
  std::mutex mutex;  // the admit policy and the initial contents
  AdmitPolicy admit = AdmitPolicy::kAccept;
  // What the slots of a new subscription answer with; unset: nothing.
  bool hasRoster = false, hasSelected = false, hasMesh = false;
  Words roster, selected, mesh;
  // "focus hold-initial": the next initial roster, once read, is handed
  // back only at "focus release-initial", as by a slow handler.
  bool holdInitial = false, released = false;
  std::condition_variable release;
  // "client join-on-failure": the membership the next failed join's report
  // joins at once, from inside the report: NAME SESSION CONFERENCE [MESHID].
  Words joinOnFailure;
};
Conference g_conference;

// Null and empty both become "-", so the field doesn't vanish from the event line and the words
// after it keep their places.
std::string Or(const char* text) { return text && *text ? text : "-"; }
// The way back from Or for arguments: "-" becomes null. The pointer is into the word itself and is
// good only as long as that word exists.
const char* Given(const std::string& word) { return word == "-" ? nullptr : word.c_str(); }

// Empty parts in the middle are kept but one at the end is dropped: "a,,b" gives three parts, "a,"
// gives one and an empty text none. The callers' checks on the number of parts count on this.
void Cut(const std::string& text, char at, std::vector<std::string>* parts) {
  parts->clear();
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, at)) parts->push_back(part);
}

// "URI,DISPLAY[,ID:TYPE:NAME]..." as a participant; TYPE as "video", "audio", ...
bool ParseParticipant(const std::string& text, CvlCmcpParticipantInfo* p) {
  // Fills p as it goes, so after a failure p may hold the URI, the text and some sources;
  // AddParticipant throws it away then. "URI,Ann,1:video:cam" has three parts and gives one
  // enabled video source with id 1 and the name cam.
  std::vector<std::string> parts;
  Cut(text, ',', &parts);
  if (parts.size() < 2 || !CvlUriParse(parts[0].c_str(), &p->participantUri, nullptr)) return false;
  CvlStringAssignCStr(&p->displayText, parts[1].c_str());
  for (size_t i = 2; i < parts.size(); ++i) {
    std::vector<std::string> f;
    Cut(parts[i], ':', &f);
    uint32_t id = 0;
    // All three fields have to be there. "1:video:" is refused, because Cut drops the empty name
    // at the end and leaves two fields.
    if (f.size() != 3 || !Number(f[0], &id)) return false;
    CvlMediaSource source;
    CvlMediaSourceConstruct(&source, CvlMediaTypeFromString(f[1].c_str()), id, nullptr);
    CvlStringAssignCStr(&source.name, f[2].c_str());
    source.enabled = true;
    const bool added = CvlVector_CvlMediaSourcePushBack(&p->sources, &source);
    // Destructed before the result is looked at, so that both ways out have freed it.
    CvlMediaSourceDestruct(&source);
    if (!added) return false;
  }
  return true;
}

bool AddParticipant(CvlVector_CvlCmcpParticipantInfo* list, const std::string& text) {
  CvlCmcpParticipantInfo p;
  CvlCmcpParticipantInfoConstruct(&p, nullptr);
  // The push happens only after a complete parse, so a half-read participant never gets into the
  // list.
  const bool added = ParseParticipant(text, &p) && CvlVector_CvlCmcpParticipantInfoPushBack(list, &p);
  CvlCmcpParticipantInfoDestruct(&p);
  return added;
}

bool AddUri(CvlVector_CvlUri* list, const std::string& text) {
  CvlUri uri;
  const bool added = CvlUriParse(text.c_str(), &uri, nullptr) && CvlVector_CvlUriPushBack(list, &uri);
  CvlUriDestruct(&uri);
  return added;
}

// "ID[,gw=GATEWAY][,f=FOCUS/DISPLAY/CONTACT...]...[,x=REMOVED-FOCUS]..." as a mesh.
bool AddMesh(CvlVector_CvlCmcpMeshEntry* list, const std::string& text) {
  // Collects the foci and the removed ones in vectors of their own, then hands both to the entry
  // in one call and pushes the entry last. From the first construct on there is no early return:
  // ok carries a failure down to the end, so the destructs there run on each path.
  std::vector<std::string> parts;
  Cut(text, ',', &parts);
  if (parts.empty() || parts[0].empty()) return false;
  CvlCmcpMeshEntry m;
  CvlCmcpMeshEntryConstruct(&m, nullptr);
  CvlVector_CvlCmcpMeshFocus foci;
  CvlVector_CvlCmcpMeshFocusConstruct(&foci, nullptr);
  CvlVector_CvlString removed;
  CvlVector_CvlStringConstruct(&removed, nullptr);
  bool ok = CvlStringAssignCStr(&m.id, parts[0].c_str()) != nullptr;
  for (size_t i = 1; ok && i < parts.size(); ++i) {
    // substr throws when its start is past the end, so the start is cut to the length of a short
    // or empty part. Such a part matches none of the keys and ends in ok = false. "gw=" is
    // compared as a whole because it is longer than the other two keys.
    const std::string key = parts[i].substr(0, 2),
                      value = parts[i].substr(std::min<size_t>(parts[i].size(), 2));
    if (parts[i].rfind("gw=", 0) == 0) {
      m.hasGateway = CvlStringAssignCStr(&m.gateway, parts[i].c_str() + 3) != nullptr;
    } else if (key == "f=") {
      std::vector<std::string> f;
      // "f=F1/Desk/c1/c2" gives the id F1, the display text Desk and the contacts c1 and c2. A
      // missing id or display text becomes an empty string, and a contact can't contain a slash.
      Cut(value, '/', &f);
      CvlString id, display;
      CvlStringConstructCStr(&id, f.empty() ? "" : f[0].c_str(), nullptr);
      CvlStringConstructCStr(&display, f.size() > 1 ? f[1].c_str() : "", nullptr);
      CvlVector_CvlString contacts;
      CvlVector_CvlStringConstruct(&contacts, nullptr);
      for (size_t c = 2; c < f.size(); ++c)
        ok = ok && CvlVector_CvlStringPushBackCStr(&contacts, f[c].c_str());
      CvlCmcpMeshFocus focus;
      ok = ok && CvlCmcpMeshFocusConstruct(&focus, &id, &contacts, &display, nullptr);
      // focus is constructed only if everything before went well, so it may be destructed only
      // inside this branch.
      if (ok) {
        ok = CvlVector_CvlCmcpMeshFocusPushBack(&foci, &focus);
        CvlCmcpMeshFocusDestruct(&focus);
      }
      CvlVector_CvlStringDestruct(&contacts);
      CvlStringDestruct(&display);
      CvlStringDestruct(&id);
    } else if (key == "x=") {
      ok = CvlVector_CvlStringPushBackCStr(&removed, value.c_str());
    } else {
      ok = false;
    }
  }
  // An empty vector is passed as null, so a mesh without "f=" or without "x=" is set with no such
  // list at all.
  ok = ok && CvlCmcpMeshEntrySetFoci(&m, CvlVector_CvlCmcpMeshFocusSize(&foci) ? &foci : nullptr,
                                     CvlVector_CvlStringSize(&removed) ? &removed : nullptr);
  ok = ok && CvlVector_CvlCmcpMeshEntryPushBack(list, &m);
  CvlVector_CvlStringDestruct(&removed);
  CvlVector_CvlCmcpMeshFocusDestruct(&foci);
  CvlCmcpMeshEntryDestruct(&m);
  return ok;
}

// Lists built from words, destructed with them.
struct Participants {
  // This and the three wrappers after it let a verb return an error from the middle of its work:
  // the destructor frees whatever was read up to then.
  CvlVector_CvlCmcpParticipantInfo list;
  Participants() { CvlVector_CvlCmcpParticipantInfoConstruct(&list, nullptr); }
  ~Participants() { CvlVector_CvlCmcpParticipantInfoDestruct(&list); }
};
struct Uris {
  CvlVector_CvlUri list;
  Uris() { CvlVector_CvlUriConstruct(&list, nullptr); }
  ~Uris() { CvlVector_CvlUriDestruct(&list); }
};
struct Meshes {
  CvlVector_CvlCmcpMeshEntry list;
  Meshes() { CvlVector_CvlCmcpMeshEntryConstruct(&list, nullptr); }
  ~Meshes() { CvlVector_CvlCmcpMeshEntryDestruct(&list); }
};
struct Texts {
  CvlVector_CvlString list;
  Texts() { CvlVector_CvlStringConstruct(&list, nullptr); }
  ~Texts() { CvlVector_CvlStringDestruct(&list); }
};

// Stops at the first bad item and leaves the earlier ones in the list, so the caller must not use
// the list after false. No items at all is a success with an empty list. Commands start at word 3;
// the stored words of "focus initial" start at 0.
bool FillParticipants(CvlVector_CvlCmcpParticipantInfo* list, const Words& w, size_t from) {
  for (size_t i = from; i < w.size(); ++i)
    if (!AddParticipant(list, w[i])) return false;
  return true;
}
bool FillUris(CvlVector_CvlUri* list, const Words& w, size_t from) {
  for (size_t i = from; i < w.size(); ++i)
    if (!AddUri(list, w[i])) return false;
  return true;
}
bool FillMeshes(CvlVector_CvlCmcpMeshEntry* list, const Words& w, size_t from) {
  for (size_t i = from; i < w.size(); ++i)
    if (!AddMesh(list, w[i])) return false;
  return true;
}

// Gives the push the shape of the remove argument of ReadChange, which "focus foci" needs for
// plain ids.
bool AddText(CvlVector_CvlString* list, const std::string& text) {
  return CvlVector_CvlStringPushBackCStr(list, text.c_str());
}

// The items of a change from the fourth word on: "+ITEM" added, "~ITEM"
// updated, "-KEY" removed.
template <typename List, typename Keys>
bool ReadChange(const Words& w, List* added, List* updated, Keys* removed,
                bool (*add)(List*, const std::string&), bool (*remove)(Keys*, const std::string&)) {
  // Split makes no empty words, so the first character is there to be read. The marks may come in
  // any order, since each item goes to the list of its kind: "+A -C ~B" gives the same lists as
  // "+A ~B -C". Any other mark ends the read with false.
  for (size_t i = 3; i < w.size(); ++i) {
    const std::string item = w[i].substr(1);
    const bool read = w[i][0] == '+'   ? add(added, item)
                      : w[i][0] == '~' ? add(updated, item)
                                       : w[i][0] == '-' && remove(removed, item);
    if (!read) return false;
  }
  return true;
}

// The brackets make an empty list visible as "[]" instead of a gap in the event line.
std::string UriList(const CvlUri* uris, size_t count) {
  std::string text = "[";
  for (size_t i = 0; i < count; ++i) text += (i ? "," : "") + UriText(&uris[i]);
  return text + "]";
}
std::string TextList(const CvlVector_CvlString* texts) {
  std::string text = "[";
  for (const CvlString* s = texts->begin; s != texts->end; ++s)
    text += (s == texts->begin ? "" : ",") + std::string(CvlStringCStr(s));
  return text + "]";
}
// Adds only what the presence bits say was given, each with a blank in front, so it can follow an
// id directly: " 640x480 fps=30" with both, nothing with neither or with null parameters.
std::string Show(const CvlShowParameters* p) {
  std::string text;
  if (p && (p->presenceBits & CVL_SHOW_WINDOW_SIZE))
    text += " " + std::to_string(p->windowWidth) + "x" + std::to_string(p->windowHeight);
  if (p && (p->presenceBits & CVL_SHOW_FRAMES_PER_SEC)) text += " fps=" + std::to_string(p->framesPerSec);
  return text;
}

// Every field of a presence on one line, in order, so that two dumps are
// equal exactly when the records are.
std::string PresenceDump(const CvlPresence* p) {
  // Writes a list of notes as "(TEXT@LANGUAGE|TEXT@LANGUAGE)", with the language as a number, and
  // "()" when there are none. It serves the notes of each tuple and those of the presence itself.
  auto notes = [](const CvlVector_CvlPresenceNote* list) {
    std::string text = "(";
    for (const CvlPresenceNote* n = list->begin; n != list->end; ++n)
      text += (n == list->begin ? "" : "|") + std::string(CvlStringCStr(&n->text)) + "@" +
              std::to_string(n->language);
    return text + ")";
  };
  std::string text = "entity=" + std::string(CvlPresenceGetEntityCStr(p)) + " tuples=[";
  for (const CvlPresenceTuple* t = p->tuples.begin; t != p->tuples.end; ++t)
    text += std::string(t == p->tuples.begin ? "" : ";") + CvlStringCStr(&t->id) + " " +
            (t->open ? "open" : "closed") + " " + CvlStringCStr(&t->contact.uri) + "/" +
            std::to_string(t->contact.priority) + " " + notes(&t->notes) +
            " ts=" + CvlStringCStr(&t->timestamp);
  return text + "] notes=" + notes(&p->notes);
}

// "ID,open|closed,CONTACT,PRIORITY[,NOTE]..." as a tuple (notes in English).
bool AddTuple(CvlPresence* p, const std::string& text) {
  std::vector<std::string> parts;
  Cut(text, ',', &parts);
  uint32_t priority = 0;
  // Notes are optional, so four parts are enough, and any further ones are notes. The state has to
  // be one of the two words, so a misspelt one is an error and doesn't pass as closed.
  if (parts.size() < 4 || (parts[1] != "open" && parts[1] != "closed") || !Number(parts[3], &priority))
    return false;
  Texts notes;
  for (size_t i = 4; i < parts.size(); ++i)
    if (!CvlVector_CvlStringPushBackCStr(&notes.list, parts[i].c_str())) return false;
  // Constructed after the last early return, because these two are destructed by hand below. The
  // notes need no such care, as Texts frees itself.
  CvlString id, contact;
  CvlStringConstructCStr(&id, parts[0].c_str(), nullptr);
  CvlStringConstructCStr(&contact, parts[2].c_str(), nullptr);
  const bool added = CvlPresenceAddTuple(p, &id, parts[1] == "open", &contact, priority, &notes.list,
                                         CVL_PRESENCE_LANGUAGE_ENGLISH) != nullptr;
  CvlStringDestruct(&contact);
  CvlStringDestruct(&id);
  return added;
}

struct FocusEvents {
  // The number after the member's name in each of these events is the slot's position in
  // kConferenceOps, from 0 for admit to 12 for generic. The same callback names would be ambiguous
  // to a test without it, so a moved slot needs its number changed too.
  static std::string Name(CvlCmcpServerMemberHandle* m) { return g_conference.members.NameOf(m); }
  static void Event(CvlCmcpServerMemberHandle* m, const std::string& what) {
    Say("event focus " + Name(m) + " " + what);
  }
  static bool Admit(CvlCmcpConferenceHandler*, CvlCmcpServerMemberHandle* m, CvlSignalingSession* session,
                    const char* conference, const char* meshId) {
    // Unlike an incoming session, a member gets its reference and name under any policy, so even a
    // refused join counts: after a refused m1 the next is m2. "focus drop" or the end of the
    // program releases it.
    CvlReferenceCountAdd(m->refs);
    const std::string name = g_conference.members.Add(m);
    AdmitPolicy policy;
    {
      std::lock_guard<std::mutex> lock(g_conference.mutex);
      // Only copied under the lock. The accept below may lead to slots such as InitialRoster that
      // take the same mutex, which isn't recursive.
      policy = g_conference.admit;
    }
    Say("event focus " + name + " 0 admit " + conference + " " + Or(meshId) +
        " session=" + (session ? g_endpoint->sessions.NameOf(session) : "-"));
    // Comes after the event, so a test reads "admit" before anything that the accept sets off.
    // With the wait policy the function returns true without accepting, and the member stays open
    // until "focus accept" or "focus reject".
    if (policy == AdmitPolicy::kAccept) CvlCmcpServerMemberAccept(m);
    return policy != AdmitPolicy::kRefuse;
  }
  static void Terminated(CvlCmcpConferenceHandler*, CvlCmcpServerMemberHandle* m, uint32_t reason) {
    Event(m, "1 terminated " + std::to_string(reason));
  }
  static bool ShowOn(CvlCmcpConferenceHandler*, CvlCmcpServerMemberHandle* m, uint32_t id,
                     const CvlShowParameters* p) {
    Event(m, "2 show-on " + std::to_string(id) + Show(p));
    return true;
  }
  static bool Generations(CvlCmcpConferenceHandler*, CvlCmcpServerMemberHandle* m,
                          const CvlVector_CvlCmcpGenerationInfo* list) {
    std::string text = "3 generations";
    for (const CvlCmcpGenerationInfo* g = list->begin; g != list->end; ++g)
      text += " " + std::to_string(g->id) + (g->on ? ":on" : ":off") + Show(&g->params);
    Event(m, text);
    return true;
  }
  static void AudioCount(CvlCmcpConferenceHandler*, CvlCmcpServerMemberHandle* m, uint32_t count) {
    Event(m, "4 audio " + std::to_string(count));
  }
  static bool ShowAuto(CvlCmcpConferenceHandler*, CvlCmcpServerMemberHandle* m, uint32_t id) {
    Event(m, "5 show-auto " + std::to_string(id));
    return true;
  }
  static bool ShowOff(CvlCmcpConferenceHandler*, CvlCmcpServerMemberHandle* m, uint32_t id) {
    Event(m, "6 show-off " + std::to_string(id));
    return true;
  }
  static void SelfView(CvlCmcpConferenceHandler*, CvlCmcpServerMemberHandle* m, uint32_t policy) {
    Event(m, "7 self-view " + std::to_string(policy));
  }
  static void DynamicView(CvlCmcpConferenceHandler*, CvlCmcpServerMemberHandle* m, uint32_t policy) {
    Event(m, "8 dynamic-view " + std::to_string(policy));
  }
  // The initial contents as set by "focus initial"; FALSE when unset.
  template <typename List>
  static bool Initial(CvlCmcpServerMemberHandle* m, const char* what, bool Conference::*has,
                      Words Conference::*words, List* out, bool (*fill)(List*, const Words&, size_t)) {
    // The words are copied under the lock and parsed after it. They are parsed anew for each
    // subscription, since each one fills a list of the stack's own.
    Words items;
    bool set;
    {
      std::lock_guard<std::mutex> lock(g_conference.mutex);
      set = g_conference.*has;
      items = g_conference.*words;
    }
    // An item that can't be read has the same effect as nothing set: the event ends in "-" and the
    // answer is false, though out may hold the items before the bad one.
    const bool filled = set && fill(out, items, 0);
    Event(m, std::string(what) + (filled ? " " + Join(items, 0) : " -"));
    return filled;
  }
  static bool InitialRoster(CvlCmcpConferenceHandler*, CvlCmcpServerMemberHandle* m,
                            CvlVector_CvlCmcpParticipantInfo* out) {
    // The contents are read and the event is printed before the wait. A test that sees "9
    // initial-roster" thus knows that the roster is fixed, and can change things while the handler
    // is held up.
    const bool filled =
        Initial(m, "9 initial-roster", &Conference::hasRoster, &Conference::roster, out, FillParticipants);
    std::unique_lock<std::mutex> lock(g_conference.mutex);
    if (g_conference.holdInitial) {
      // Cleared at once, so one "hold-initial" stops one roster; other subscriptions pass through
      // meanwhile.
      g_conference.holdInitial = false;
      // Bounded only so that a test that never releases it ends.
      g_conference.release.wait_for(lock, std::chrono::minutes(2), [] { return g_conference.released; });
      g_conference.released = false;
    }
    return filled;
  }
  static bool InitialSelected(CvlCmcpConferenceHandler*, CvlCmcpServerMemberHandle* m,
                              CvlVector_CvlUri* out) {
    return Initial(m, "10 initial-selected", &Conference::hasSelected, &Conference::selected, out, FillUris);
  }
  static bool InitialMesh(CvlCmcpConferenceHandler*, CvlCmcpServerMemberHandle* m,
                          CvlVector_CvlCmcpMeshEntry* out) {
    return Initial(m, "11 initial-mesh", &Conference::hasMesh, &Conference::mesh, out, FillMeshes);
  }
  static void Generic(CvlCmcpConferenceHandler*, CvlCmcpServerMemberHandle* m, const char* source,
                      const char* destination, const char* protocol, const char* content) {
    Event(m, "12 generic " + Or(source) + " " + Or(destination) + " " + protocol + " " + content);
  }
  // Presence published to the focus, whole.
  static int32_t Published(CvlSignalingPublicationHandler*, const CvlPresence* p) {
    // Answers 0 whatever publishVerdict says, as does Modified, so a focus accepts all the
    // presence it is sent.
    Say("event focus - presence published " + PresenceDump(p));
    return 0;
  }
  static int32_t Modified(CvlSignalingPublicationHandler*, const CvlPresence* p) {
    Say("event focus - presence modified " + PresenceDump(p));
    return 0;
  }
  static void Removed(CvlSignalingPublicationHandler*, const char* entity) {
    Say(std::string("event focus - presence removed ") + entity);
  }
};
// Filled by position, and the numbers written in the events of FocusEvents repeat these positions.
const CvlCmcpConferenceHandlerOps kConferenceOps = {
    FocusEvents::Admit,         FocusEvents::Terminated,      FocusEvents::ShowOn,
    FocusEvents::Generations,   FocusEvents::AudioCount,      FocusEvents::ShowAuto,
    FocusEvents::ShowOff,       FocusEvents::SelfView,        FocusEvents::DynamicView,
    FocusEvents::InitialRoster, FocusEvents::InitialSelected, FocusEvents::InitialMesh,
    FocusEvents::Generic};
CvlCmcpConferenceHandler g_conferenceHandler{&kConferenceOps};
const CvlSignalingPublicationHandlerOps kFocusPresenceOps = {FocusEvents::Published, FocusEvents::Modified,
                                                             FocusEvents::Removed};
CvlSignalingPublicationHandler g_focusPresenceHandler{&kFocusPresenceOps};

template <typename F>
Answer WithMember(const std::string& name, F f) {
  return With(g_conference.members, name, f);
}
// For calls whose false means that a message didn't go out; where it means a wrong state or a
// refusal, the verbs say "refused".
Answer Sent(bool sent) { return sent ? Ok() : Error("not sent"); }

const Verb kFocusVerbs[] = {
    // serve: this stack's conference handler, and presence published to it
    // printed whole.
    {"serve", 0,
     [](Endpoint& e, const Words&) {
       // Nothing else sets a conference handler, so this has to come before the first join that a
       // test wants admitted. The next call replaces the publication handler that main installed.
       e.face->ops->SetConferenceHandler(e.face, &g_conferenceHandler, nullptr);
       e.face->ops->SetPublicationHandler(e.face, &g_focusPresenceHandler);
       return Ok();
     }},
    // admit accept|wait|refuse: what admit does with the next joins.
    {"admit", 1,
     [](Endpoint&, const Words& w) {
       // Any unknown word comes out as kRefuse at first; the test after it lets that stand only if
       // the word really was "refuse".
       const AdmitPolicy policy = w[2] == "accept" ? AdmitPolicy::kAccept
                                  : w[2] == "wait" ? AdmitPolicy::kWait
                                                   : AdmitPolicy::kRefuse;
       if (policy == AdmitPolicy::kRefuse && w[2] != "refuse") return Error("bad policy");
       std::lock_guard<std::mutex> lock(g_conference.mutex);
       g_conference.admit = policy;
       return Ok();
     }},
    // initial roster|selected|mesh ITEM...: what a new subscription gets.
    {"initial", 1,
     [](Endpoint&, const Words& w) {
       std::lock_guard<std::mutex> lock(g_conference.mutex);
       // Kept as words and not checked here: a bad item shows only later, as "-" in the event of a
       // subscription. With no items the flag is still set, so the subscription gets an empty
       // list, which isn't the same as none.
       Words items(w.begin() + 3, w.end());
       if (w[2] == "roster") {
         g_conference.hasRoster = true;
         g_conference.roster = items;
       } else if (w[2] == "selected") {
         g_conference.hasSelected = true;
         g_conference.selected = items;
       } else if (w[2] == "mesh") {
         g_conference.hasMesh = true;
         g_conference.mesh = items;
       } else {
         return Error("bad list");
       }
       return Ok();
     }},
    // hold-initial, release-initial: see Conference::holdInitial.
    {"hold-initial", 0,
     [](Endpoint&, const Words&) {
       std::lock_guard<std::mutex> lock(g_conference.mutex);
       g_conference.holdInitial = true;
       // Drops a release left over from before, which would otherwise let the next roster through
       // without a wait.
       g_conference.released = false;
       return Ok();
     }},
    {"release-initial", 0,
     [](Endpoint&, const Words&) {
       {
         std::lock_guard<std::mutex> lock(g_conference.mutex);
         g_conference.released = true;
       }
       // Sent after the mutex is free, so the thread that wakes up can take it straight away.
       g_conference.release.notify_all();
       return Ok();
     }},
    {"accept", 1,
     [](Endpoint&, const Words& w) {
       return WithMember(
           w[2], [](CvlCmcpServerMemberHandle* m) { return m->ops->Accept(m) ? Ok() : Error("refused"); });
     }},
    {"reject", 1,
     [](Endpoint&, const Words& w) {
       return WithMember(
           w[2], [](CvlCmcpServerMemberHandle* m) { return m->ops->Reject(m) ? Ok() : Error("refused"); });
     }},
    {"leave", 1,
     [](Endpoint&, const Words& w) {
       return WithMember(w[2], [](CvlCmcpServerMemberHandle* m) { return Sent(m->ops->Leave(m)); });
     }},
    {"stop", 1,
     [](Endpoint&, const Words& w) {
       return WithMember(
           w[2], [](CvlCmcpServerMemberHandle* m) { return m->ops->Stop(m) ? Ok() : Error("refused"); });
     }},
    // drop MEMBER: the focus lets go of its handle.
    {"drop", 1,
     [](Endpoint&, const Words& w) {
       // Taken out of the table first, then released, so no command can find the handle any more.
       // Events that still come for the member show "?" as its name.
       CvlCmcpServerMemberHandle* m = g_conference.members.Take(w[2]);
       if (!m) return Error("no " + w[2]);
       CvlReferenceCountRelease(m->refs);
       return Ok();
     }},
    // roster MEMBER PARTICIPANT...: the full roster.
    {"roster", 1,
     [](Endpoint&, const Words& w) {
       return WithMember(w[2], [&](CvlCmcpServerMemberHandle* m) {
         Participants all;
         if (!FillParticipants(&all.list, w, 3)) return Error("bad participant");
         // With no participants in the command this sends an empty roster. The list belongs to
         // this verb and is freed when the lambda returns.
         return Sent(m->ops->NotifyRoster(m, &all.list));
       });
     }},
    // change MEMBER +PARTICIPANT (joined) ~PARTICIPANT (updated) -URI (left)...
    {"change", 1,
     [](Endpoint&, const Words& w) {
       return WithMember(w[2], [&](CvlCmcpServerMemberHandle* m) {
         Participants joined, updated;
         Uris left;
         // The types of the lists pick the template's arguments: participants for joined and
         // updated, URIs for left. AddParticipant and AddUri must have exactly the signatures that
         // ReadChange declares.
         if (!ReadChange(w, &joined.list, &updated.list, &left.list, AddParticipant, AddUri))
           return Error("bad item");
         return Sent(m->ops->NotifyRosterChange(m, &joined.list, &updated.list, &left.list));
       });
     }},
    // selected MEMBER URI...
    {"selected", 1,
     [](Endpoint&, const Words& w) {
       return WithMember(w[2], [&](CvlCmcpServerMemberHandle* m) {
         Uris uris;
         if (!FillUris(&uris.list, w, 3)) return Error("bad uri");
         return Sent(m->ops->NotifySelectedParticipants(m, &uris.list));
       });
     }},
    // foci MEMBER +MESH (added) ~MESH (updated) -ID (removed)...
    {"foci", 1,
     [](Endpoint&, const Words& w) {
       return WithMember(w[2], [&](CvlCmcpServerMemberHandle* m) {
         Meshes added, updated;
         Texts removed;
         if (!ReadChange(w, &added.list, &updated.list, &removed.list, AddMesh, AddText))
           return Error("bad item");
         return Sent(m->ops->NotifyConferenceFoci(m, &added.list, &updated.list, &removed.list));
       });
     }},
    // generic MEMBER SOURCE|- DESTINATION|- PROTOCOL CONTENT...
    {"generic", 5,
     [](Endpoint&, const Words& w) {
       const std::string content = Join(w, 6);
       return WithMember(w[2], [&](CvlCmcpServerMemberHandle* m) {
         // The pointers lead into the words of the command and into content, all of which outlive
         // the call.
         return Sent(m->ops->SendGenericData(m, Given(w[3]), Given(w[4]), w[5].c_str(), content.c_str()));
       });
     }},
    // info MEMBER: state and meshId.
    {"info", 1,
     [](Endpoint&, const Words& w) {
       return WithMember(w[2], [](CvlCmcpServerMemberHandle* m) {
         return Ok("state=" + std::to_string(CvlCmcpServerMemberGetState(m)) +
                   " mesh=" + Or(m->ops->GetMeshId(m)));
       });
     }},
};

struct ClientEvents {
  // As with the focus, the number that starts each event is the slot's position, here in
  // kMembershipOps, from 0 for the join result to 8 for generic.
  static void Event(CvlCmcpMembershipHandle* m, const std::string& what) {
    Say("event client " + g_conference.memberships.NameOf(m) + " " + what);
  }
  // Only declared here: its body calls JoinMembership, which needs g_membershipListener, which in
  // turn needs the ops table made from this struct.
  static void JoinResult(CvlCmcpMembershipListener*, CvlCmcpMembershipHandle* m, uint32_t result);
  static void Left(CvlCmcpMembershipListener*, CvlCmcpMembershipHandle* m, bool clean) {
    Event(m, std::string("1 left ") + (clean ? "clean" : "unclean"));
  }
  static void Removed(CvlCmcpMembershipListener*, CvlCmcpMembershipHandle* m, uint32_t reason) {
    Event(m, "2 removed " + std::to_string(reason));
  }
  static void Roster(CvlCmcpMembershipListener*, CvlCmcpMembershipHandle* m,
                     const CvlVector_CvlCmcpParticipantInfo* all) {
    Event(m, "3 roster " + cmcptest::Infos(all));
  }
  static void RosterChanged(CvlCmcpMembershipListener*, CvlCmcpMembershipHandle* m,
                            const CvlVector_CvlCmcpParticipantInfo* joined,
                            const CvlVector_CvlCmcpParticipantInfo* updated, const CvlVector_CvlUri* left) {
    Event(m, "4 roster-change +" + cmcptest::Infos(joined) + " ~" + cmcptest::Infos(updated) + " -" +
                 UriList(left->begin, CvlVector_CvlUriSize(left)));
  }
  static void Selected(CvlCmcpMembershipListener*, CvlCmcpMembershipHandle* m, const CvlUri* uris,
                       size_t count) {
    Event(m, "5 selected " + UriList(uris, count));
  }
  static void Mesh(CvlCmcpMembershipListener*, CvlCmcpMembershipHandle* m,
                   const CvlVector_CvlCmcpMeshEntry* all) {
    Event(m, "6 mesh " + cmcptest::Meshes(all));
  }
  static void MeshChanged(CvlCmcpMembershipListener*, CvlCmcpMembershipHandle* m,
                          const CvlVector_CvlCmcpMeshEntry* added, const CvlVector_CvlCmcpMeshEntry* updated,
                          const CvlVector_CvlString* removed) {
    Event(m, "7 mesh-change +" + cmcptest::Meshes(added) + " ~" + cmcptest::Meshes(updated) + " -" +
                 TextList(removed));
  }
  static void Generic(CvlCmcpMembershipListener*, CvlCmcpMembershipHandle* m, const char* source,
                      const char* destination, const char* protocol, const char* content) {
    Event(m, "8 generic " + Or(source) + " " + Or(destination) + " " + protocol + " " + content);
  }
};
const CvlCmcpMembershipListenerOps kMembershipOps = {
    ClientEvents::JoinResult, ClientEvents::Left,          ClientEvents::Removed,
    ClientEvents::Roster,     ClientEvents::RosterChanged, ClientEvents::Selected,
    ClientEvents::Mesh,       ClientEvents::MeshChanged,   ClientEvents::Generic};
CvlCmcpMembershipListener g_membershipListener{&kMembershipOps};

// A membership named w[2] over session w[3] to conference w[4] (meshId
// w[5]), joining; the join's answer line.
Answer JoinMembership(Endpoint& e, const Words& w) {
  // Serves the "join" verb and the join from inside a failure report. That works because the line
  // of "join-on-failure" is stored whole, so name, session, conference and meshId are at the same
  // places, w[2] to w[5].
  if (g_conference.memberships.Has(w[2])) return Error("name taken");
  CvlSignalingSession* s = e.sessions.Find(w[3]);
  if (!s) return Error("no session " + w[3]);
  CvlCmcpMembershipHandle* m = e.face->ops->CreateMembership(e.face, w[4].c_str(), s, &g_membershipListener,
                                                             w.size() > 5 ? w[5].c_str() : nullptr);
  if (!m) return Error("not created");
  // In the table before Join, so that the report finds the name. If the join isn't sent the name
  // stays taken until "client drop".
  g_conference.memberships.Put(w[2], m);
  return Sent(m->ops->Join(m));
}

// Reports the result and, after a failure, starts the stored join on this same thread before it
// returns. That puts a new membership into the stack while the old one is still being reported on.
void ClientEvents::JoinResult(CvlCmcpMembershipListener*, CvlCmcpMembershipHandle* m, uint32_t result) {
  Event(m, "0 join " + std::to_string(result));
  if (result == 0) return;
  Words again;
  {
    std::lock_guard<std::mutex> lock(g_conference.mutex);
    // The swap takes the stored words and clears them in one step under the lock, so they are used
    // by one failure only. The lock is gone before the new join, whose own report could come back
    // into this function.
    again.swap(g_conference.joinOnFailure);
  }
  if (again.empty()) return;
  const Answer answer = JoinMembership(*g_endpoint, again);
  Say("event client " + again[2] + " joined-from-report " + (answer.ok ? "ok" : answer.text));
}

template <typename F>
Answer WithMembership(const std::string& name, F f) {
  return With(g_conference.memberships, name, f);
}

const Verb kClientVerbs[] = {
    // join NAME SESSION CONFERENCE [MESHID]: a membership over the session, joining.
    {"join", 3, JoinMembership},
    // join-on-failure NAME SESSION CONFERENCE [MESHID]: the next failed
    // join's report joins NAME at once, from inside the report, and says
    // "event client NAME joined-from-report ok" or the join's error.
    {"join-on-failure", 3,
     [](Endpoint&, const Words& w) {
       std::lock_guard<std::mutex> lock(g_conference.mutex);
       // Replaces an earlier one that wasn't used. The name and the session are looked up only
       // when the join runs, so a mistake in them shows in the "joined-from-report" event and not
       // in this answer.
       g_conference.joinOnFailure = w;
       return Ok();
     }},
    {"leave", 1,
     [](Endpoint&, const Words& w) {
       return WithMembership(
           w[2], [](CvlCmcpMembershipHandle* m) { return m->ops->Leave(m) ? Ok() : Error("refused"); });
     }},
    {"terminate", 1,
     [](Endpoint&, const Words& w) {
       return WithMembership(w[2], [](CvlCmcpMembershipHandle* m) {
         m->ops->Terminate(m);
         return Ok();
       });
     }},
    // drop NAME: the client lets go of its handle, as it does once a
    // membership has ended.
    {"drop", 1,
     [](Endpoint&, const Words& w) {
       // Releases the table's reference, as "focus drop" does for members; the name is then free
       // for another join.
       CvlCmcpMembershipHandle* m = g_conference.memberships.Take(w[2]);
       if (!m) return Error("no " + w[2]);
       CvlReferenceCountRelease(m->refs);
       return Ok();
     }},
    // show NAME SOURCE on [WIDTHxHEIGHT] | auto | off
    {"show", 3,
     [](Endpoint&, const Words& w) {
       uint32_t source = 0;
       CvlShowParameters params{};
       if (!Number(w[3], &source)) return Error("bad source");
       // The size counts only if both numbers were read: "640x480" gives 2 and sets the bit, "640"
       // gives 1 and leaves it clear, so the source is shown without a window size. params starts
       // as all zeros, so no other bit is set.
       if (w.size() > 5 && std::sscanf(w[5].c_str(), "%dx%d", &params.windowWidth, &params.windowHeight) == 2)
         params.presenceBits = CVL_SHOW_WINDOW_SIZE;
       return WithMembership(w[2], [&](CvlCmcpMembershipHandle* m) {
         if (w[4] == "on") return Sent(m->ops->ShowSourceOn(m, source, &params));
         if (w[4] == "auto") return Sent(m->ops->ShowSourceAuto(m, source));
         if (w[4] == "off") return Sent(m->ops->ShowSourceOff(m, source));
         return Error("bad state");
       });
     }},
    // selected NAME COUNT: the loudest speakers to hear.
    {"selected", 2,
     [](Endpoint&, const Words& w) {
       uint32_t count = 0;
       if (!Number(w[3], &count)) return Error("bad count");
       return WithMembership(
           w[2], [&](CvlCmcpMembershipHandle* m) { return Sent(m->ops->ShowSelected(m, count)); });
     }},
    // view NAME GENERATION:on|off...: a dynamic view.
    {"view", 1,
     [](Endpoint&, const Words& w) {
       std::vector<uint32_t> ids;
       // A plain array because the call wants a pointer to bool, which std::vector<bool> can't
       // give. One place per word of the command is more than the pairs can need.
       std::unique_ptr<bool[]> on(new bool[w.size()]);
       for (size_t i = 3; i < w.size(); ++i) {
         const size_t colon = w[i].find(':');
         uint32_t id = 0;
         if (colon == std::string::npos || !Number(w[i].substr(0, colon), &id))
           return Error("bad generation");
         // ids.size() is the place that the id pushed next will take, so the two lists stay in
         // step. "client view a 2:on 5:off" gives the ids 2, 5 and the states true, false;
         // anything after the colon other than "on" counts as off.
         on[ids.size()] = w[i].substr(colon + 1) == "on";
         ids.push_back(id);
       }
       return WithMembership(w[2], [&](CvlCmcpMembershipHandle* m) {
         return Sent(m->ops->SetDynamicView(m, ids.data(), on.get(), false, nullptr,
                                            static_cast<uint32_t>(ids.size()), false));
       });
     }},
    // self-view NAME POLICY, dynamic-policy NAME 0|1
    {"self-view", 2,
     [](Endpoint&, const Words& w) {
       uint32_t policy = 0;
       if (!Number(w[3], &policy)) return Error("bad policy");
       return WithMembership(
           w[2], [&](CvlCmcpMembershipHandle* m) { return Sent(m->ops->SetSelfViewPolicy(m, policy)); });
     }},
    {"dynamic-policy", 2,
     [](Endpoint&, const Words& w) {
       return WithMembership(w[2], [&](CvlCmcpMembershipHandle* m) {
         // "1" turns it on; any other word turns it off.
         return Sent(m->ops->SetDynamicViewPolicy(m, w[3] == "1"));
       });
     }},
    // generic NAME SOURCE|- DESTINATION|- PROTOCOL CONTENT...
    {"generic", 5,
     [](Endpoint&, const Words& w) {
       const std::string content = Join(w, 6);
       return WithMembership(w[2], [&](CvlCmcpMembershipHandle* m) {
         return Sent(m->ops->SendGenericCommand(m, Given(w[3]), Given(w[4]), w[5].c_str(), content.c_str()));
       });
     }},
    {"state", 1,
     [](Endpoint&, const Words& w) {
       return WithMembership(w[2], [](CvlCmcpMembershipHandle* m) {
         return Ok("state=" + std::to_string(CvlCmcpMembershipGetState(m)));
       });
     }},
    // publish NAME URI ENTITY TUPLE... [note=TEXT]...: presence published
    // through publication NAME; answered with the record as stamped for
    // sending.
    {"publish", 3,
     [](Endpoint& e, const Words& w) {
       CvlPresence presence;
       CvlPresenceConstruct(&presence, nullptr);
       bool built = CvlStringAssignCStr(&presence.entity, w[4].c_str()) != nullptr;
       // Stops at the first item that can't be added. What starts with "note=" is a note on the
       // whole presence, anything else must be a tuple.
       for (size_t i = 5; built && i < w.size(); ++i)
         built = w[i].rfind("note=", 0) == 0
                     ? CvlPresenceAddNoteCStr(&presence, w[i].c_str() + 5, CVL_PRESENCE_LANGUAGE_ENGLISH) !=
                           nullptr
                     : AddTuple(&presence, w[i]);
       CvlPresencePackagePresence package;
       // The package is constructed and destructed inside this branch, so nothing is freed that
       // was never made. It isn't sent from here: the conversion is run for its result and for
       // what it leaves in the presence, which the dump below then shows.
       if (built) {
         CvlPresencePackagePresenceConstruct(&package, CvlPresenceGetEntity(&presence), nullptr);
         built = CvlPresenceToPackage(&presence, &package);
         CvlPresencePackagePresenceDestruct(&package);
       }
       CvlSignalingPublication* p = e.publications.Find(w[2]);
       // A publication is looked up by name among those of the "pub" role and made only if it
       // isn't there. The URI in w[3] therefore counts the first time and is ignored for a name
       // that exists.
       if (built && !p) {
         CvlUri target;
         if (ParseUri(w[3], &target))
           p = static_cast<CvlSignalingPublication*>(
               e.face->ops->CreatePublication(e.face, &target, &g_publicationListener));
         CvlUriDestruct(&target);
         if (p) e.publications.Put(w[2], p);
       }
       // Taken after the conversion and before the presence is destructed.
       const std::string dump = PresenceDump(&presence);
       const bool sent = built && p && p->ops->Publish(p, &presence);
       CvlPresenceDestruct(&presence);
       // "bad presence" means that the items couldn't be read or converted. A bad URI, a
       // publication that couldn't be created and a failed send all say "not sent".
       return sent ? Ok(dump) : Error(built ? "not sent" : "bad presence");
     }},
};

// A role and its verbs; a new role (CMCP's focus or client, say) is one
// more table and one more row here.
struct Role {
  const char* name;
  const Verb* verbs;
  size_t count;
};
template <size_t N>
constexpr Role MakeRole(const char* name, const Verb (&verbs)[N]) {
  // The length is deduced from the array, so a verb added to a table is found without a count to
  // keep up.
  return {name, verbs, N};
}
const Role kRoles[] = {
    MakeRole("session", kSessionVerbs),  MakeRole("sub", kSubscriptionVerbs),
    MakeRole("insub", kIncomingSubscriptionVerbs), MakeRole("pub", kPublicationVerbs),
    MakeRole("pubhandler", kPublicationHandlerVerbs), MakeRole("cmcp", kCmcpVerbs),
    MakeRole("clock", kClockVerbs),
    MakeRole("focus", kFocusVerbs), MakeRole("client", kClientVerbs),
};

// main passes no empty lines, so w[0] exists. Words beyond those a verb asks for aren't refused
// here.
Answer Run(Endpoint& e, const Words& w) {
  for (const Role& role : kRoles) {
    if (w[0] != role.name) continue;
    if (w.size() < 2) return Error("missing verb");
    for (const Verb* v = role.verbs; v != role.verbs + role.count; ++v) {
      if (w[1] != v->name) continue;
      // "session open a URI" has 4 words, but open asks for 3 arguments and so needs 5. The check
      // is made here once, and the verbs index their required words on the strength of it.
      if (w.size() < 2 + v->minArgs) return Error("missing arguments");
      return v->run(e, w);
    }
    return Error("unknown verb " + w[1]);
  }
  return Error("unknown role " + w[0]);
}

// ---- Set-up and end ----

struct Options {
  std::string name = "endpoint";
  std::string log;
  std::string token;
  uint32_t port = 0;
  uint32_t incomingLimit = 0;  // 0: the stack's default
  bool manualClock = false;    // time moves only by "clock advance"
};

bool ReadOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Each option takes a value, so an option at the end without one fails. This also makes i + 1
    // valid for the line that reads the value.
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (arg == "--name") {
      o->name = value;
    } else if (arg == "--log") {
      o->log = value;
    } else if (arg == "--token") {
      o->token = value;
    } else if (arg == "--port") {
      if (!Number(value, &o->port) || o->port > 65535) return false;
    } else if (arg == "--clock") {
      if (value != "manual" && value != "system") return false;
      o->manualClock = value == "manual";
    } else if (arg == "--incoming-limit") {
      if (!Number(value, &o->incomingLimit)) return false;
    } else {
      return false;
    }
  }
  // The log file is the one option that has to be given.
  return !o->log.empty();
}

// Builds the URI that peers use, with the token as a parameter, and the bare address to listen on,
// both with the same port. e.uri and e.port are set even when the listener fails; a later try
// overwrites them, and main prints them only after a success.
bool ListenOn(Endpoint& e, const Options& o, uint32_t port) {
  CvlUri uri;
  CvlUriConstructScip(&uri, o.name.c_str(), "127.0.0.1", port, "TCP", nullptr);
  if (!o.token.empty()) CvlUriAddParameter(&uri, "norv-token", o.token.c_str());
  CvlTransportAddress local;
  const std::string address = "127.0.0.1:" + std::to_string(port);
  CvlTransportAddressConstructFromText(&local, e.tcp, address.c_str(), nullptr);
  const bool ok = CvlScipSignalingStackAddListener(&e.stack, &uri, &local);
  CvlTransportAddressDestruct(&local);
  e.uri = UriText(&uri);
  CvlUriDestruct(&uri);
  e.port = static_cast<uint16_t>(port);
  return ok;
}

// A port the system has free just now; 0 when none can be had.
uint32_t FreePort() {
  // Binds to port 0, which lets the system choose, and asks which port it was. The socket is
  // closed again before the number is returned, because the stack has to bind that port itself.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  const bool got = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                   getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0;
  close(fd);
  return got ? ntohs(a.sin_port) : 0;
}

// The listener URI carries the port peers reach, so without a port given
// one is chosen first; another program may take it meanwhile, hence the
// retries.
bool Listen(Endpoint& e, const Options& o) {
  // A port that was asked for gets one try and no substitute, since the test that named it expects
  // the endpoint there.
  if (o.port != 0) return ListenOn(e, o, o.port);
  for (int attempt = 0; attempt < 20; ++attempt) {
    const uint32_t port = FreePort();
    if (port != 0 && ListenOn(e, o, port)) return true;
  }
  return false;
}

// Splits at any white space, with no quoting, so an argument can't contain a blank except where a
// verb joins its last words again. A blank line gives no words.
Words Split(const std::string& line) {
  Words words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ReadOptions(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: scip-endpoint --name NAME --log FILE [--token TOKEN] [--port PORT] "
                 "[--incoming-limit N] [--clock manual|system]\n");
    return 2;
  }
  // Declared before the endpoint, so it is destroyed after it and can take log lines through the
  // whole shutdown.
  norv::log::LogEngine engine;
  engine.AddLogFile(options.log, norv::log::TRACE1);

  if (!CvlScipSignalingStackInitialize()) return 1;
  auto endpoint = std::make_unique<Endpoint>();
  Endpoint& e = *endpoint;
  g_endpoint = &e;
  e.manualClock = options.manualClock;
  // Set before the loop and the stack exist, so no timer is ever set by the system's time. The
  // clock starts at 1000 seconds, written as 1000 * 1000000000 ns.
  if (e.manualClock) CvlClockSetSource(CvlManualClockInit(&e.clock, int64_t{1000} * 1000000000, 0));
  if (CvlSocketTimerLoopConstruct(&e.loop, "Sockets/Timers", 0, nullptr) == nullptr) return 1;
  e.tcp = CvlTcpTransportCreate(&e.loop, nullptr);
  if (!e.tcp || !CvlTransportManagerRegisterTransport(CvlTransportManagerGetDefault(), e.tcp)) return 1;
  if (CvlScipSignalingStackConstruct(&e.stack, &e.loop, nullptr) == nullptr) return 1;
  if (options.incomingLimit) CvlScipSignalingStackSetIncomingLimit(&e.stack, options.incomingLimit);
  e.face = CvlScipSignalingStackGetSignalingStack(&e.stack);
  // The handlers are in place before the stack listens, so the first request of a peer already
  // finds them.
  e.face->ops->SetSessionHandler(e.face, &g_sessionListener, nullptr);
  e.face->ops->SetSubscriptionHandler(e.face, &g_subscriptionHandler, nullptr);
  e.face->ops->SetPublicationHandler(e.face, &g_publicationHandler);
  // The stack is started only if it has a listener. "ready" is printed after both, so a test that
  // reads it can connect at once.
  if (!Listen(e, options) || !CvlScipSignalingStackStart(&e.stack)) {
    Say("error cannot listen");
    return 1;
  }
  Say("ready " + std::to_string(e.port) + " " + e.uri);

  // The end of the input leaves the loop just as "quit" does, so the endpoint also shuts down in
  // order when the test closes the pipe.
  for (std::string line; std::getline(std::cin, line);) {
    const Words words = Split(line);
    // A blank line gets no answer at all, so a test must not wait for one.
    if (words.empty()) continue;
    if (words[0] == "quit") break;
    const Answer answer = Run(e, words);
    Say((answer.ok ? "ok" : "error") + std::string(answer.text.empty() ? "" : " ") + answer.text);
  }

  // CMCP remotes and conference dialogs go first: they send through the
  // sessions. Memberships are silenced so that nothing follows "bye".
  for (CvlCmcpMembershipHandle* m : g_conference.memberships.TakeAll()) {
    m->ops->Terminate(m);
    CvlReferenceCountRelease(m->refs);
  }
  for (CvlCmcpServerMemberHandle* m : g_conference.members.TakeAll()) CvlReferenceCountRelease(m->refs);
  {
    std::lock_guard<std::mutex> lock(e.cmcpMutex);
    // Gives back the reference that came with each remote when "cmcp request" made it.
    for (auto& [name, remote] : e.cmcpRemotes) CvlRemoteEntityRemoveReference(remote);
    e.cmcpRemotes.clear();
  }
  // Stopped before the handles are released. The tables still hold their references here, so
  // objects the stack is just finishing with aren't freed under it.
  CvlScipSignalingStackStop(&e.stack);
  // Dialogs go while the stack and its remotes exist.
  for (CvlSignalingSession* s : e.sessions.TakeAll()) CvlReferenceCountRelease(s->refs);
  for (CvlSignalingSubscription* s : e.subscriptions.TakeAll()) CvlReferenceCountRelease(s->refs);
  for (CvlSignalingIncomingSubscription* s : e.incoming.TakeAll()) CvlReferenceCountRelease(s->refs);
  for (CvlSignalingPublication* p : e.publications.TakeAll()) CvlReferenceCountRelease(p->refs);
  // The stack goes while its timer loop runs, as in the client: a tunnel
  // remote freed on the stack's own thread releases its session, whose
  // timers are the loop's.
  CvlScipSignalingStackDestruct(&e.stack);
  CvlSocketTimerLoopDestruct(&e.loop);
  // The manager must forget the transport before it is destroyed, and the loop that the transport
  // was created on is already gone by then.
  CvlTransportManagerUnregisterTransport(CvlTransportManagerGetDefault(), e.tcp);
  CvlTcpTransportDestroy(e.tcp);
  CvlScipSignalingStackUninitialize();
  // The source may be the manual clock inside the endpoint, which is freed when main returns, so
  // it is taken away first.
  CvlClockSetSource(nullptr);
  // Cleared only now, because the listeners use it for as long as the stack can call them.
  g_endpoint = nullptr;
  Say("bye");
  return 0;
}
