#pragma once
// The one place that masks secrets in kit log texts: the value of a
// "norv-token" URI parameter, and the content of the elements authinfo/auth,
// key/k and salt (SRTP master keys) and password/pw (ICE), with or without a
// namespace prefix, written as tags or escaped inside a carried document
// ("&lt;k&gt;", or "&lt;k>" as the kit's writer escapes it), each becomes
// "***". An element left open masks the rest of the text. Everything else
// stays byte for byte. Any thread.

#include <cstddef>
#include <string>

std::string CvlLogRedact(const char* text, size_t length);
