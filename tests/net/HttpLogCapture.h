#pragma once
#include "support/LogCapture.h"

namespace nettest {
using testsupport::LogCapture;
}  // namespace nettest
