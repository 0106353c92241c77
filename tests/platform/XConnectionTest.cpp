#include "platform/XConnection.h"

#include <gtest/gtest.h>
// After gtest: Xlib defines macros (None, Bool) that its names would meet.
#include <X11/Xlib.h>

#include "support/XvfbServer.h"

namespace {

using plat::XConnection;

TEST(XConnectionTest, AnErrorInsideATrapIsRecordedAndTheProcessGoesOn) {
  testsupport::XvfbServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  auto connection = XConnection::Open(server.display());
  ASSERT_TRUE(connection);
  XConnection::ErrorTrap trap(*connection);
  XWindowAttributes attributes;
  // An id from a range no client of this server has been given.
  EXPECT_EQ(XGetWindowAttributes(connection->display(), 0x7ff00001, &attributes), 0);
  EXPECT_EQ(trap.Sync(), BadWindow);
  EXPECT_TRUE(connection->Alive());
}

TEST(XConnectionTest, AnErrorOutsideATrapIsDropped) {
  testsupport::XvfbServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  auto connection = XConnection::Open(server.display());
  ASSERT_TRUE(connection);
  XMapWindow(connection->display(), 0x7ff00001);
  XSync(connection->display(), False);
  XConnection::ErrorTrap trap(*connection);
  EXPECT_EQ(trap.Sync(), 0);
}

TEST(XConnectionTest, ALostServerMarksTheConnection) {
  testsupport::XvfbServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  auto connection = XConnection::Open(server.display());
  ASSERT_TRUE(connection);
  server.KillServer();
  XConnection::ErrorTrap trap(*connection);
  EXPECT_EQ(trap.Sync(), -1);
  EXPECT_FALSE(connection->Alive());
}

}  // namespace
