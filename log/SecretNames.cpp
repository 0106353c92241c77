/*
 * Lowercases the name once, then compares whole words or the first four letters, so
 * "Authorization" matches.
 */
#include "log/SecretNames.h"

#include "platform/Text.h"

bool IsSecretName(const std::string& name) {
  const std::string lower = plat::text::AsciiLower(name);
  return lower == "password" || lower == "sessiontoken" || lower == "token" || lower == "launch_token" ||
         lower == "accesskey" || lower.compare(0, 4, "auth") == 0;
}
