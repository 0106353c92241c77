/*
 * Turns a dotted version text into three numbers and orders two such versions. Parse cuts the text
 * at the dots and gives each piece to ToUint32, which accepts malformed text without failing;
 * Compare then works on the numbers alone.
 */
#include "gui/PluginVersion.h"

#include <cctype>
#include <vector>

namespace {

// strtoul with a 32-bit unsigned long: leading blanks and a sign, then the
// leading digits; too large saturates, a minus sign negates modulo 2^32.
std::uint32_t ToUint32(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::uint64_t value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
        // Tested after each digit, so the 64-bit value can't overflow however long the text is.
        // "5000000000" passes the limit and returns 4294967295, even after a minus sign.
        if (value > 0xFFFFFFFFull) return 0xFFFFFFFFu;
    }
    const auto result = static_cast<std::uint32_t>(value);
    // "-1" becomes 4294967295, and "-0" stays 0.
    return negative ? static_cast<std::uint32_t>(0u - result) : result;
}

}  // namespace

PluginVersion PluginVersion::Parse(const std::string& text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // For "2..7" the empty piece is skipped and the result is 2.7.0. Text without a further dot
    // ends at its size, and start then moves past it, which stops the loop.
    while (start <= text.size() && pieces.size() < 3) {
        std::size_t dot = text.find('.', start);
        if (dot == std::string::npos) dot = text.size();
        if (dot > start) pieces.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
    auto number = [&](std::size_t i) -> std::uint32_t { return i < pieces.size() ? ToUint32(pieces[i]) : 0; };
    PluginVersion version;
    version.major = number(0);
    version.minor = number(1);
    version.build = number(2);
    return version;
}

int PluginVersion::Compare(const PluginVersion& other) const {
    // Numbers are compared as such, so 2.10.0 is newer than 2.9.0. Subtracting them instead would
    // wrap, as they are unsigned.
    if (major != other.major) return major < other.major ? -1 : 1;
    if (minor != other.minor) return minor < other.minor ? -1 : 1;
    if (build != other.build) return build < other.build ? -1 : 1;
    return 0;
}
