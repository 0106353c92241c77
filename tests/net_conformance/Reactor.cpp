// The conformance suite on the reactor strategy.

#include "net/detail/ReactorConnection.h"
#include "net_conformance/Conformance.h"

namespace conformance {
namespace {

// Runs the shared FrameworkTest suite on the reactor strategy; the case hands the tests
// SetReactorLimits, which overwrites two static limits, in milliseconds.
void SetReactorLimits(int connectMs, int handshakeMs) {
  transport::detail::ReactorLimits::connectTimeoutMs = connectMs;
  transport::detail::ReactorLimits::handshakeTimeoutMs = handshakeMs;
}

const StrategyCase kReactor{"Reactor", IOThread::REACTOR, false, true, true, &SetReactorLimits};

// The generator ends each test's name with the case's name, "Reactor".
INSTANTIATE_TEST_SUITE_P(Reactor, FrameworkTest, ::testing::Values(kReactor),
                         [](const ::testing::TestParamInfo<StrategyCase>& info) { return info.param.name; });

}  // namespace
}  // namespace conformance
