#pragma once
// Both roots of the registry store in a fresh folder, filled from the
// fixtures under tests/fixtures/registry/, and the Outlook programs those
// name (11/OUTLOOK.EXE and 12/OUTLOOK.EXE, each with a version block). The
// user root lies under $XDG_CONFIG_HOME, which the fixture points at its
// folder for its life. Used by the tests and the benchmark; no test
// framework needed. Single-threaded set-up only.

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>

#include "platform/Fs.h"
#include "platform/Registry.h"
#include "support/VersionFile.h"

namespace outlooktest {

class OutlookRegistry {
public:
    explicit OutlookRegistry(std::string fixtures) : fixtures_(std::move(fixtures)) {
        char pattern[] = "/tmp/norv-outlook-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("no temporary folder");
        root_ = pattern;
        const char* old = getenv("XDG_CONFIG_HOME");
        if (old) oldConfig_ = old;
        setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
        plat::fs::MakeDirs(root_ + "/config/norv-zederid/registry");
        plat::fs::MakeDirs(root_ + "/machine");
        plat::registry::SetMachineFolder(root_ + "/machine");
        for (int major : {11, 12}) {
            plat::fs::MakeDirs(root_ + "/programs/" + std::to_string(major));
            std::ofstream(root_ + "/programs/" + std::to_string(major) + "/OUTLOOK.EXE", std::ios::binary)
                << VersionFile(static_cast<std::uint16_t>(major));
        }
    }
    ~OutlookRegistry() {
        plat::registry::SetMachineFolder("");
        if (oldConfig_) setenv("XDG_CONFIG_HOME", oldConfig_->c_str(), 1);
        else unsetenv("XDG_CONFIG_HOME");
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    OutlookRegistry(const OutlookRegistry&) = delete;
    OutlookRegistry& operator=(const OutlookRegistry&) = delete;

    // Puts the fixture file in place as the machine's or the user's root;
    // "" empties that root.
    void Machine(const std::string& fixture) { Place(fixture, root_ + "/machine/HKEY_LOCAL_MACHINE.reg"); }
    void User(const std::string& fixture) {
        Place(fixture, root_ + "/config/norv-zederid/registry/HKEY_CURRENT_USER.reg");
    }

    // A program file of some size whose version block says major.0.
    static std::string VersionFile(std::uint16_t major) {
        return testsupport::VersionFileBytes(major, 0, 0, 1, 4096);
    }

    const std::string& root() const { return root_; }

    // "Flags" of the client's settings key in the user's root; nothing when
    // the key is missing or the value is no DWORD.
    static std::optional<std::uint32_t> Flags() {
        using namespace plat::registry;
        auto key = Key::Open(Root::CurrentUser, "Software\\Olvarin\\NorvZederid\\Settings", kQuery);
        if (!std::holds_alternative<Key>(key)) return std::nullopt;
        const auto value = std::get<Key>(key).Query("Flags");
        const auto* v = std::get_if<Value>(&value);
        if (!v || v->type != Type::Dword || v->data.size() != 4) return std::nullopt;
        return std::uint32_t{v->data[0]} | std::uint32_t{v->data[1]} << 8 | std::uint32_t{v->data[2]} << 16 |
               std::uint32_t{v->data[3]} << 24;
    }

private:
    void Place(const std::string& fixture, const std::string& target) const {
        std::string text;
        if (!fixture.empty()) {
            std::ifstream in(fixtures_ + "/" + fixture);
            if (!in) throw std::runtime_error("no fixture " + fixture);
            std::ostringstream all;
            all << in.rdbuf();
            text = all.str();
            const std::string mark = "@PROGRAMS@";
            for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
                text.replace(at, mark.size(), root_ + "/programs");
        }
        std::ofstream(target, std::ios::trunc) << text;
    }

    const std::string fixtures_;
    std::string root_;
    std::optional<std::string> oldConfig_;
};

}  // namespace outlooktest
