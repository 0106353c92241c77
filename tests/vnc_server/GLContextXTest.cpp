// The OpenGL reader over Mesa's GLX on Xvfb, with the OS-version seam set
// to "before Vista". Reading a root window's front buffer is not something
// every GL offers: the grab must either show the screen or fall back to the
// capture's own grab with one error line, and never crash.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SessionFrames.h"
#include "controller/IRemoteLogger.h"
#include "support/LogCapture.h"
#include "support/XTestClient.h"
#include "support/XvfbServer.h"
#include "vnc_server/DesktopCapture.h"
#include "vnc_server/GLContext.h"

#include <X11/Xlib.h>

namespace {

struct RecordingSink : IRemoteLogger {
  void Log(pl_log_severity severity, const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (severity == ERROR) errors.push_back(text);
  }
  std::mutex mutex;
  std::vector<std::string> errors;
};

TEST(GLContextXTest, GlxEitherReadsTheScreenOrFallsBackWithOneLine) {
  testsupport::LogCapture log;
  testsupport::XvfbServer server(testsupport::XvfbServer::Options{640, 480, 24});
  ASSERT_TRUE(server.ok()) << server.error();
  testsupport::XTestClient client(server.display());
  ASSERT_TRUE(client.ok());
  const auto window = client.Create({0, 0, 320, 240}, true);
  XSetWindowBackground(client.display(), window, 0x3366CC);
  ASSERT_TRUE(client.Map(window));
  XClearWindow(client.display(), window);
  client.Sync();

  auto env = DesktopCapture::Environment::ForDisplay(server.display());
  const std::string display = server.display();
  env.openContext = [display]() -> std::shared_ptr<ICaptureContext> {
    GLContext::Options options;
    options.display = display;
    options.isVistaOrLater = [] { return false; };
    return std::make_shared<GLContext>(std::move(options));
  };
  env.useOpenGl = true;
  DesktopCapture capture(std::move(env));
  auto sink = std::make_shared<RecordingSink>();
  capture.SetLogSink(sink);
  testsupport::SessionFrames frames;
  frames.Start(capture, IGUI::MONITOR_FIRST);
  ASSERT_TRUE(capture.UsesContext());

  ChangesList changes;
  ASSERT_TRUE(capture.CaptureFrame(capture.GetSharedRect(), changes));
  const CaptureRect rect = capture.GetSharedRect();
  if (capture.UsesContext()) {
    EXPECT_TRUE(sink->errors.empty());
  } else {
    int grabErrors = 0;
    for (const std::string& line : sink->errors) grabErrors += line.rfind("GLContext::grab error ", 0) == 0;
    EXPECT_EQ(grabErrors, 1) << log.Dump();
  }
  // Whichever read it, the frame shows the screen.
  EXPECT_EQ(frames.Pixel(rect, 10, 10), 0x3366CCU);
  EXPECT_EQ(frames.Pixel(rect, 319, 239), 0x3366CCU);
}

}  // namespace
