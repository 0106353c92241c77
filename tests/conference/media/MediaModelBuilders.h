/*
 * Fills media-model records with fixed values, from single formats, addresses and keys up to a
 * whole connection. The larger builders call the smaller ones, push each piece into its container
 * and then destruct their own piece, whether or not the push worked. A record belongs to the
 * caller only after a true answer, and the caller then destructs it.
 */
#pragma once
// Builders of media-model records for the tests and benchmarks. Each
// answers false when an allocation fails, leaving nothing to destroy.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "conference/media/CvlConnection.h"
#include "conference/media/CvlMediaKeyList.h"

namespace media_test {

// The construct is the only step that can fail, so a false answer means m was never built.
inline bool MakeMedia(CvlMedia* m, uint32_t pt, const char* name, uint32_t clockRate, uint32_t channels,
                      CvlAllocator* a) {
  if (!CvlMediaConstruct(m, pt, name, a)) return false;
  m->clockRate = clockRate;
  m->channels = channels;
  return true;
}

// A list of formats given as (name, clockRate, channels), payload types from 96.
struct Format {
  const char* name;
  uint32_t clockRate;
  uint32_t channels;
};

inline bool MakeMediaList(CvlVector_CvlMedia* list, const std::vector<Format>& formats, CvlAllocator* a) {
  CvlVector_CvlMediaConstruct(list, a);
  uint32_t pt = 96;
  for (const Format& f : formats) {
    CvlMedia m;
    // The payload type moves on with each format, so the third one gets 98.
    if (!MakeMedia(&m, pt++, f.name, f.clockRate, f.channels, a)) {
      CvlVector_CvlMediaDestruct(list);
      return false;
    }
    const bool ok = CvlVector_CvlMediaPushBack(list, &m);
    CvlMediaDestruct(&m);
    if (!ok) {
      CvlVector_CvlMediaDestruct(list);
      return false;
    }
  }
  return true;
}

// Copies the names, so the result stays valid after the list is destructed.
inline std::vector<std::string> Names(const CvlVector_CvlMedia* list) {
  std::vector<std::string> names;
  for (const CvlMedia* m = list->begin; m != list->end; ++m) names.emplace_back(CvlStringCStr(&m->name));
  return names;
}

inline bool MakeAddress(CvlTransportAddress* address, const char* text, CvlAllocator* a) {
  sockaddr_storage storage;
  // Text that does not parse also answers false, before address is constructed.
  if (!CvlSocketAddressFromText(text, &storage)) return false;
  return CvlTransportAddressConstructFromSockaddr(address, nullptr, reinterpret_cast<sockaddr*>(&storage), a) !=
         nullptr;
}

// A component with candidates 192.0.2.<i>:port, SRTP settings as the local
// side fills them.
inline bool MakeComponent(CvlComponent* c, uint32_t id, int candidates, uint16_t port, CvlAllocator* a) {
  if (!CvlComponentConstruct(c, id, nullptr, a)) return false;
  for (int i = 0; i < candidates; ++i) {
    CvlTransportAddress address;
    const std::string text = "192.0.2." + std::to_string(i + 1) + ":" + std::to_string(port);
    if (!MakeAddress(&address, text.c_str(), a)) {
      CvlComponentDestruct(c);
      return false;
    }
    // Priorities fall by one per candidate, so five of them run from 2130706431 down to
    // 2130706427, all distinct and the first highest.
    address.priority = 2130706431u - static_cast<uint32_t>(i);
    address.hasPriority = true;
    address.candidateType = CVL_CANDIDATE_HOST;
    const bool ok = CvlComponentAddAddress(c, &address);
    CvlTransportAddressDestruct(&address);
    if (!ok) {
      CvlComponentDestruct(c);
      return false;
    }
  }
  if (!CvlComponentSetEncryption(c, "AES", "CM", 128) || !CvlComponentSetAuthentication(c, "SHA-1", "HMAC", 160, 80)) {
    CvlComponentDestruct(c);
    return false;
  }
  return true;
}

// The seed makes keys differ: seed 1 gives salt bytes 1 to 14 and key bytes 3 to 18, seed 2 gives
// 2 to 15 and 6 to 21. Larger sums wrap to a byte.
inline bool MakeKey(CvlMediaKey* k, uint8_t seed, CvlAllocator* a) {
  uint8_t salt[14];
  uint8_t key[16];
  for (int i = 0; i < 14; ++i) salt[i] = static_cast<uint8_t>(seed + i);
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(seed * 3 + i);
  return CvlMediaKeyConstruct(k, salt, sizeof salt, key, sizeof key, a) != nullptr;
}

// The connection a call typically describes: 2 components with 5
// candidates each, 10 formats with properties and feedback, 2 keys and 3
// header extensions.
inline bool MakeTypicalConnection(CvlConnection* c, CvlAllocator* a) {
  if (!CvlConnectionConstruct(c, 1, CVL_MEDIA_TYPE_VIDEO, CVL_PROFILE_AVPF, a)) return false;
  // ok is carried through the whole function. After a failure the remaining steps are skipped and
  // c is destructed once, at the end.
  bool ok = CvlStringAssignCStr(&c->username, "8hhY") && CvlStringAssignCStr(&c->password, "asd88fgpdd777uzjYhagZg");
  c->hasUsername = c->hasPassword = true;
  for (uint32_t id = 0; ok && id < 2; ++id) {
    CvlComponent component;
    ok = MakeComponent(&component, id, 5, static_cast<uint16_t>(5000 + id), a);
    if (ok) {
      ok = CvlConnectionAddComponent(c, &component);
      CvlComponentDestruct(&component);
    }
  }
  for (uint32_t i = 0; ok && i < 10; ++i) {
    CvlMedia m;
    ok = MakeMedia(&m, 96 + i, i % 2 ? "H264-SVC" : "H264", 90000, 1, a);
    // m was not built here, so the loop must be left before the destruct at its bottom.
    if (!ok) break;
    CvlProperty p;
    ok = CvlPropertyConstructCStr(&p, "profile-level-id", "42e01f", a) != nullptr;
    if (ok) {
      ok = CvlVector_CvlPropertyPushBack(&m.properties, &p);
      CvlPropertyDestruct(&p);
    }
    CvlFeedbackMessage f;
    // The assignment inside the condition records a failed construct in ok, which skips the push
    // of m below while m itself is still destructed.
    if (ok && (ok = CvlFeedbackMessageConstructCStr(&f, "ccm fir", a) != nullptr)) {
      ok = CvlVector_CvlFeedbackMessagePushBack(&m.feedbackMessages, &f);
      CvlFeedbackMessageDestruct(&f);
    }
    ok = ok && CvlVector_CvlMediaPushBack(&c->receiveMedia, &m);
    CvlMediaDestruct(&m);
  }
  c->hasReceiveMedia = true;
  // Constructed even after an earlier failure, so that the destruct below needs no condition.
  CvlMediaKeyList keys;
  CvlMediaKeyListConstruct(&keys, a);
  for (uint8_t seed = 1; ok && seed <= 2; ++seed) {
    CvlMediaKey k;
    ok = MakeKey(&k, seed, a);
    if (ok) {
      ok = CvlMediaKeyListPushBack(&keys, &k);
      CvlMediaKeyDestruct(&k);
    }
  }
  ok = ok && CvlConnectionSetMediaKeys(c, &keys) != nullptr;
  CvlMediaKeyListDestruct(&keys);
  const char* uris[] = {"urn:ietf:params:rtp-hdrext:toffset", "urn:ietf:params:rtp-hdrext:sdes:mid",
                        "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time"};
  for (uint32_t i = 0; ok && i < 3; ++i) {
    CvlRtpExtensionHeader h;
    // The ids run from 1 to 3, since RTP header extensions reserve 0 for padding.
    ok = CvlRtpExtensionHeaderConstructCStr(&h, uris[i], i + 1, a) != nullptr;
    if (ok) {
      h.direction = CVL_RTP_EXTENSION_SENDRECV;
      ok = CvlVector_CvlRtpExtensionHeaderPushBack(&c->extensionHeaders, &h);
      CvlRtpExtensionHeaderDestruct(&h);
    }
  }
  c->hasExtensionHeaders = true;
  if (!ok) CvlConnectionDestruct(c);
  return ok;
}

}  // namespace media_test
