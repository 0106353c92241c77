/*
 * Builds a CvlSessionCapabilities filled with values derived from a variant number, so that a test
 * can tell two samples apart and knows what to expect in each. MakeFullSessionCapabilities adds a
 * connection and a source for index 0 (video) and index 1 (audio); AddConnection turns variant and
 * index into a seed that the helpers below it spread over ports, names, keys and modes. Each
 * helper fills a local record, pushes it into its parent and destroys the local whether or not the
 * push succeeded. After a first failure the chained ok tests skip the remaining additions, and the
 * whole record is destroyed at the end.
 */
#include "support/FullSessionCapabilities.h"

#include <string>

#include "conference/media/CvlMediaKeyList.h"
#include "conference/media/CvlSessionCapabilities.h"
#include "platform/kit/CvlAllocator.h"
#include "platform/kit/CvlTransportAddress.h"

namespace testsupport {

namespace {

// Each step answers false when storage fails and leaves its record whole
// for the caller to destroy.

bool AddProperty(CvlVector_CvlProperty* list, const std::string& name, const std::string& value, CvlAllocator* a) {
  CvlProperty p;
  if (!CvlPropertyConstructCStr(&p, name.c_str(), value.c_str(), a)) return false;
  const bool ok = CvlVector_CvlPropertyPushBack(list, &p);
  CvlPropertyDestruct(&p);
  return ok;
}

// The attribute becomes a property with no value; an empty one adds no property, so the message
// keeps an empty attribute list.
bool AddFeedback(CvlVector_CvlFeedbackMessage* list, const std::string& name, const std::string& attribute,
                 CvlAllocator* a) {
  CvlFeedbackMessage m;
  if (!CvlFeedbackMessageConstructCStr(&m, name.c_str(), a)) return false;
  bool ok = attribute.empty() || AddProperty(&m.attributes, attribute, "", a);
  ok = ok && CvlVector_CvlFeedbackMessagePushBack(list, &m);
  CvlFeedbackMessageDestruct(&m);
  return ok;
}

// Candidates of every type and connection mode; the srflx and relay ones
// with a related address, the first the default.
bool AddCandidates(CvlComponent* c, CvlTransport* transport, uint32_t seed, CvlAllocator* a) {
  const uint16_t port = static_cast<uint16_t>(5000 + seed * 2);
  const std::string texts[] = {"192.0.2." + std::to_string(seed % 200 + 1) + ":" + std::to_string(port),
                               "198.51.100." + std::to_string(seed % 200 + 1) + ":" + std::to_string(port + 1000),
                               "[2001:db8::" + std::to_string(seed % 9000 + 1) + "]:" + std::to_string(port + 2000)};
  const uint32_t types[] = {CVL_CANDIDATE_HOST, CVL_CANDIDATE_SRFLX, CVL_CANDIDATE_RELAY};
  const uint32_t modes[] = {CVL_MODE_PASSIVE, CVL_MODE_ACTIVE, CVL_MODE_SIMOPEN};
  for (uint32_t i = 0; i < 3; ++i) {
    CvlTransportAddress address;
    // Unlike the other records here, the address is destroyed even when its construction fails.
    if (!CvlTransportAddressConstructFromText(&address, transport, texts[i].c_str(), a)) {
      CvlTransportAddressDestruct(&address);
      return false;
    }
    const std::string foundation = "f" + std::to_string(seed) + "-" + std::to_string(i);
    bool ok = CvlStringAssignCStr(&address.foundation, foundation.c_str()) != nullptr;
    address.hasFoundation = true;
    // Sixteen numbers are set aside for each seed and i stays below 3, so candidates of different
    // seeds never share a priority: seed 10 gives 2130706271, 2130706270 and 2130706269.
    address.priority = 2130706431u - seed * 16 - i;
    address.hasPriority = true;
    address.candidateType = types[i];
    // The related address of the second and third candidates is the host candidate's own,
    // texts[0].
    if (i > 0) ok = ok && CvlSocketAddressFromText(texts[0].c_str(), &address.related);
    // The seed rotates the modes, so each component has all three, but on different candidate
    // types: with seed 10 the host is active, srflx simopen and relay passive.
    address.connectionMode = modes[(i + seed) % 3];
    address.isDefault = i == 0;
    ok = ok && CvlComponentAddAddress(c, &address);
    CvlTransportAddressDestruct(&address);
    if (!ok) return false;
  }
  return true;
}

// An even seed gives a 128-bit cipher with an 80-bit tag, an odd one a 256-bit cipher with a
// 32-bit tag. As the seed is variant * 10 + index, video gets the first and audio the second; the
// 100 added for RTCP keeps the parity, so both components of a connection agree.
bool AddComponent(CvlConnection* connection, uint32_t id, CvlTransport* transport, uint32_t seed, CvlAllocator* a) {
  CvlComponent c;
  if (!CvlComponentConstruct(&c, id, nullptr, a)) return false;
  bool ok = CvlComponentSetEncryption(&c, seed % 2 ? "AES_CM_256" : "AES_CM_128", "CTR", 128 + 128 * (seed % 2)) &&
            CvlComponentSetAuthentication(&c, "HMAC_SHA1", "HMAC", 160, seed % 2 ? 32 : 80) &&
            AddCandidates(&c, transport, seed, a) && CvlConnectionAddComponent(connection, &c);
  CvlComponentDestruct(&c);
  return ok;
}

// Adds two formats to the connection: the named one, then a retransmission format numbered one
// higher that refers back to it. Callers must therefore leave payloadType + 1 free.
bool AddMedia(CvlConnection* connection, uint32_t payloadType, const std::string& name, uint32_t clockRate,
              uint32_t channels, uint32_t seed, CvlAllocator* a) {
  CvlMedia m;
  if (!CvlMediaConstruct(&m, payloadType, name.c_str(), a)) return false;
  m.clockRate = clockRate;
  m.channels = channels;
  bool ok = AddProperty(&m.properties, "p" + std::to_string(seed), "v=" + std::to_string(payloadType), a) &&
            AddFeedback(&m.feedbackMessages, "nack", "pli", a) && AddFeedback(&m.feedbackMessages, "goog-remb", "", a);
  const uint32_t bindings[] = {seed, seed + 1};
  for (uint32_t b : bindings) ok = ok && CvlVector_CvlUInt32PushBack(&m.bindings, &b);
  // The list counts only with its flag, which is set by hand here, as are the other has flags in
  // this file.
  m.hasBindings = true;
  ok = ok && CvlVector_CvlMediaPushBack(&connection->receiveMedia, &m);
  CvlMediaDestruct(&m);
  if (!ok) return false;
  // Its repair format.
  CvlMedia rtx;
  if (!CvlMediaConstructRtx(&rtx, payloadType + 1, clockRate, payloadType, a)) return false;
  ok = CvlVector_CvlMediaPushBack(&connection->receiveMedia, &rtx);
  CvlMediaDestruct(&rtx);
  return ok;
}

// Adds two keys whose bytes follow from seed and position, cut to 8 bits. With seed 1 the first
// salt runs from 31 to 44 and the second starts at 38, so a swap of the keys or a shifted byte
// shows up in a comparison.
bool AddKeys(CvlConnection* connection, uint32_t seed, CvlAllocator* a) {
  CvlMediaKeyList keys;
  CvlMediaKeyListConstruct(&keys, a);
  bool ok = true;
  for (uint32_t i = 0; ok && i < 2; ++i) {
    uint8_t salt[14];
    uint8_t key[16];
    for (uint32_t b = 0; b < sizeof salt; ++b) salt[b] = static_cast<uint8_t>(seed * 31 + i * 7 + b);
    for (uint32_t b = 0; b < sizeof key; ++b) key[b] = static_cast<uint8_t>(0xF0 - seed * 13 - i * 5 + b * 3);
    CvlMediaKey k;
    if (!CvlMediaKeyConstruct(&k, salt, sizeof salt, key, sizeof key, a)) {
      ok = false;
      // Nothing was constructed in k, so the loop is left before its destruct; the list is still
      // destroyed below.
      break;
    }
    // Only the first key gets an MKI, here in 4 bytes, and its own rate, window and lifetime; the
    // second keeps what its constructor set, so both forms occur in one list.
    if (i == 0) {
      ok = CvlMediaKeySetMki(&k, std::to_string(seed + 1).c_str(), 4);
      k.keyDerivationRate = 24 + seed;
      k.replayWindowSize = 64 + seed;
      k.lifeTime = 1048576 + seed;
    }
    ok = ok && CvlMediaKeyListPushBack(&keys, &k);
    CvlMediaKeyDestruct(&k);
  }
  ok = ok && CvlConnectionSetMediaKeys(connection, &keys) != nullptr;
  CvlMediaKeyListDestruct(&keys);
  return ok;
}

bool AddConnection(CvlSessionCapabilities* caps, uint32_t index, CvlTransport* transport, uint32_t variant,
                   CvlAllocator* a) {
  const bool video = index == 0;
  // Variant 1 gives seeds 10 and 11, hence connection ids 11 and 12.
  const uint32_t seed = variant * 10 + index;
  CvlConnection c;
  if (!CvlConnectionConstruct(&c, seed + 1, video ? CVL_MEDIA_TYPE_VIDEO : CVL_MEDIA_TYPE_AUDIO,
                              video ? CVL_PROFILE_AVPF : CVL_PROFILE_AVP, a))
    return false;
  // The password holds characters that XML reserves, so a writer that fails to escape them is
  // caught.
  bool ok = CvlStringAssignCStr(&c.username, ("ufrag" + std::to_string(seed)).c_str()) &&
            CvlStringAssignCStr(&c.password, ("pwd<&>" + std::to_string(seed) + "-asd88fgpdd777uzjYhagZg").c_str());
  c.hasUsername = c.hasPassword = true;
  // The RTCP seed is 100 higher, which moves its ports up by 200: 5000 and 5200 for variant 0.
  // Variants ten apart meet here, as variant 10 has 100 as its RTP seed.
  ok = ok && AddComponent(&c, CVL_COMPONENT_RTP, transport, seed, a) &&
       AddComponent(&c, CVL_COMPONENT_RTCP, transport, seed + 100, a);
  // Variant 1 gives H264 100 with 101 for its repair, and opus 107 with 108. Up to variant 3 the
  // numbers stay in RTP's dynamic range of 96 to 127; from variant 4 on the audio number falls
  // below it.
  ok = ok && (video ? AddMedia(&c, 96 + variant * 4, "H264", 90000, 1, seed, a)
                    : AddMedia(&c, 111 - variant * 4, "opus", 48000, 2, seed, a));
  c.hasReceiveMedia = true;
  ok = ok && AddFeedback(&c.feedbackMessages, "ccm fir", "", a) &&
       AddFeedback(&c.feedbackMessages, "ack", "rpsi" + std::to_string(seed), a);
  c.hasFeedbackMessages = true;
  const uint32_t directions[] = {CVL_RTP_EXTENSION_SENDRECV, CVL_RTP_EXTENSION_INACTIVE, CVL_RTP_EXTENSION_RECVONLY,
                                 CVL_RTP_EXTENSION_SENDONLY};
  // Each of the four directions occurs once, and the variant shifts both the starting direction
  // and the ids: variant 1 has ids 2 to 5, beginning with inactive.
  for (uint32_t i = 0; ok && i < 4; ++i) {
    CvlRtpExtensionHeader h;
    const std::string uri = "urn:ietf:params:rtp-hdrext:x" + std::to_string(seed) + "-" + std::to_string(i);
    ok = CvlRtpExtensionHeaderConstructCStr(&h, uri.c_str(), i + 1 + variant, a) != nullptr;
    if (!ok) break;
    h.direction = directions[(i + variant) % 4];
    ok = CvlVector_CvlRtpExtensionHeaderPushBack(&c.extensionHeaders, &h);
    CvlRtpExtensionHeaderDestruct(&h);
  }
  c.hasExtensionHeaders = c.extensionHeadersEnabled = true;
  ok = ok && AddKeys(&c, seed, a) && CvlVector_CvlConnectionPushBack(&caps->connections, &c);
  CvlConnectionDestruct(&c);
  return ok;
}

// Source ids are 100 and 101 for variant 0, 200 and 201 for variant 1. Only the video source is
// enabled and has a secondary id, so the set and unset forms are both covered; the names again
// hold characters reserved in XML.
bool AddSource(CvlSessionCapabilities* caps, uint32_t index, uint32_t variant, CvlAllocator* a) {
  const bool video = index == 0;
  CvlMediaSource s;
  if (!CvlMediaSourceConstruct(&s, video ? CVL_MEDIA_TYPE_VIDEO : CVL_MEDIA_TYPE_AUDIO, 100 * (variant + 1) + index,
                               a))
    return false;
  const std::string name = (video ? "camera \"" : "micro & ") + std::to_string(variant);
  bool ok = CvlStringAssignCStr(&s.name, name.c_str()) != nullptr;
  s.enabled = video;
  s.hasSecondaryId = video;
  s.secondaryId = video ? 7 + variant : 0;
  ok = ok && AddProperty(&s.properties, "width", std::to_string(640 + variant * 16), a) &&
       AddProperty(&s.properties, "label<" + std::to_string(index) + ">", "v" + std::to_string(variant), a);
  ok = ok && CvlVector_CvlMediaSourcePushBack(&caps->sources, &s);
  CvlMediaSourceDestruct(&s);
  return ok;
}

}  // namespace

// On false the record has already been destroyed here, or was never constructed, so the caller
// must destroy it only after true.
bool MakeFullSessionCapabilities(CvlSessionCapabilities* caps, CvlTransport* transport, uint32_t variant, bool focus,
                                 CvlAllocator* allocator) {
  if (!CvlSessionCapabilitiesConstruct(caps, allocator)) return false;
  bool ok = true;
  // The connection of an index goes in before its source, and index 0 is the video one in both.
  for (uint32_t i = 0; ok && i < 2; ++i)
    ok = AddConnection(caps, i, transport, variant, allocator) && AddSource(caps, i, variant, allocator);
  for (uint32_t i = 0; ok && i < 2; ++i) {
    CvlString name;
    const std::string text = "x-ext-" + std::to_string(variant) + "-" + std::to_string(i);
    ok = CvlStringConstructCStr(&name, text.c_str(), allocator) != nullptr;
    if (!ok) break;
    ok = CvlVector_CvlStringPushBack(&caps->extensions, &name);
    CvlStringDestruct(&name);
  }
  caps->hasConnections = caps->hasSources = caps->hasExtensions = true;
  caps->bandwidth = 1000000 + variant * 250000;
  caps->focus = focus;
  caps->valid = true;
  // This must come last: the record is whole even after a failed step, so one destruct releases
  // whatever had been added.
  if (!ok) CvlSessionCapabilitiesDestruct(caps);
  return ok;
}

CvlSessionCapabilities* NewFullSessionCapabilities(CvlTransport* transport, uint32_t variant, bool focus,
                                                   CvlAllocator* allocator) {
  // The default is settled first because the block, its contents and the free below must all use
  // the same allocator.
  allocator = allocator ? allocator : CvlAllocatorDefault();
  auto* caps = static_cast<CvlSessionCapabilities*>(CvlAlloc(allocator, sizeof(CvlSessionCapabilities)));
  if (caps && MakeFullSessionCapabilities(caps, transport, variant, focus, allocator)) return caps;
  // A failed fill has already destroyed the contents, so only the bare block is left to give back,
  // with the size it was allocated with.
  if (caps) CvlFree(allocator, caps, sizeof *caps);
  return nullptr;
}

}  // namespace testsupport
