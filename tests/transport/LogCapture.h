#pragma once
#include "support/LogCapture.h"

namespace transporttest {
using testsupport::LogCapture;
}  // namespace transporttest
