/*
 * Maps the numeric result of a CMCP reply to a fixed English text by searching a small constant
 * table.
 */
#include "conference/cmcp/CvlCmcpResult.h"

namespace {

struct Result {
  int32_t code;
  const char* text;
};

// Shared numbering with the session signalling's codes, plus the conference
// codes 460-464 and 560 of CMCP's own.
constexpr Result kResults[] = {
    {200, "OK"},
    {400, "Misc. Client Error"},
    {401, "Version not supported"},
    {402, "Protocol violation"},
    {403, "Permission denied"},
    {404, "Unknown dialog"},
    {405, "Dialog terminating"},
    {407, "Invalid state"},
    {408, "Interval too brief"},
    {460, "Unknown conference"},
    {461, "Already in conference"},
    {462, "Unknown participant"},
    {463, "Unknown source"},
    {464, "Wrong source type"},
    {470, "Unknown package"},
    {471, "Package syntax error"},
    {472, "Unknown resource"},
    {500, "Misc. server error"},
    {501, "Not implemented"},
    {502, "Shutting down"},
    {503, "Out of resources"},
    {504, "No cryptographic support"},
    {560, "Conference full"},
};

}  // namespace

const char* CvlCmcpResultToString(int32_t code) {
  // The match is exact, with no fallback to the code's hundred: 460 gives "Unknown conference",
  // while 465 gives "Unknown error" and not the text of 400.
  for (const Result& r : kResults)
    if (r.code == code) return r.text;
  return "Unknown error";
}
