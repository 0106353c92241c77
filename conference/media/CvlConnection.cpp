/*
 * Builds, copies, assigns, compares and tears down the record of one media stream, and stores its
 * lists and keys. The lists and strings manage their own storage, while the optional key list is a
 * separate allocation made by NewKeyCopy and released by DropKeys through the connection's
 * allocator. Copy construction runs a table of steps that it can undo, whereas assignment
 * overwrites parts that already exist. In both, the scalars and has-flags follow only after the
 * owned parts have been copied.
 */
#include "conference/media/CvlConnection.h"

#include "conference/media/CvlMediaKeyList.h"
#include "platform/kit/CvlAllocator.h"

namespace {

// Releases through c->allocator, so it has to run before that field is changed. Clearing the
// pointer makes a second call harmless and lets a later store build a fresh list.
void DropKeys(CvlConnection* c) {
  if (!c->mediaKeys) return;
  CvlMediaKeyListDestruct(c->mediaKeys);
  CvlFree(c->allocator, c->mediaKeys, sizeof(CvlMediaKeyList));
  c->mediaKeys = nullptr;
}

CvlMediaKeyList* NewKeyCopy(CvlAllocator* allocator, const CvlMediaKeyList* source) {
  auto* keys = static_cast<CvlMediaKeyList*>(CvlAlloc(allocator, sizeof(CvlMediaKeyList)));
  if (!keys) return nullptr;
  // A failed copy leaves nothing built, so only the raw memory goes back and no destructor runs.
  if (!CvlMediaKeyListConstructCopy(keys, source)) {
    CvlFree(allocator, keys, sizeof(CvlMediaKeyList));
    return nullptr;
  }
  return keys;
}

// Leaves out the allocator, which both callers set beforehand because copying the keys already
// needs it.
void CopyScalars(CvlConnection* c, const CvlConnection* source) {
  c->useOldAbaFeedback = source->useOldAbaFeedback;
  c->extensionHeadersEnabled = source->extensionHeadersEnabled;
  c->hasExtensionHeaders = source->hasExtensionHeaders;
  c->hasFeedbackMessages = source->hasFeedbackMessages;
  c->hasReceiveMedia = source->hasReceiveMedia;
  c->hasUsername = source->hasUsername;
  c->hasPassword = source->hasPassword;
  c->profile = source->profile;
  c->mediaType = source->mediaType;
  c->lite = source->lite;
  c->id = source->id;
}

// The parts copied in order; undone backwards when one fails.
struct CopyStep {
  bool (*make)(CvlConnection* c, const CvlConnection* source);
  void (*undo)(CvlConnection* c);
};

// A step's undo runs only after its own make succeeded, so a failing make must clean up after
// itself. A new owned member needs an entry here as well as lines in construct, assign and
// destruct.
const CopyStep kCopySteps[] = {
    {[](CvlConnection* c, const CvlConnection* s) {
       return CvlVector_CvlComponentConstructCopy(&c->components, &s->components) != nullptr;
     },
     [](CvlConnection* c) { CvlVector_CvlComponentDestruct(&c->components); }},
    {[](CvlConnection* c, const CvlConnection* s) {
       return CvlVector_CvlMediaConstructCopy(&c->receiveMedia, &s->receiveMedia) != nullptr;
     },
     [](CvlConnection* c) { CvlVector_CvlMediaDestruct(&c->receiveMedia); }},
    {[](CvlConnection* c, const CvlConnection* s) {
       return CvlVector_CvlFeedbackMessageConstructCopy(&c->feedbackMessages, &s->feedbackMessages) != nullptr;
     },
     [](CvlConnection* c) { CvlVector_CvlFeedbackMessageDestruct(&c->feedbackMessages); }},
    {[](CvlConnection* c, const CvlConnection* s) {
       return CvlVector_CvlRtpExtensionHeaderConstructCopy(&c->extensionHeaders, &s->extensionHeaders) != nullptr;
     },
     [](CvlConnection* c) { CvlVector_CvlRtpExtensionHeaderDestruct(&c->extensionHeaders); }},
    {[](CvlConnection* c, const CvlConnection* s) {
       return CvlStringConstructCopy(&c->username, &s->username) != nullptr;
     },
     [](CvlConnection* c) { CvlStringDestruct(&c->username); }},
    {[](CvlConnection* c, const CvlConnection* s) {
       return CvlStringConstructCopy(&c->password, &s->password) != nullptr;
     },
     [](CvlConnection* c) { CvlStringDestruct(&c->password); }},
    {[](CvlConnection* c, const CvlConnection* s) {
       // The target is raw memory at this point, so the pointer needs a defined value even when
       // the source has no keys. That case counts as success.
       c->mediaKeys = nullptr;
       return !s->mediaKeys || (c->mediaKeys = NewKeyCopy(c->allocator, s->mediaKeys)) != nullptr;
     },
     DropKeys},
};

}  // namespace

CvlConnection* CvlConnectionConstruct(CvlConnection* c, uint32_t id, uint32_t mediaType, uint32_t profile,
                                      CvlAllocator* allocator) {
  // Resolved once, so that the lists, the strings and any later key list all use the same
  // allocator.
  c->allocator = allocator ? allocator : CvlAllocatorDefault();
  CvlVector_CvlComponentConstruct(&c->components, c->allocator);
  CvlVector_CvlMediaConstruct(&c->receiveMedia, c->allocator);
  CvlVector_CvlFeedbackMessageConstruct(&c->feedbackMessages, c->allocator);
  CvlVector_CvlRtpExtensionHeaderConstruct(&c->extensionHeaders, c->allocator);
  CvlStringConstruct(&c->username, c->allocator);
  CvlStringConstruct(&c->password, c->allocator);
  c->mediaKeys = nullptr;
  c->id = id;
  c->mediaType = mediaType;
  c->profile = profile;
  c->lite = false;
  c->useOldAbaFeedback = false;
  c->extensionHeadersEnabled = true;
  c->hasExtensionHeaders = false;
  c->hasFeedbackMessages = false;
  c->hasReceiveMedia = false;
  c->hasUsername = false;
  c->hasPassword = false;
  return c;
}

CvlConnection* CvlConnectionConstructCopy(CvlConnection* c, const CvlConnection* source) {
  c->allocator = source->allocator;
  const size_t steps = sizeof(kCopySteps) / sizeof(kCopySteps[0]);
  for (size_t i = 0; i < steps; ++i) {
    // The failing step is not undone itself. If the user name (index 4) fails, the loop undoes 3,
    // 2, 1 and 0: extension headers, feedback, receive media, components.
    if (!kCopySteps[i].make(c, source)) {
      while (i > 0) kCopySteps[--i].undo(c);
      return nullptr;
    }
  }
  CopyScalars(c, source);
  return c;
}

CvlConnection* CvlConnectionAssign(CvlConnection* c, const CvlConnection* source) {
  if (c == source) return c;
  // The key list goes back to the allocator that made it.
  if (c->allocator != source->allocator) DropKeys(c);
  // Must follow the drop above and precede the key copy below, so that a key list is always freed
  // through the allocator it came from.
  c->allocator = source->allocator;
  // The chain stops at the first failure and does not roll back. If the user name fails, the four
  // lists already hold the source's content while id, flags and other scalars are still the old
  // ones. The caller should then destroy the record or assign it again.
  if (!CvlVector_CvlComponentAssign(&c->components, &source->components) ||
      !CvlVector_CvlMediaAssign(&c->receiveMedia, &source->receiveMedia) ||
      !CvlVector_CvlFeedbackMessageAssign(&c->feedbackMessages, &source->feedbackMessages) ||
      !CvlVector_CvlRtpExtensionHeaderAssign(&c->extensionHeaders, &source->extensionHeaders) ||
      !CvlStringAssign(&c->username, &source->username) || !CvlStringAssign(&c->password, &source->password)) {
    return nullptr;
  }
  // Three cases: no source keys drops ours, keys on both sides are assigned in place, and keys
  // only in the source get a new allocation. If that allocation fails, mediaKeys ends up NULL.
  if (!source->mediaKeys) {
    DropKeys(c);
  } else if (c->mediaKeys) {
    if (!CvlMediaKeyListAssign(c->mediaKeys, source->mediaKeys)) {
      DropKeys(c);  // no keys rather than a mix of old and new
      return nullptr;
    }
  } else if (!(c->mediaKeys = NewKeyCopy(c->allocator, source->mediaKeys))) {
    return nullptr;
  }
  CopyScalars(c, source);
  return c;
}

// Ends the members only; the memory of the record itself stays with the caller.
void CvlConnectionDestruct(CvlConnection* c) {
  DropKeys(c);
  CvlVector_CvlComponentDestruct(&c->components);
  CvlVector_CvlMediaDestruct(&c->receiveMedia);
  CvlVector_CvlFeedbackMessageDestruct(&c->feedbackMessages);
  CvlVector_CvlRtpExtensionHeaderDestruct(&c->extensionHeaders);
  CvlStringDestruct(&c->username);
  CvlStringDestruct(&c->password);
}

// The result points into the connection's own list even though c is const, so writing through it
// changes the connection. It must not be used after the list is cleared or replaced.
CvlComponent* CvlConnectionFindComponent(const CvlConnection* c, uint32_t id) {
  for (CvlComponent* component = c->components.begin; component != c->components.end; ++component) {
    if (component->id == id) return component;
  }
  return nullptr;
}

bool CvlConnectionSetComponents(CvlConnection* c, const CvlVector_CvlComponent* components) {
  return CvlVector_CvlComponentAssign(&c->components, components) != nullptr;
}

// Ids are not checked for duplicates. With two components of id 0, CvlConnectionFindComponent
// answers the one added first.
bool CvlConnectionAddComponent(CvlConnection* c, const CvlComponent* component) {
  return CvlVector_CvlComponentPushBack(&c->components, component);
}

bool CvlConnectionClearComponents(CvlConnection* c) {
  CvlVector_CvlComponentClear(&c->components);
  return true;
}

// An empty list also sets the flag, which keeps "given but empty" apart from "not given". On
// failure the flag keeps its earlier value.
bool CvlConnectionSetMedia(CvlConnection* c, const CvlVector_CvlMedia* media) {
  if (!CvlVector_CvlMediaAssign(&c->receiveMedia, media)) return false;
  c->hasReceiveMedia = true;
  return true;
}

bool CvlConnectionSetFeedbackMessages(CvlConnection* c, const CvlVector_CvlFeedbackMessage* messages) {
  if (!CvlVector_CvlFeedbackMessageAssign(&c->feedbackMessages, messages)) return false;
  c->hasFeedbackMessages = true;
  return true;
}

bool CvlConnectionSetExtensionHeaders(CvlConnection* c, const CvlVector_CvlRtpExtensionHeader* headers) {
  if (!CvlVector_CvlRtpExtensionHeaderAssign(&c->extensionHeaders, headers)) return false;
  c->hasExtensionHeaders = true;
  return true;
}

// Success answers the caller's own pointer, not the stored copy, which CvlConnectionGetMediaKeys
// returns. Passing the stored list itself is a no-op.
const CvlMediaKeyList* CvlConnectionSetMediaKeys(CvlConnection* c, const CvlMediaKeyList* keys) {
  if (c->mediaKeys == keys) return keys;
  if (c->mediaKeys) {
    if (CvlMediaKeyListAssign(c->mediaKeys, keys)) return keys;
    // Wrong SRTP keys are worse than none: the caller learns and retries.
    DropKeys(c);
    return nullptr;
  }
  c->mediaKeys = NewKeyCopy(c->allocator, keys);
  return c->mediaKeys ? keys : nullptr;
}

CvlMediaKeyList* CvlConnectionGetMediaKeys(const CvlConnection* c) { return c->mediaKeys; }

// The has-flags count too: an empty receive list that was set differs from one that was never set.
bool CvlConnectionEqual(const CvlConnection* a, const CvlConnection* b) {
  return a->id == b->id && a->lite == b->lite && a->mediaType == b->mediaType && a->profile == b->profile &&
         a->useOldAbaFeedback == b->useOldAbaFeedback && a->extensionHeadersEnabled == b->extensionHeadersEnabled &&
         a->hasExtensionHeaders == b->hasExtensionHeaders && a->hasFeedbackMessages == b->hasFeedbackMessages &&
         a->hasReceiveMedia == b->hasReceiveMedia && a->hasUsername == b->hasUsername &&
         a->hasPassword == b->hasPassword && CvlStringEqual(&a->username, &b->username) &&
         CvlStringEqual(&a->password, &b->password) &&
         CvlVector_CvlRtpExtensionHeaderEqual(&a->extensionHeaders, &b->extensionHeaders) &&
         CvlVector_CvlFeedbackMessageEqual(&a->feedbackMessages, &b->feedbackMessages) &&
         CvlVector_CvlMediaEqual(&a->receiveMedia, &b->receiveMedia) &&
         CvlVector_CvlComponentEqual(&a->components, &b->components);
}

CVL_VECTOR_DEFINE(CvlConnection, "CvlConnection")
