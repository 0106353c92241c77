#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/TempDir.h"

extern char** environ;

namespace {

TEST(VoipEngineMgrExitTest, AProcessEndsCleanlyWithALiveManagerAndQueuedTasks) {
  // A sanitizer's report from a thread still running at exit can be cut off
  // before it sets the exit status, so its output is read as well.
  testsupport::TempDir dir;
  const std::string output = dir.File("probe.out");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  char* argv[] = {const_cast<char*>(NORV_VOIP_EXIT_PROBE), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(0, posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ));
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  std::ostringstream text;
  text << std::ifstream(output).rdbuf();
  // The probe ends itself with an alarm when its exit hangs.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(std::string::npos, text.str().find("Sanitizer")) << text.str();
}

}  // namespace
