// Writing schema-bound records: the compact Serialize of a headerInfo, show
// parameters and identity and source lists (about 2 KB) against appending
// the same bytes, in the same pieces (each tag and each text), to a
// std::string, in the same run. Counters: document bytes and bytes per
// record written.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "WriterPieces.h"
#include "conference/CvlProtocol.h"

namespace {

// Times writing a fixed set of protocol records and compares it with appending the finished text
// piece by piece. Records fills a header, show parameters and two lists in its constructor, and
// Write sends them one after another to a single string. The first benchmark repeats Write on a
// cleared string. The second calls Write once, splits the result and times only the appends, so
// building the records stays outside the timing in both.
constexpr int kIdentities = 16;
constexpr int kSources = 6;

struct Records {
  Records() {
    CvlProtocolDialogId id;
    CvlProtocolDialogIdConstruct(&id, 1234, nullptr);
    CvlProtocolDialogIdSetRemote(&id, 98765);
    CvlProtocolHeaderInfoConstruct(&header, &id, nullptr);
    CvlProtocolDialogIdDestruct(&id);
    CvlProtocolHeaderInfoSetIsFocus(&header, true);
    CvlProtocolAuthenticationInfo auth;
    CvlProtocolAuthenticationInfoConstructCStr(&auth, "c2VjcmV0IHRva2VuIGZvciB0aGUgYmVuY2htYXJr", nullptr);
    CvlProtocolAuthenticationInfoSetAlgorithmCStr(&auth, "digest");
    CvlProtocolHeaderInfoSetAuthinfo(&header, &auth);
    CvlProtocolAuthenticationInfoDestruct(&auth);
    CvlProtocolShowParametersConstruct(&show, nullptr);
    CvlProtocolResolution size;
    CvlProtocolResolutionConstruct(&size, 1280, 720, nullptr);
    // One size serves as both the window and the minimum window, which is why kRecords counts two
    // sizes although only one is built here.
    CvlProtocolShowParametersSetWindowSize(&show, &size);
    CvlProtocolShowParametersSetMinWindowSize(&show, &size);
    CvlProtocolShowParametersSetFramesPerSec(&show, 30);
    // Agrees with the size and frame rate above: 1280 x 720 is 921,600 pixels, and 30 frames of
    // that make 27,648,000 a second.
    CvlProtocolShowParametersSetPixelRate(&show, 27648000);
    CvlProtocolShowParametersSetBandwidth(&show, 1500000);
    CvlProtocolShowParametersSetMinBandwidth(&show, 256000);
    CvlVector_CvlProtocolIdentityConstruct(&identities, nullptr);
    for (int i = 0; i < kIdentities; ++i) {
      CvlProtocolIdentity identity;
      // The number keeps the names distinct, from component-0 to component-15, and the ampersand
      // is a character that XML text must escape.
      const std::string name = "component-" + std::to_string(i) + " & co";
      CvlProtocolIdentityConstructCStr(&identity, name.c_str(), "10.4.2.1187", nullptr);
      CvlVector_CvlProtocolIdentityPushBack(&identities, &identity);
      CvlProtocolIdentityDestruct(&identity);
    }
    CvlVector_CvlProtocolSourceConstruct(&sources, nullptr);
    for (int i = 0; i < kSources; ++i) {
      CvlProtocolSource source;
      CvlProtocolSourceConstructCStr(&source, i, "camera", true, nullptr);
      // The angle brackets need escaping in XML text, so the source entries exercise that path
      // too.
      CvlProtocolSourceSetNameCStr(&source, "Integrated <HD> camera");
      CvlProtocolSourceSetLabelCStr(&source, "urn:norv:source:video");
      CvlVector_CvlProtocolSourcePushBack(&sources, &source);
      CvlProtocolSourceDestruct(&source);
    }
  }
  ~Records() {
    CvlProtocolHeaderInfoDestruct(&header);
    CvlProtocolShowParametersDestruct(&show);
    CvlVector_CvlProtocolIdentityDestruct(&identities);
    CvlVector_CvlProtocolSourceDestruct(&sources);
  }
  // Stops at the first part that fails, so a false result can leave the earlier parts in out. Only
  // the header goes through the document form; the other three are given their element names here.
  // Callers pass an empty string when they need the length of one set.
  bool Write(CvlString* out) const {
    return CvlProtocolHeaderInfoSerializeDocument(&header, false, true, out) &&
           CvlProtocolShowParametersSerialize(&show, "sp", nullptr, nullptr, true, out) &&
           CvlVector_CvlProtocolIdentitySerialize(&identities, "id", nullptr, nullptr, true, out) &&
           CvlVector_CvlProtocolSourceSerialize(&sources, "src", nullptr, nullptr, true, out);
  }
  // Records written: the header and its parts, the show parameters and their
  // two sizes, every list entry.
  static constexpr int kRecords = 3 + 3 + kIdentities + kSources;

  // These four are constructed in the constructor body and destructed by hand, so a new member
  // needs a line in both places, one in Write and its share in kRecords.
  CvlProtocolHeaderInfo header;
  CvlProtocolShowParameters show;
  CvlVector_CvlProtocolIdentity identities;
  CvlVector_CvlProtocolSource sources;
};

void Counters(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["document_bytes"] = static_cast<double>(bytes);
  // kRecords is 3 + 3 + 16 + 6 = 28, so a document of 2,800 bytes would report 100 bytes per
  // record. Changing what Write sends means changing that sum.
  state.counters["bytes_per_record"] = static_cast<double>(bytes) / Records::kRecords;
}

void SerializeRecordsCompact(benchmark::State& state) {
  Records records;
  CvlString out;
  CvlStringConstruct(&out, nullptr);
  for (auto _ : state) {
    // Without the clear, the length read after the loop could not be relied on to cover a single
    // Write.
    CvlStringClear(&out);
    if (!records.Write(&out)) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(out.data);
  }
  Counters(state, CvlStringLength(&out));
  CvlStringDestruct(&out);
}

void AppendSameBytesToStdString(benchmark::State& state) {
  Records records;
  CvlString document;
  CvlStringConstruct(&document, nullptr);
  records.Write(&document);
  const std::vector<std::string> pieces =
      WriterPieces(std::string(CvlStringCStr(&document), CvlStringLength(&document)));
  // The pieces hold their own text, so the document can go before the appends are timed.
  CvlStringDestruct(&document);
  Counters(state, AppendPieces(state, pieces));
  state.counters["pieces"] = static_cast<double>(pieces.size());
}

BENCHMARK(SerializeRecordsCompact);
BENCHMARK(AppendSameBytesToStdString);

}  // namespace
