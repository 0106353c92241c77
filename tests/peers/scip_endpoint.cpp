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
// publications), pubhandler, cmcp, clock; "quit" (or the end of input)
// stops the stack, frees everything and exits 0. New roles add a table of
// their own verbs; the line format stays.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

#include "conference/CvlCmcp.h"
#include "conference/CvlPacket.h"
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
#include "conference/cmcp/CvlCmcpSignalingStack.h"
#include "conference/media/CvlPresence.h"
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
void Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_outMutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string Join(const Words& words, size_t from) {
  std::string text;
  for (size_t i = from; i < words.size(); ++i) text += (i > from ? " " : "") + words[i];
  return text;
}

bool Number(const std::string& text, uint32_t* out) {
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value > 0xFFFFFFFFul) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

// Handles by name, both directions; the references taken are dropped at
// the end.
template <typename Handle>
class Names {
 public:
  explicit Names(std::string prefix) : prefix_(std::move(prefix)) {}
  void Put(const std::string& name, Handle* h) {
    std::lock_guard<std::mutex> lock(mutex_);
    byName_[name] = h;
    byHandle_[h] = name;
  }
  // A name of its own for one the stack made.
  std::string Add(Handle* h) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string name = prefix_ + std::to_string(++made_);
    byName_[name] = h;
    byHandle_[h] = name;
    return name;
  }
  Handle* Find(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : it->second;
  }
  std::string NameOf(Handle* h) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = byHandle_.find(h);
    return it == byHandle_.end() ? "?" : it->second;
  }
  bool Has(const std::string& name) { return Find(name) != nullptr; }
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
  unsigned made_ = 0;
  std::map<std::string, Handle*> byName_;
  std::map<Handle*, std::string> byHandle_;
};

struct Endpoint;
Endpoint* g_endpoint = nullptr;

struct Endpoint {
  CvlManualClock clock;
  bool manualClock = false;
  CvlSocketTimerLoop loop;
  CvlTransport* tcp = nullptr;
  CvlScipSignalingStack stack;
  CvlSignalingStack* face = nullptr;
  uint16_t port = 0;
  std::string uri;

  Names<CvlSignalingSession> sessions{"in"};
  Names<CvlSignalingSubscription> subscriptions{"sub"};
  Names<CvlSignalingIncomingSubscription> incoming{"insub"};
  Names<CvlSignalingPublication> publications{"pub"};
  // CMCP remotes through a session, by the session's name.
  std::mutex cmcpMutex;
  std::map<std::string, CvlRemoteEntity*> cmcpRemotes;

  // Scripted answers of the handlers and listeners.
  std::mutex verdictMutex;
  int32_t sessionVerdict = 0;
  int32_t notifyVerdict = 0;
  int32_t subscribeVerdict = 0;
  int32_t publishVerdict = 0;

  int32_t Verdict(int32_t Endpoint::*which) {
    std::lock_guard<std::mutex> lock(verdictMutex);
    return this->*which;
  }
};

// ---- The listeners the stack calls ----

struct SessionEvents {
  static std::string Name(CvlSignalingSession* s) { return g_endpoint->sessions.NameOf(s); }
  static void Event(CvlSignalingSession* s, const std::string& what) { Say("event session " + Name(s) + " " + what); }
  static int32_t Initiated(CvlSignalingSessionListener*, CvlSignalingSession* s, bool focus,
                           const CvlVector_CvlString*) {
    const int32_t verdict = g_endpoint->Verdict(&Endpoint::sessionVerdict);
    std::string name = "-";
    if (verdict == 0) {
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
    const uint32_t* fps = params ? CvlProtocolShowParametersGetFramesPerSec(params) : nullptr;
    Event(s, "show " + std::to_string(id) + " fps=" + (fps ? std::to_string(*fps) : "-"));
  }
  static void HideSource(CvlSignalingSessionListener*, CvlSignalingSession* s, uint32_t id) {
    Event(s, "hide " + std::to_string(id));
  }
  static void Generic(CvlSignalingSessionListener*, CvlSignalingSession* s, const char* protocol,
                      const char* content, size_t length) {
    Event(s, std::string("generic ") + protocol + " " + std::string(content, length));
  }
};
const CvlSignalingSessionListenerOps kSessionEventOps = {
    SessionEvents::Initiated,     SessionEvents::Accepted,       SessionEvents::Terminated,
    SessionEvents::TerminateCompleted, SessionEvents::RemoteUpdated, SessionEvents::UpdateAccepted,
    SessionEvents::ShowSource,    SessionEvents::HideSource,     SessionEvents::Generic};
CvlSignalingSessionListener g_sessionListener{&kSessionEventOps};

struct SubscriptionEvents {
  static void Event(CvlSignalingSubscription* s, const std::string& what) {
    Say("event sub " + g_endpoint->subscriptions.NameOf(s) + " " + what);
  }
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

std::string Resources(const CvlVector_CvlString* resources) {
  std::string text;
  for (size_t i = 0; resources && i < CvlVector_CvlStringSize(resources); ++i)
    text += (i ? "," : "") + std::string(CvlStringCStr(CvlVector_CvlStringAt(resources, i)));
  return text;
}
std::string UriText(const CvlUri* uri) {
  CvlString out;
  CvlStringConstruct(&out, nullptr);
  std::string text = CvlUriToText(uri, &out) ? CvlStringCStr(&out) : "?";
  CvlStringDestruct(&out);
  return text;
}

struct IncomingSubscriptionEvents {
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
CvlSignalingPublicationHandler g_publicationHandler{&kPublicationHandlerOps};

// ---- Commands ----

// Answer of one command line: "ok ..." or "error ...".
struct Answer {
  bool ok;
  std::string text;
};
Answer Ok(std::string text = "") { return {true, std::move(text)}; }
Answer Error(std::string text) { return {false, std::move(text)}; }

bool ParseUri(const std::string& text, CvlUri* uri) { return CvlUriParse(text.c_str(), uri, nullptr); }

struct Verb {
  const char* name;
  size_t minArgs;  // after role and verb
  Answer (*run)(Endpoint& e, const Words& w);
};

// Runs f on the handle of that name, if there is one.
template <typename Handle, typename F>
Answer With(Names<Handle>& names, const std::string& name, F f) {
  Handle* h = names.Find(name);
  return h ? f(h) : Error("no " + name);
}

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
  if (Number(spec, &value)) return CvlScipCapabilitiesCreate(value, false, nullptr);
  Words parts;
  std::istringstream in(spec);
  for (std::string part; std::getline(in, part, ':');) parts.push_back(part);
  if (parts.empty() || parts[0] != "full" || parts.size() > 3) return nullptr;
  uint32_t variant = 0;
  bool focus = false;
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i] == "focus" && !focus) {
      focus = true;
    } else if (i != 1 || !Number(parts[i], &variant)) {
      return nullptr;
    }
  }
  return testsupport::NewFullSessionCapabilities(e.tcp, variant, focus, nullptr);
}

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
  CvlSessionCapabilities* caps = CvlScipCapabilitiesCreate(0, false, nullptr);
  const bool got = caps && (local ? CvlScipSessionDialogGetLocalCapabilities(s, caps)
                                  : s->ops->GetRemoteCapabilities(s, caps));
  const std::string dump = got ? testsupport::DumpCapabilities(caps) : "";
  CvlScipCapabilitiesDelete(caps);
  if (!got) return Error("refused");
  std::string framed;
  size_t lines = 0;
  std::istringstream in(dump);
  for (std::string line; std::getline(in, line); ++lines) framed += (lines ? "\ncaps " : "caps ") + line;
  if (lines) Say(framed);
  return Ok(std::to_string(lines));
}

void GenericDone(CvlSignalingSession* s, void*, bool ok) {
  Say("event session " + g_endpoint->sessions.NameOf(s) + " generic-done " + (ok ? "ok" : "failed"));
}

const Verb kSessionVerbs[] = {
    // open NAME URI CAPS: capabilities set, initiate sent.
    {"open", 3,
     [](Endpoint& e, const Words& w) {
       CvlSessionCapabilities* caps = e.sessions.Has(w[2]) ? nullptr : MakeCaps(e, w[4]);
       if (!caps) return Error("bad arguments");
       CvlUri target;
       const bool parsed = ParseUri(w[3], &target);
       CvlSignalingSession* s = parsed ? e.face->ops->CreateSession(e.face, &target, &g_sessionListener) : nullptr;
       CvlUriDestruct(&target);
       if (s) {
         e.sessions.Put(w[2], s);
         s->ops->SetLocalCapabilities(s, caps);  // kept until there is something to send
         s->ops->SetDisplayText(s, w[2].c_str());
       }
       CvlScipCapabilitiesDelete(caps);
       if (!s) return Error(parsed ? "not created" : "bad uri");
       return s->ops->Initiate(s, nullptr) ? Ok() : Error("initiate not sent");
     }},
    // caps NAME CAPS: the answer while setting up, a re-initiate once active.
    // caps NAME local|remote: the canonical dump of those capabilities.
    {"caps", 2,
     [](Endpoint& e, const Words& w) {
       return With(e.sessions, w[2], [&](CvlSignalingSession* s) {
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
         return s->ops->AcceptUpdate(s, w[3] == "yes") ? Ok() : Error("refused");
       });
     }},
    // show NAME SOURCE [FPS]
    {"show", 2,
     [](Endpoint& e, const Words& w) {
       uint32_t source = 0, fps = 0;
       if (!Number(w[3], &source) || (w.size() > 4 && !Number(w[4], &fps))) return Error("bad arguments");
       return With(e.sessions, w[2], [&](CvlSignalingSession* s) {
         CvlProtocolShowParameters params;
         CvlProtocolShowParametersConstruct(&params, nullptr);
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
         s->ops->Stop(s);
         return Ok();
       });
     }},
    // info NAME: state, both dialog numbers, the peer's bandwidth.
    {"info", 1,
     [](Endpoint& e, const Words& w) {
       return With(e.sessions, w[2], [](CvlSignalingSession* s) {
         CvlSessionCapabilities* caps = CvlScipCapabilitiesCreate(0, false, nullptr);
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
       for (size_t i = 5; i < w.size(); ++i) CvlVector_CvlStringPushBackCStr(&resources, w[i].c_str());
       auto* s = parsed ? static_cast<CvlSignalingSubscription*>(e.face->ops->CreateSubscription(
                              e.face, &target, w[4].c_str(), &resources, &g_subscriptionListener))
                        : nullptr;
       CvlVector_CvlStringDestruct(&resources);
       CvlUriDestruct(&target);
       if (!s) return Error("not created");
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
  auto* name = static_cast<std::string*>(data);
  std::string text = "none";
  if (response) {
    CvlCmcpReplies* d = CvlCmcpRepliesParse(CvlStringCStr(&response->unparsed),
                                            CvlStringLength(&response->unparsed), CvlAllocatorDefault());
    text = d ? CvlStringCStr(&d->from) : "unparsable";
    const CvlVector_CvlCmcpReply* list = d ? CvlCmcpRepliesContentGetReply(&d->content) : nullptr;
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
       auto* name = new std::string(w[2]);
       const bool sent = CvlRemoteEntitySendRequest(remote, &request, CmcpAnswered, name) != nullptr;
       CvlRequestDestruct(&request);
       if (!sent) delete name;
       return sent ? Ok() : Error("not sent");
     }},
};

// Returns once the loop has run every timer due by now.
bool Barrier(Endpoint& e) {
  struct Fired {
    std::mutex mutex;
    std::condition_variable changed;
    bool fired = false;
  } done;
  CvlTimer* timer = CvlTimerCreate(
      &e.loop,
      [](CvlTimer*, void* user) {
        auto* f = static_cast<Fired*>(user);
        std::lock_guard<std::mutex> lock(f->mutex);
        f->fired = true;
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
       CvlManualClockAdvance(&e.clock, int64_t{seconds} * 1000000000);
       CvlSocketTimerLoopPoke(&e.loop);
       return Barrier(e) ? Ok() : Error("no timer");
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
  return {name, verbs, N};
}
const Role kRoles[] = {
    MakeRole("session", kSessionVerbs),  MakeRole("sub", kSubscriptionVerbs),
    MakeRole("insub", kIncomingSubscriptionVerbs), MakeRole("pub", kPublicationVerbs),
    MakeRole("pubhandler", kPublicationHandlerVerbs), MakeRole("cmcp", kCmcpVerbs),
    MakeRole("clock", kClockVerbs),
};

Answer Run(Endpoint& e, const Words& w) {
  for (const Role& role : kRoles) {
    if (w[0] != role.name) continue;
    if (w.size() < 2) return Error("missing verb");
    for (const Verb* v = role.verbs; v != role.verbs + role.count; ++v) {
      if (w[1] != v->name) continue;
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
  return !o->log.empty();
}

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
  if (o.port != 0) return ListenOn(e, o, o.port);
  for (int attempt = 0; attempt < 20; ++attempt) {
    const uint32_t port = FreePort();
    if (port != 0 && ListenOn(e, o, port)) return true;
  }
  return false;
}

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
  norv::log::LogEngine engine;
  engine.AddLogFile(options.log, norv::log::TRACE1);

  if (!CvlScipSignalingStackInitialize()) return 1;
  auto endpoint = std::make_unique<Endpoint>();
  Endpoint& e = *endpoint;
  g_endpoint = &e;
  e.manualClock = options.manualClock;
  if (e.manualClock) CvlClockSetSource(CvlManualClockInit(&e.clock, int64_t{1000} * 1000000000, 0));
  if (CvlSocketTimerLoopConstruct(&e.loop, "Sockets/Timers", 0, nullptr) == nullptr) return 1;
  e.tcp = CvlTcpTransportCreate(&e.loop, nullptr);
  if (!e.tcp || !CvlTransportManagerRegisterTransport(CvlTransportManagerGetDefault(), e.tcp)) return 1;
  if (CvlScipSignalingStackConstruct(&e.stack, &e.loop, nullptr) == nullptr) return 1;
  if (options.incomingLimit) CvlScipSignalingStackSetIncomingLimit(&e.stack, options.incomingLimit);
  e.face = CvlScipSignalingStackGetSignalingStack(&e.stack);
  e.face->ops->SetSessionHandler(e.face, &g_sessionListener, nullptr);
  e.face->ops->SetSubscriptionHandler(e.face, &g_subscriptionHandler, nullptr);
  e.face->ops->SetPublicationHandler(e.face, &g_publicationHandler);
  if (!Listen(e, options) || !CvlScipSignalingStackStart(&e.stack)) {
    Say("error cannot listen");
    return 1;
  }
  Say("ready " + std::to_string(e.port) + " " + e.uri);

  for (std::string line; std::getline(std::cin, line);) {
    const Words words = Split(line);
    if (words.empty()) continue;
    if (words[0] == "quit") break;
    const Answer answer = Run(e, words);
    Say((answer.ok ? "ok" : "error") + std::string(answer.text.empty() ? "" : " ") + answer.text);
  }

  // CMCP remotes go first: they send through the sessions.
  {
    std::lock_guard<std::mutex> lock(e.cmcpMutex);
    for (auto& [name, remote] : e.cmcpRemotes) CvlRemoteEntityRemoveReference(remote);
    e.cmcpRemotes.clear();
  }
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
  CvlTransportManagerUnregisterTransport(CvlTransportManagerGetDefault(), e.tcp);
  CvlTcpTransportDestroy(e.tcp);
  CvlScipSignalingStackUninitialize();
  CvlClockSetSource(nullptr);
  g_endpoint = nullptr;
  Say("bye");
  return 0;
}
