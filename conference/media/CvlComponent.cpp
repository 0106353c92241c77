/*
 * Builds, copies, edits and frees a transport component: an id, an address list, and an optional
 * cipher and authentication held by pointer, where NULL means none. Both records are allocated
 * from the component's allocator and must go back to that same one. Templates shared by the two
 * record types copy or create them; the setters reuse a record that is already there, and the
 * getters lend out pointers that the component still owns.
 */
#include "conference/media/CvlComponent.h"

#include "conference/media/CvlAuthentication.h"
#include "conference/media/CvlEncryption.h"
#include "conference/media/CvlSrtpSettingOps.h"
#include "platform/kit/CvlAllocator.h"

namespace {

// The slot is passed by reference and cleared, so dropping it twice does no harm and the component
// never points at a freed record.
void Drop(CvlAllocator* allocator, CvlEncryption*& e) {
  if (!e) return;
  CvlEncryptionDestruct(e);
  CvlFree(allocator, e, sizeof(CvlEncryption));
  e = nullptr;
}

void Drop(CvlAllocator* allocator, CvlAuthentication*& a) {
  if (!a) return;
  CvlAuthenticationDestruct(a);
  CvlFree(allocator, a, sizeof(CvlAuthentication));
  a = nullptr;
}

// These overloads give both record types the same two names, which lets NewCopy and AssignOwned
// below be written once.
CvlEncryption* ConstructCopy(CvlEncryption* e, const CvlEncryption* s) { return CvlEncryptionConstructCopy(e, s); }
CvlAuthentication* ConstructCopy(CvlAuthentication* a, const CvlAuthentication* s) {
  return CvlAuthenticationConstructCopy(a, s);
}
CvlEncryption* Assign(CvlEncryption* e, const CvlEncryption* s) { return CvlEncryptionAssign(e, s); }
CvlAuthentication* Assign(CvlAuthentication* a, const CvlAuthentication* s) { return CvlAuthenticationAssign(a, s); }

// A new record copied from source through allocator, or NULL.
template <typename R>
R* NewCopy(CvlAllocator* allocator, const R* source) {
  auto* r = static_cast<R*>(CvlAlloc(allocator, sizeof(R)));
  if (!r) return nullptr;
  // A failed copy construct is taken to leave nothing to destroy, so only the raw block goes back,
  // with the size it was allocated with.
  if (!ConstructCopy(r, source)) {
    CvlFree(allocator, r, sizeof(R));
    return nullptr;
  }
  return r;
}

// Makes *target hold a copy of source (or nothing when source is NULL).
template <typename R>
bool AssignOwned(CvlAllocator* allocator, R*& target, const R* source) {
  if (!source) {
    Drop(allocator, target);
    return true;
  }
  // A record already there is assigned in place and keeps its address; a new block is needed only
  // for an empty slot.
  if (target) return Assign(target, source) != nullptr;
  target = NewCopy(allocator, source);
  return target != nullptr;
}

size_t Length(const char* text) { return cvl_srtp::TextLength(text); }

// The cipher or authentication the setters write: the existing one, or a
// new one built with the method (*created tells which).
template <typename R, typename Build>
R* Obtain(CvlComponent* c, R*& slot, const char* method, size_t length, bool* created, Build build) {
  *created = false;
  if (slot) {
    // Only the method text is replaced. Mode and lengths keep their earlier values until the
    // caller sets them.
    return CvlStringAssignBytes(&slot->method, method, length) ? slot : nullptr;
  }
  auto* r = static_cast<R*>(CvlAlloc(c->allocator, sizeof(R)));
  if (!r) return nullptr;
  if (!build(r)) {
    CvlFree(c->allocator, r, sizeof(R));
    return nullptr;
  }
  // The slot is filled only after the build succeeded, so a failure leaves the component without a
  // record rather than with a half-built one.
  slot = r;
  *created = true;
  return r;
}

bool SetEncryption(CvlComponent* c, const char* method, size_t methodLength, const char* mode, size_t modeLength,
                   uint32_t keyLength) {
  bool created = false;
  CvlEncryption* e = Obtain(c, c->encryption, method, methodLength, &created, [&](CvlEncryption* r) {
    return cvl_srtp::Construct(r, method, methodLength, c->allocator) != nullptr;
  });
  if (!e) return false;
  // A NULL mode means leave the mode alone: a new record stays without one, and an existing record
  // keeps the mode it had.
  if (mode) {
    if (!cvl_srtp::SetMode(e, mode, modeLength)) {
      // Only a record made by this call is taken away again. One that was there before stays, with
      // its method already replaced and its key length unchanged.
      if (created) Drop(c->allocator, c->encryption);
      return false;
    }
  }
  e->keyLength = keyLength;
  return true;
}

bool SetAuthentication(CvlComponent* c, const char* method, size_t methodLength, const char* mode,
                       size_t modeLength, uint32_t keyLength, uint32_t tagLength) {
  bool created = false;
  CvlAuthentication* a = Obtain(c, c->authentication, method, methodLength, &created, [&](CvlAuthentication* r) {
    if (!cvl_srtp::Construct(r, method, methodLength, c->allocator)) return false;
    // The shared construct serves the cipher too, so the tag length is set separately here.
    r->tagLength = 0;
    return true;
  });
  if (!a) return false;
  // Both lengths are written before the mode, so when the mode cannot be stored, a record that
  // existed before already carries the new lengths.
  a->keyLength = keyLength;
  a->tagLength = tagLength;
  if (mode) {
    if (!cvl_srtp::SetMode(a, mode, modeLength)) {
      if (created) Drop(c->allocator, c->authentication);
      return false;
    }
  }
  return true;
}

}  // namespace

CvlComponent* CvlComponentConstruct(CvlComponent* c, uint32_t id, const CvlVector_CvlTransportAddress* addresses,
                                    CvlAllocator* allocator) {
  c->allocator = allocator ? allocator : CvlAllocatorDefault();
  CvlVector_CvlTransportAddressConstruct(&c->addresses, c->allocator);
  if (addresses && !CvlVector_CvlTransportAddressAssign(&c->addresses, addresses)) {
    // The list is destroyed here because a caller that gets NULL has no component to destruct.
    CvlVector_CvlTransportAddressDestruct(&c->addresses);
    return nullptr;
  }
  c->id = id;
  c->authentication = nullptr;
  c->encryption = nullptr;
  return c;
}

CvlComponent* CvlComponentConstructCopy(CvlComponent* c, const CvlComponent* source) {
  c->allocator = source->allocator;
  // The memory is raw at this point. Both pointers must be NULL before the first copy, since the
  // failure paths below pass them to Drop.
  c->authentication = nullptr;
  c->encryption = nullptr;
  if ((source->authentication && !(c->authentication = NewCopy(c->allocator, source->authentication))) ||
      (source->encryption && !(c->encryption = NewCopy(c->allocator, source->encryption)))) {
    // Only the authentication can be left over: when its own copy failed it is NULL and Drop does
    // nothing, and when the cipher's copy failed the cipher pointer is NULL.
    Drop(c->allocator, c->authentication);
    return nullptr;
  }
  c->id = source->id;
  if (!CvlVector_CvlTransportAddressConstructCopy(&c->addresses, &source->addresses)) {
    // The address list was not constructed, so only the two records are undone.
    Drop(c->allocator, c->authentication);
    Drop(c->allocator, c->encryption);
    return nullptr;
  }
  return c;
}

CvlComponent* CvlComponentAssign(CvlComponent* c, const CvlComponent* source) {
  // Assigning a component to itself changes nothing.
  if (c == source) return c;
  // The owned records go back to the allocator that made them.
  if (c->allocator != source->allocator) {
    Drop(c->allocator, c->authentication);
    Drop(c->allocator, c->encryption);
  }
  c->allocator = source->allocator;
  c->id = source->id;
  // After a change of allocator both slots are NULL, so the records are built anew from the
  // source's allocator; otherwise they are assigned in place. The steps are not undone on failure:
  // if the cipher fails, the id and authentication are already the source's while the addresses
  // are still the old ones.
  if (!AssignOwned(c->allocator, c->authentication, source->authentication) ||
      !AssignOwned(c->allocator, c->encryption, source->encryption) ||
      !CvlVector_CvlTransportAddressAssign(&c->addresses, &source->addresses)) {
    return nullptr;
  }
  return c;
}

void CvlComponentDestruct(CvlComponent* c) {
  Drop(c->allocator, c->authentication);
  Drop(c->allocator, c->encryption);
  CvlVector_CvlTransportAddressDestruct(&c->addresses);
}

uint32_t CvlComponentGetId(const CvlComponent* c) { return c->id; }

bool CvlComponentSetId(CvlComponent* c, uint32_t id) {
  c->id = id;
  return true;
}

bool CvlComponentSetAddresses(CvlComponent* c, const CvlVector_CvlTransportAddress* addresses) {
  // Replaces the whole list, unlike CvlComponentAddAddress, which adds one address at the end.
  return CvlVector_CvlTransportAddressAssign(&c->addresses, addresses) != nullptr;
}

bool CvlComponentAddAddress(CvlComponent* c, const CvlTransportAddress* address) {
  return CvlVector_CvlTransportAddressPushBack(&c->addresses, address);
}

bool CvlComponentSetEncryption(CvlComponent* c, const char* method, const char* mode, uint32_t keyLength) {
  return SetEncryption(c, method, Length(method), mode, Length(mode), keyLength);
}

bool CvlComponentSetEncryptionFromStrings(CvlComponent* c, const CvlString* method, const CvlString* mode,
                                          uint32_t keyLength) {
  // The lengths are measured on the C text, not read from the strings. A NULL mode string goes on
  // as NULL with length 0, which leaves the mode as it is.
  return SetEncryption(c, CvlStringCStr(method), Length(CvlStringCStr(method)), mode ? CvlStringCStr(mode) : nullptr,
                       mode ? Length(CvlStringCStr(mode)) : 0, keyLength);
}

bool CvlComponentSetAuthentication(CvlComponent* c, const char* method, const char* mode, uint32_t keyLength,
                                   uint32_t tagLength) {
  return SetAuthentication(c, method, Length(method), mode, Length(mode), keyLength, tagLength);
}

bool CvlComponentSetAuthenticationFromStrings(CvlComponent* c, const CvlString* method, const CvlString* mode,
                                              uint32_t keyLength, uint32_t tagLength) {
  return SetAuthentication(c, CvlStringCStr(method), Length(CvlStringCStr(method)),
                           mode ? CvlStringCStr(mode) : nullptr, mode ? Length(CvlStringCStr(mode)) : 0, keyLength,
                           tagLength);
}

CvlEncryption* CvlComponentGetEncryption(CvlComponent* c) { return c->encryption; }
const CvlEncryption* CvlComponentGetEncryptionConst(const CvlComponent* c) { return c->encryption; }
CvlAuthentication* CvlComponentGetAuthentication(CvlComponent* c) { return c->authentication; }
const CvlAuthentication* CvlComponentGetAuthenticationConst(const CvlComponent* c) { return c->authentication; }

const char* CvlComponentGetEncryptionMethodCStr(const CvlComponent* c) {
  // NULL tells the caller that no cipher is set, so the text must be tested before use.
  return c->encryption ? CvlEncryptionGetMethodCStr(c->encryption) : nullptr;
}

const CvlString* CvlComponentGetEncryptionMode(const CvlComponent* c) {
  return c->encryption ? CvlEncryptionGetMode(c->encryption) : nullptr;
}

const char* CvlComponentGetEncryptionModeCStr(const CvlComponent* c) {
  return c->encryption ? CvlEncryptionGetModeCStr(c->encryption) : nullptr;
}

uint32_t CvlComponentGetEncryptionKeyLength(const CvlComponent* c) {
  return c->encryption ? c->encryption->keyLength : 0;
}

const char* CvlComponentGetAuthenticationMethodCStr(const CvlComponent* c) {
  return c->authentication ? CvlAuthenticationGetMethodCStr(c->authentication) : nullptr;
}

const CvlString* CvlComponentGetAuthenticationMode(const CvlComponent* c) {
  // NULL means there is no authentication at all. An answer does not prove that a mode was given;
  // hasMode on the record tells that.
  return c->authentication ? CvlAuthenticationGetMode(c->authentication) : nullptr;
}

const char* CvlComponentGetAuthenticationModeCStr(const CvlComponent* c) {
  return c->authentication ? CvlAuthenticationGetModeCStr(c->authentication) : nullptr;
}

uint32_t CvlComponentGetAuthenticationKeyLength(const CvlComponent* c) {
  return c->authentication ? c->authentication->keyLength : 0;
}

uint32_t CvlComponentGetAuthenticationTagLength(const CvlComponent* c) {
  // 0 stands both for no authentication and for a tag length that was not given.
  return c->authentication ? c->authentication->tagLength : 0;
}

namespace {
bool CvlComponentEqual(const CvlComponent* a, const CvlComponent* b) {
  // The cipher and authentication do not count: two components with id 1 and equal address lists
  // are equal even if their key lengths are 128 and 256.
  return a->id == b->id && CvlVector_CvlTransportAddressEqual(&a->addresses, &b->addresses);
}
}  // namespace

CVL_VECTOR_DEFINE(CvlComponent, "CvlComponent")
