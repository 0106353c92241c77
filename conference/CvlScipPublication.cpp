/*
 * Publishes this side's presence to a peer, keeps the tag the peer grants and tells the listener
 * when a publish fails. Publish builds and sends the command, with NULL presence meaning a
 * withdrawal, and Answered later takes the reply: a grant stores the tag and expiry, a failure
 * moves the state to kFailed, reports and takes the dialog out of the table. The lock guards state
 * and grant and is released before the listener is called, because the listener may call Publish,
 * which takes it again. Once kFailed, the publication refuses further publishes.
 */
#include "conference/CvlScipPublication.h"

#include <mutex>
#include <new>
#include <string>

#include "conference/CvlPresencePackage.h"
#include "conference/CvlReferenceCount.h"
#include "conference/CvlScip.h"
#include "conference/CvlScipDialog.h"
#include "conference/CvlScipReplyCode.h"
#include "conference/CvlScipSignalingStack.h"
#include "conference/CvlSignalingPublication.h"
#include "conference/media/CvlPresence.h"
#include "conference/media/CvlPresenceConversion.h"

namespace {

enum State : uint32_t { kIdle = 0, kPublished = 1, kFailed = 3 };

struct Publication;
struct RefsBox {
  // The casts below need this member to be first in its box; the same goes for iface and head.
  CvlReferenceCount refs;
  Publication* owner;
};
struct FaceBox {
  CvlSignalingPublication iface;
  Publication* owner;
};
struct HeadBox {
  CvlScipDialog head;
  Publication* owner;
};

struct Publication {
  std::mutex lock;                    // the state and what the peer granted
  std::recursive_mutex listenerLock;  // the listener; held while it is called, which may publish again
  RefsBox refs;
  FaceBox face;
  HeadBox box;
  // Empty until an ack brings a tag; from then on it is sent as ifMatch.
  std::string etag;
  uint32_t expire = 0;
  uint32_t state = kIdle;
  uint32_t reason = 0;
  CvlSignalingPublicationListener* listener = nullptr;
  CvlScipSignalingStack* stack = nullptr;
};

using Lock = std::lock_guard<std::mutex>;

Publication* OfHead(CvlScipDialog* head) { return reinterpret_cast<HeadBox*>(head)->owner; }
Publication* OfFace(CvlSignalingPublication* iface) { return reinterpret_cast<FaceBox*>(iface)->owner; }

// Call it without p->lock: a listener that publishes again from PublishFailed would otherwise
// deadlock on that plain mutex.
void Report(Publication* p, uint32_t reason) {
  std::lock_guard<std::recursive_mutex> hold(p->listenerLock);
  if (p->listener && p->listener->ops && p->listener->ops->PublishFailed)
    p->listener->ops->PublishFailed(p->listener, &p->face.iface, reason);
}

// The reason a reply fails, or -1 when it grants the publish.
int32_t FailureOf(const CvlScipReply* reply, bool noResponse, bool withdrawal) {
  // Reasons returned here: 1 no response, 2 no reply for another cause or no remote number in it,
  // 3 permission denied, 4 a 4xx result or a missing grant, 5 any other result. Publish itself
  // reports 0 when nothing could be sent.
  if (!reply) return noResponse ? 1 : 2;
  if (reply->result == CVLSCIP_OK) {
    if (!CvlProtocolDialogIdGetRemote(CvlScipReplyGetDialogId(reply))) return 2;
    const CvlScipReplyBody* body = CvlScipReplyGetBody(reply);
    // A withdrawal is granted nothing, so its answer carries no grant.
    if (withdrawal || (body && CvlScipReplyBodyGetPublishAck(body))) return -1;
    return 4;
  }
  if (reply->result == CVLSCIP_PERMISSION_DENIED) return 3;
  // Integer division picks the class: 499 / 100 is 4 and gives reason 4, 500 / 100 is 5 and gives
  // reason 5.
  return reply->result / 100 == 4 ? 4 : 5;
}

void Answered(CvlScipDialog* head, const CvlScipReply* reply, CvlTransaction*, bool noResponse, void* data) {
  Publication* p = OfHead(head);
  const bool withdrawal = data != nullptr;
  const int32_t failure = FailureOf(reply, noResponse, withdrawal);
  if (failure < 0) {
    // FailureOf has already checked that the remote number is there, so the pointer can be
    // followed.
    CvlScipDialogLearnRemoteId(head, *CvlProtocolDialogIdGetRemote(CvlScipReplyGetDialogId(reply)));
    const CvlScipReplyBody* body = CvlScipReplyGetBody(reply);
    if (const CvlScipPublishAck* ack = body ? CvlScipReplyBodyGetPublishAck(body) : nullptr) {
      Lock hold(p->lock);
      // A tag or expiry missing from the ack leaves the earlier value in place.
      if (const char* etag = CvlScipPublishAckGetEtagCStr(ack)) p->etag = etag;
      if (const uint32_t* expire = CvlScipPublishAckGetExpire(ack)) p->expire = *expire;
    }
    return;
  }
  {
    Lock hold(p->lock);
    // With two publishes out, the first failing reply ends the publication and the second stops
    // here, so the listener hears of one failure.
    if (p->state != kPublished) return;
    p->state = kFailed;
    p->reason = static_cast<uint32_t>(failure);
  }
  Report(p, static_cast<uint32_t>(failure));
  CvlScipSignalingStackRemoveDialog(p->stack, head);
}

bool Publish(CvlSignalingPublication* iface, const CvlPresence* presence) {
  Publication* p = OfFace(iface);
  std::string ifMatch;
  {
    Lock hold(p->lock);
    if (p->state == kFailed) return false;
    // Set before sending, since Answered ignores a failure in any state but this one.
    p->state = kPublished;
    ifMatch = p->etag;
  }
  CvlAllocator* allocator = p->stack->allocator;
  CvlScipPublish publish;
  CvlScipCommandBody body;
  bool built = CvlScipPublishConstruct(&publish, allocator) != nullptr;
  if (built && presence) {
    CvlPresence copy;
    CvlPresencePackagePresence package;
    // The conversion works on a copy, as the caller's presence is const.
    built = CvlPresenceConstructCopy(&copy, presence) != nullptr;
    if (built) {
      CvlPresencePackagePresenceConstruct(&package, CvlPresenceGetEntity(&copy), allocator);
      built = CvlPresenceToPackage(&copy, &package) && CvlScipPublishSetPresence(&publish, &package);
      CvlPresencePackagePresenceDestruct(&package);
      CvlPresenceDestruct(&copy);
    }
  } else if (built) {
    // An expiry of 0 is what asks the peer to withdraw.
    CvlScipPublishSetExpire(&publish, 0);
  }
  if (built && !ifMatch.empty()) built = CvlScipPublishSetIfMatchCStr(&publish, ifMatch.c_str()) != nullptr;
  built = built && CvlScipCommandBodyConstructPublish(&body, &publish, allocator);
  CvlScipPublishDestruct(&publish);
  // The completion's data tells a withdrawal from a publish.
  void* withdrawal = presence ? nullptr : p;
  const bool sent = built && CvlScipDialogSendCommand(&p->box.head, &body, Answered, withdrawal) != nullptr;
  if (built) CvlScipCommandBodyDestruct(&body);
  // The state stays kPublished, so the application may call Publish again after a failed send.
  if (!sent) Report(p, 0);
  return sent;
}

const CvlSignalingPublicationOps kFaceOps = {Publish};
const CvlScipDialogOps kDialogOps = {nullptr, nullptr};

void Destroy(CvlReferenceCount* refs) {
  Publication* p = reinterpret_cast<RefsBox*>(refs)->owner;
  CvlScipDialogDestruct(&p->box.head);
  delete p;
}

}  // namespace

void* CvlScipPublicationCreate(CvlScipSignalingStack* stack, CvlRemoteEntity* remote, const char*,
                               void* listener, void*) {
  auto* p = new (std::nothrow) Publication;
  if (!p) return nullptr;
  p->stack = stack;
  p->listener = static_cast<CvlSignalingPublicationListener*>(listener);
  p->refs.owner = p->face.owner = p->box.owner = p;
  CvlReferenceCountConstruct(&p->refs.refs, Destroy);
  p->face.iface = CvlSignalingPublication{&p->refs.refs, &kFaceOps};
  if (!CvlScipDialogConstruct(&p->box.head, stack, CvlScipSignalingStackNextDialogNumber(stack), remote,
                              &p->refs.refs, &kDialogOps)) {
    // Without a built head Destroy must not run, so the object is deleted directly; after a failed
    // insert, releasing the count does the full clean-up.
    delete p;
    return nullptr;
  }
  if (!CvlScipSignalingStackInsertDialog(stack, &p->box.head)) {
    CvlReferenceCountRelease(&p->refs.refs);
    return nullptr;
  }
  return &p->face.iface;
}
