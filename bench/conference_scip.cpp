// A SCIP session initiate with about 4 KB of capabilities (3 connections,
// 20 ICE candidates, 10 payloads), as the session dialogs send it: written
// compact from its records against appending the same bytes to a
// std::string, and read into records against expat alone tokenising it, in
// the same run. Counters: documents per second and bytes per second.

#include <benchmark/benchmark.h>
#include <expat.h>

#include <string>

#include "conference/CvlScip.h"

namespace {

std::string Connection(int id, int candidates, int firstPayload, int payloads) {
  std::string c = "<con id=\"" + std::to_string(id) + "\" type=\"ice\" profile=\"AVPF\"><component type=\"rtp\">";
  for (int i = 0; i < candidates; ++i)
    c += "<address foundation=\"" + std::to_string(i + 1) + "\" transport=\"udp\" type=\"" +
         (i % 3 ? "srflx" : "host") + "\" priority=\"" + std::to_string(2130706431 - i * 256) +
         "\"><value>192.0.2." + std::to_string(10 + i) + ":" + std::to_string(50000 + i) + "</value></address>";
  c += "</component><username>user" + std::to_string(id) + "</username><password>pw3f9a2c1b</password>";
  for (int p = firstPayload; p < firstPayload + payloads; ++p)
    c += "<receiveMedia id=\"" + std::to_string(96 + p) + "\" name=\"codec" + std::to_string(p) +
         "\"><clockRate>90000</clockRate><feedbackMessages><name>nack</name></feedbackMessages></receiveMedia>";
  return c + "<srtp><keys><salt>c2FsdHNhbHRzYWx0</salt><key>a2V5a2V5a2V5a2V5a2V5</key></keys></srtp></con>";
}

std::string SessionInitiate() {
  return "<commands version=\"1\"><from>scip:alice@conference.example.invalid</from><command><dialogId><local>3"
         "</local></dialogId><sInit><dt>Alice Example</dt><caps><sup>ice srtp rtx</sup>" +
         Connection(1, 7, 0, 4) + Connection(2, 7, 4, 3) + Connection(3, 6, 7, 3) +
         "<bw>2048</bw></caps><id><n>Norv</n><v>4.2.0</v></id><ff>false</ff>"
         "<to>scip:focus@conference.example.invalid</to><epId>ep-3b1f</epId></sInit></command></commands>";
}

void Report(benchmark::State& state, const std::string& text) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_WriteSessionInitiate(benchmark::State& state) {
  const std::string text = SessionInitiate();
  CvlScipCommands* d = CvlScipCommandsParseCStr(text.c_str(), CvlAllocatorDefault());
  if (!d) return state.SkipWithError("the document did not read");
  for (auto _ : state) {
    CvlString out;
    CvlStringConstruct(&out, nullptr);
    if (!CvlScipCommandsSerializeDocument(d, false, true, &out) || CvlStringLength(&out) != text.size())
      state.SkipWithError("the document was not written back");
    benchmark::DoNotOptimize(CvlStringCStr(&out));
    CvlStringDestruct(&out);
  }
  CvlScipCommandsDelete(d);
  Report(state, text);
}
BENCHMARK(BM_WriteSessionInitiate);

// The lower bound of writing: the same bytes appended in the same pieces.
void BM_AppendSameBytes(benchmark::State& state) {
  const std::string text = SessionInitiate();
  for (auto _ : state) {
    std::string out;
    for (size_t at = 0; at < text.size(); at += 16) out.append(text, at, 16);
    benchmark::DoNotOptimize(out.data());
  }
  Report(state, text);
}
BENCHMARK(BM_AppendSameBytes);

void BM_ReadSessionInitiate(benchmark::State& state) {
  const std::string text = SessionInitiate();
  for (auto _ : state) {
    CvlScipCommands* d = CvlScipCommandsParse(text.data(), text.size(), CvlAllocatorDefault());
    if (!d) state.SkipWithError("the document did not read");
    CvlScipCommandsDelete(d);
  }
  Report(state, text);
}
BENCHMARK(BM_ReadSessionInitiate);

void XMLCALL NoStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL NoEnd(void*, const XML_Char*) {}
void XMLCALL NoText(void*, const XML_Char*, int) {}

// The upper bound of reading: expat with empty handlers, a parser per document.
void BM_ExpatOnly(benchmark::State& state) {
  const std::string text = SessionInitiate();
  for (auto _ : state) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetElementHandler(parser, NoStart, NoEnd);
    XML_SetCharacterDataHandler(parser, NoText);
    if (XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE) != XML_STATUS_OK)
      state.SkipWithError("expat refused the document");
    XML_ParserFree(parser);
  }
  Report(state, text);
}
BENCHMARK(BM_ExpatOnly);

}  // namespace

BENCHMARK_MAIN();
