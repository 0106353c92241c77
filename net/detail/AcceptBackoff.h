#pragma once
// The listeners of the connection framework pause as every listener does.

#include "platform/AcceptBackoff.h"

namespace transport::detail {

using plat::AcceptBackoff;
using plat::IsAcceptRetryable;
using plat::kAcceptsPerEvent;

}  // namespace transport::detail
