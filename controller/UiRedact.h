#pragma once
// Masks secrets in web UI message text before it is logged: the content of
// elements whose name is password, sessionToken, token, launch_token,
// accessKey or starts with "auth" (any case), and the query part of http and
// https URLs. Everything else stays as it was. Thread-safe.

#include <string>

std::string RedactUiText(const std::string& text);
