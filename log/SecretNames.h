#pragma once
// The names whose values are secrets and never reach a log: password,
// sessionToken, token, launch_token, accessKey and any name starting with
// "auth", in any case. One rule for every place that masks.

#include <string>

bool IsSecretName(const std::string& name);
