#pragma once
// A client version as the updater compares them: major, minor and build.
// Plain value; any thread.

#include <cstdint>
#include <string>

struct PluginVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t build = 0;

    // Pieces between '.' (empty ones skipped), the first three read as
    // decimal numbers with their leading digits (0 without any); missing
    // pieces are 0, further ones ignored: "2.7.1.0" is 2.7.1, "3" is 3.0.0.
    static PluginVersion Parse(const std::string& text);

    // Negative, zero or positive: by major, then minor, then build.
    int Compare(const PluginVersion& other) const;
};
