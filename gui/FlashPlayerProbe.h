#pragma once
// Asks which Flash Player the machine has. Linux has none, so the client's
// probe always answers "none"; tests hand the updater probes that report
// chosen versions. Called on the updater's worker thread.

#include <cstdint>
#include <optional>

class FlashPlayerProbe {
public:
    virtual ~FlashPlayerProbe() = default;
    // The player's version number (major version in the upper 16 bits), or
    // nothing when no player is installed.
    virtual std::optional<std::uint32_t> InstalledVersion() = 0;
};

// The probe of this system: never a player.
class NoFlashPlayerProbe : public FlashPlayerProbe {
public:
    std::optional<std::uint32_t> InstalledVersion() override { return std::nullopt; }
};
