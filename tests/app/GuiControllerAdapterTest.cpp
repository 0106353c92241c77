// The GUI shell's view of the controller: its requests reach the web UI.

#include <gtest/gtest.h>

#include "app/GuiControllerAdapter.h"
#include "controller/ControllerFixture.h"

namespace {

class GuiControllerAdapterTest : public uitest::ControllerTest {};

TEST_F(GuiControllerAdapterTest, ResumeRequestAndEndedReachTheWebUi) {
  auto controller = Start(false);
  GuiControllerAdapter adapter(controller);
  uitest::UiClient client(controller->GetUiPort());
  SendKeepAlive(client);
  controller->SetControllingConnectionId(0);

  adapter.RequestResumeSharing();
  EXPECT_EQ(client.Read(),
            "<norv><req><type>COMMAND</type><action1></action1><action2></action2><id>PL_RESUME_SS</id>"
            "<display></display><param></param></req></norv>\n");
  adapter.NotifyEnded();
  EXPECT_EQ(client.Read(), "<norv><res><type>COMMAND</type><id>ENDED</id><action></action></res></norv>\n");
  EXPECT_EQ(controller->GetControllingConnectionId(), -1);

  // Without a controller both are dropped.
  controller_.reset();
  controller.reset();
  adapter.RequestResumeSharing();
  adapter.NotifyEnded();
}

}  // namespace
