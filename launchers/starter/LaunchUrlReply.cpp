/*
 * Checks the parsed reply step by step, returning a distinct number at the first failed check, and
 * copies strings out before the tree is freed.
 */
#include "launchers/starter/LaunchUrlReply.h"

#include <cjson/cJSON.h>

#include <memory>

namespace launcher {

namespace {

struct JsonDeleter {
  void operator()(cJSON* json) const { cJSON_Delete(json); }
};

}  // namespace

int ReadLaunchUrlReply(const std::string& reply, std::string& launchUrl, std::string& installerUrl) {
  if (reply.empty()) return 2;
  std::unique_ptr<cJSON, JsonDeleter> root(cJSON_Parse(reply.c_str()));
  if (!root || root->child == nullptr) return 3;
  const cJSON* code = cJSON_GetObjectItem(root.get(), "code");
  const cJSON* url = cJSON_GetObjectItem(root.get(), "launch_url");
  const cJSON* paths = cJSON_GetObjectItem(root.get(), "installer_paths");
  if (!cJSON_IsNumber(code)) return 4;
  // Copied before the code's value is judged: a reply with code 403 and a launch_url returns 5
  // with launchUrl filled.
  if (cJSON_IsString(url)) launchUrl = url->valuestring;
  if (code->valueint != 200) return 5;
  // An absent member is accepted: the result is 0 and installerUrl keeps the caller's value.
  if (paths != nullptr && !cJSON_IsObject(paths)) return 6;
  if (paths != nullptr) {
    const cJSON* first = paths->child;
    if (first != nullptr && cJSON_IsString(first) && first->string != nullptr && std::string(first->string) == "win")
      installerUrl = first->valuestring;
  }
  return 0;
}

}  // namespace launcher
