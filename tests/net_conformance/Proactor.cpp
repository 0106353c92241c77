// The conformance suite on the proactor strategy.

#include "net/proactor/ProactorConnection.h"
#include "net_conformance/Conformance.h"

namespace conformance {
namespace {

// Runs the shared FrameworkTest suite on the proactor strategy; the case hands the tests
// SetProactorLimits, which overwrites two static limits, in milliseconds.
void SetProactorLimits(int connectMs, int handshakeMs) {
  transport::detail::ProactorLimits::connectTimeoutMs = connectMs;
  transport::detail::ProactorLimits::handshakeTimeoutMs = handshakeMs;
}

const StrategyCase kProactor{"Proactor", IOThread::PROACTOR, true, false, true, &SetProactorLimits};

// The generator ends each test's name with the case's name, "Proactor".
INSTANTIATE_TEST_SUITE_P(Proactor, FrameworkTest, ::testing::Values(kProactor),
                         [](const ::testing::TestParamInfo<StrategyCase>& info) { return info.param.name; });

}  // namespace
}  // namespace conformance
