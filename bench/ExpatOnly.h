#pragma once
// The reference point of the schema readers' benchmarks: expat alone, with
// empty handlers, over the same text.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <string>

namespace expatonly {

inline void XMLCALL NoStart(void*, const XML_Char*, const XML_Char**) {}
inline void XMLCALL NoEnd(void*, const XML_Char*) {}
inline void XMLCALL NoText(void*, const XML_Char*, int) {}

// False when expat refuses the document.
inline bool ParseOnce(const std::string& text) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  XML_SetElementHandler(parser, NoStart, NoEnd);
  XML_SetCharacterDataHandler(parser, NoText);
  const bool ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return ok;
}

inline void Parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state)
    if (!ParseOnce(text)) state.SkipWithError("expat refused the document");
}

}  // namespace expatonly
