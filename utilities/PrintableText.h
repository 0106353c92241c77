#pragma once
// Text from a peer (a web page's bytes, a host's desktop name or failure
// reason, a viewer's version string) made fit for one log line.

#include <cstddef>
#include <string>

// Printable ASCII as it is; every other byte (line breaks, controls, the
// backslash itself) as \xNN, so that no peer can forge or break the lines
// around it.
std::string PrintableText(const void* bytes, std::size_t length);
inline std::string PrintableText(const std::string& bytes) { return PrintableText(bytes.data(), bytes.size()); }
