/*
 * Pins down what a user of SsVoip gets without setting anything, how its enumerations stream as
 * text, and that it does not own its quality observer. The cases share no state, so they can run
 * in any order. The enumeration rows go through one streaming helper, and the observer case needs
 * an idle instance and callbacks that do nothing.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "support/IdleVoip.h"
#include "voip/SsVoip.h"

namespace {

using norv::SsVoip;
using Transport = SsVoip::CallQualityObserver::Transport;

template <typename T>
std::string Printed(T value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

TEST(SsVoipTest, CallParamsDefaults) {
  const SsVoip::call_params params;
  EXPECT_EQ("screen-share-plugin", params.user);
  EXPECT_EQ("", params.sip_uri);
  EXPECT_EQ("", params.sip_tls_uri);
  EXPECT_TRUE(params.headers.empty());
  EXPECT_EQ(0, params.mic);
  EXPECT_EQ(0, params.speaker);
  // Unlike mic and speaker these start at -1, so merely zeroing the struct would fail here.
  EXPECT_EQ(-1, params.gain);
  EXPECT_EQ(-1, params.volume);
  EXPECT_FALSE(params.rtp_over_mux);
  EXPECT_EQ("", params.auth_user);
  EXPECT_EQ("", params.auth_password);
  EXPECT_EQ("*", params.auth_realm);
  EXPECT_EQ("Basic", params.auth_scheme);
}

TEST(SsVoipTest, EnumerationsPrintTheirNamesElseTheirNumber) {
  struct Row {
    std::string printed;
    std::string expected;
  };
  // Values with no enumerator must fall back to a signed number: printed as 32-bit unsigned, -1
  // would come out as 4294967295.
  const Row rows[] = {
      {Printed(SsVoip::NOT_CONNECTED), "NOT_CONNECTED"},
      {Printed(SsVoip::CONNECTED), "CONNECTED"},
      {Printed(SsVoip::TERMINATED), "TERMINATED"},
      {Printed(static_cast<SsVoip::CallStates>(5)), "5"},
      {Printed(static_cast<SsVoip::CallStates>(-1)), "-1"},
      {Printed(Transport::TCP), "TCP"},
      {Printed(Transport::MUX), "MUX"},
      {Printed(static_cast<Transport>(7)), "7"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.expected, row.printed);
}

TEST(SsVoipTest, DeviceDefaults) {
  const SsVoip::CallQualityObserver::Device device;
  EXPECT_EQ(-1, device.handle);
  EXPECT_EQ("", device.name);
  EXPECT_EQ("", device.uuid);
  EXPECT_EQ(0, device.type);
  EXPECT_EQ(0, device.status);
}

// The empty bodies only make the interface instantiable; through override, a changed callback
// signature stops the build here.
class NullObserver : public SsVoip::CallQualityObserver {
 public:
  void OnChangeSipTransport(Transport) override {}
  void OnChangeRtpTransport(Transport) override {}
  void OnChangeDelays(int32_t, int32_t) override {}
  void OnDeadStream(uint32_t) override {}
  void OnDeviceChanges(Device&) override {}
  void OnMicInputLevel(bool) override {}
};

TEST(SsVoipTest, TheObserverIsNotKeptAlive) {
  testsupport::IdleVoip voip;
  EXPECT_EQ(nullptr, voip.GetCallQualityObserver());
  auto observer = std::make_shared<NullObserver>();
  voip.SetCallQualityObserver(observer);
  EXPECT_EQ(observer, voip.GetCallQualityObserver());
  // This was the last owning reference, as the pointer returned for the comparison above is
  // already gone, so the getter must now yield null.
  observer.reset();
  EXPECT_EQ(nullptr, voip.GetCallQualityObserver());
}

}  // namespace
