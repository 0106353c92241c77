#pragma once
// The result codes of CMCP replies and their texts.

#include <cstdint>

// The code's text; "Unknown error" for a code CMCP does not define. A
// constant: the caller neither copies nor frees it.
const char* CvlCmcpResultToString(int32_t code);
