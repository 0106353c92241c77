// Copy-constructing and destroying a typical connection description (2
// components with 5 candidates each, 10 formats with properties and
// feedback, 2 SRTP keys, 3 header extensions) against a plain struct of
// std::string and std::vector holding the same fields, copied by default,
// in the same run. Counter: bytes a copy holds (counting allocator).

#include <benchmark/benchmark.h>

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "conference/media/CvlConnection.h"
#include "conference/media/MediaModelBuilders.h"
#include "platform/kit/CvlTestAllocator.h"

namespace {

// Times copying and destroying one connection description, first as the kit's own type and then as
// a tree of plain structs. Both start from media_test::MakeTypicalConnection; PlainFrom converts
// its result once, outside the timed loop. The plain structs own their contents through
// std::string and std::vector, so the implicit copy constructor and destructor do all the work
// being timed. The kit type needs explicit calls for both, and its memory use is counted
// separately after its loop.
struct PlainAddress {
  sockaddr_storage address;
  std::string foundation;
  uint32_t priority;
  uint32_t candidateType;
};
struct PlainComponent {
  uint32_t id;
  std::string cipher, cipherMode, auth, authMode;
  uint32_t keyLength, authKeyLength, tagLength;
  std::vector<PlainAddress> addresses;
};
struct PlainProperty {
  std::string name, value;
};
struct PlainFeedback {
  std::string name;
  std::vector<PlainProperty> attributes;
};
struct PlainMedia {
  uint32_t payloadType, apt, clockRate, channels;
  std::string name;
  std::vector<uint32_t> bindings;
  std::vector<PlainFeedback> feedback;
  std::vector<PlainProperty> properties;
};
struct PlainKey {
  std::string salt, key, mki;
  uint32_t kdr, replayWindow, lifeTime;
};
struct PlainHeader {
  std::string uri;
  uint32_t id, direction;
};
struct PlainConnection {
  uint32_t id, mediaType, profile;
  std::string username, password;
  std::vector<PlainComponent> components;
  std::vector<PlainMedia> receiveMedia;
  std::vector<PlainFeedback> feedback;
  std::vector<PlainHeader> headers;
  std::vector<PlainKey> keys;
  bool flags[8];
};

PlainConnection PlainFrom(const CvlConnection& c) {
  // Value initialization matters here: flags and the connection-level feedback are not assigned
  // below, so they stay false and empty.
  PlainConnection p{};
  p.id = c.id;
  p.mediaType = c.mediaType;
  p.profile = c.profile;
  p.username = CvlStringCStr(&c.username);
  p.password = CvlStringCStr(&c.password);
  for (const CvlComponent* k = c.components.begin; k != c.components.end; ++k) {
    // Only the id comes from the component. The cipher and authentication names and lengths are
    // fixed literals, and the trailing empty list is filled by the loop that follows.
    PlainComponent pc{k->id, "AES", "CM", "SHA-1", "HMAC", 128, 160, 80, {}};
    for (const CvlTransportAddress* a = k->addresses.begin; a != k->addresses.end; ++a) {
      pc.addresses.push_back({a->address, CvlStringCStr(&a->foundation), a->priority, a->candidateType});
    }
    p.components.push_back(pc);
  }
  for (const CvlMedia* m = c.receiveMedia.begin; m != c.receiveMedia.end; ++m) {
    // The three empty lists are bindings, feedback and properties, in that order. The loops below
    // fill the last two, and bindings stays empty.
    PlainMedia pm{m->payloadType, m->apt, m->clockRate, m->channels, CvlStringCStr(&m->name), {}, {}, {}};
    for (const CvlFeedbackMessage* f = m->feedbackMessages.begin; f != m->feedbackMessages.end; ++f) {
      pm.feedback.push_back({CvlStringCStr(&f->name), {}});
    }
    for (const CvlProperty* q = m->properties.begin; q != m->properties.end; ++q) {
      pm.properties.push_back({CvlStringCStr(&q->name), CvlStringCStr(&q->value)});
    }
    p.receiveMedia.push_back(pm);
  }
  for (const CvlRtpExtensionHeader* h = c.extensionHeaders.begin; h != c.extensionHeaders.end; ++h) {
    p.headers.push_back({CvlStringCStr(&h->uri), h->id, h->direction});
  }
  // Dereferenced without a check, so the connection passed in must have a key set.
  const CvlVector_CvlMediaKey& keys = c.mediaKeys->keys;
  for (const CvlMediaKey* k = keys.begin; k != keys.end; ++k) {
    // Salt and key are built from pointer and length, because a zero byte inside them would cut a
    // C string short. The mki stays empty and the three numbers are zero.
    p.keys.push_back({std::string(k->salt.data, k->saltLength), std::string(k->key.data, k->keyLength), "", 0, 0, 0});
  }
  return p;
}

void BM_CvlConnectionCopy(benchmark::State& state) {
  CvlConnection typical;
  if (!media_test::MakeTypicalConnection(&typical, nullptr)) {
    state.SkipWithError("no connection");
    // Returns before the loop, so nothing is timed when the description could not be built.
    return;
  }
  for (auto _ : state) {
    // Declared without a value, as CvlConnectionConstructCopy fills it in. Construct and destruct
    // are both inside the loop, so the time covers making the copy and releasing it.
    CvlConnection copy;
    benchmark::DoNotOptimize(CvlConnectionConstructCopy(&copy, &typical));
    CvlConnectionDestruct(&copy);
  }
  // Bytes one copy holds, counted by the kit's counting allocator.
  CvlAllocator* counting = CvlTestAllocatorCreate();
  CvlConnection counted;
  // The builder runs a second time on the counting allocator, apart from the timed loop. Live
  // bytes have to be read before the destruct below gives them back, and the allocator is
  // destroyed only after that.
  media_test::MakeTypicalConnection(&counted, counting);
  state.counters["bytes_per_connection"] = static_cast<double>(CvlTestAllocatorLiveBytes(counting));
  CvlConnectionDestruct(&counted);
  CvlTestAllocatorDestroy(counting);
  CvlConnectionDestruct(&typical);
}
BENCHMARK(BM_CvlConnectionCopy);

void BM_PlainStructCopy(benchmark::State& state) {
  CvlConnection typical;
  if (!media_test::MakeTypicalConnection(&typical, nullptr)) {
    state.SkipWithError("no connection");
    return;
  }
  const PlainConnection plain = PlainFrom(typical);
  // The kit's description can go before the loop starts, since the plain structs hold their own
  // copies of every string and number.
  CvlConnectionDestruct(&typical);
  for (auto _ : state) {
    // The copy dies at the end of each pass, so its release is timed too, as in the kit's
    // benchmark.
    PlainConnection copy = plain;
    // Making the component pointer observable keeps the compiler from dropping the otherwise
    // unused copy.
    benchmark::DoNotOptimize(copy.components.data());
  }
}
BENCHMARK(BM_PlainStructCopy);

}  // namespace
