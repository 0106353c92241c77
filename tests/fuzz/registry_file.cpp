// The registry store file as an administrator or an older client may have
// left it: whatever its bytes, every key and value that reads must read the
// same by name as by enumeration, and must still be there, unchanged, after
// the client writes a value of its own and the file is rewritten.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "platform/Fs.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

using plat::text::AsciiLower;
using fuzzsupport::Check;

namespace reg = plat::registry;

// (view, key path, value name), lower-cased as the store compares them.
using Where = std::tuple<int, std::string, std::string>;
using Contents = std::map<Where, std::pair<reg::Type, std::vector<std::uint8_t>>>;

// More keys than this and the reading is left unchecked: it costs time
// quadratic in the keys.
constexpr int kMaxKeys = 300;

void Walk(reg::Root root, reg::View view, const std::string& path, Contents& out, int& keys) {
  if (++keys > kMaxKeys) return;
  auto opened = reg::Key::Open(root, path, reg::kQuery | reg::kEnumerate, view);
  Check(std::holds_alternative<reg::Key>(opened));
  const reg::Key& key = std::get<reg::Key>(opened);
  for (std::size_t i = 0;; ++i) {
    auto entry = key.Enum(i);
    if (!std::holds_alternative<std::pair<std::string, reg::Value>>(entry)) {
      Check(std::get<long>(entry) == reg::kNoMoreItems);
      break;
    }
    const auto& [name, value] = std::get<std::pair<std::string, reg::Value>>(entry);
    auto queried = key.Query(name, SIZE_MAX);
    Check(std::holds_alternative<reg::Value>(queried));
    Check(std::get<reg::Value>(queried).type == value.type && std::get<reg::Value>(queried).data == value.data);
    out[{static_cast<int>(view), AsciiLower(path), AsciiLower(name)}] = {value.type, value.data};
  }
  for (std::size_t i = 0;; ++i) {
    auto sub = key.EnumKey(i);
    if (!std::holds_alternative<std::string>(sub)) break;
    const std::string& name = std::get<std::string>(sub);
    Check(!name.empty() && name.find('\\') == std::string::npos);
    Walk(root, view, path.empty() ? name : path + "\\" + name, out, keys);
  }
}

// False when there were too many keys to read them all.
bool Read(reg::Root root, Contents& out) {
  bool whole = true;
  for (reg::View view : {reg::View::Wow32, reg::View::Wow64}) {
    int keys = 0;
    Walk(root, view, "", out, keys);
    whole = whole && keys <= kMaxKeys;
  }
  return whole;
}

// A folder of its own for both roots, removed when the run ends.
char g_folder[] = "/dev/shm/fuzz-registry-XXXXXX";

void MakeFolder() {
  static const bool made = [] {
    Check(mkdtemp(g_folder) != nullptr);
    setenv("XDG_CONFIG_HOME", g_folder, 1);
    reg::SetMachineFolder(std::string(g_folder) + "/machine");
    Check(plat::fs::MakeDirs(std::string(g_folder) + "/machine"));
    Check(plat::fs::MakeDirs(std::string(g_folder) + "/norv-zederid/registry"));
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(g_folder, ignored);
    });
    return true;
  }();
  (void)made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  MakeFolder();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  for (reg::Root root : {reg::Root::CurrentUser, reg::Root::LocalMachine}) {
    std::ofstream(reg::StoreFile(root), std::ios::binary | std::ios::trunc) << bytes;
  }
  Contents machine;
  Read(reg::Root::LocalMachine, machine);

  Contents before;
  const bool whole = Read(reg::Root::CurrentUser, before);
  auto created = reg::Key::Create(reg::Root::CurrentUser, "Software\\Fuzz", false, reg::View::Wow64);
  Check(std::holds_alternative<reg::Key>(created));
  Check(std::get<reg::Key>(created).SetDword("Probe", 7) == reg::kSuccess);
  Contents after;
  if (!Read(reg::Root::CurrentUser, after) || !whole) return 0;
  const Where probe{static_cast<int>(reg::View::Wow64), "software\\fuzz", "probe"};
  for (const auto& [where, value] : before) {
    if (where == probe) continue;
    const auto found = after.find(where);
    Check(found != after.end() && found->second == value);
  }
  Check(after.count(probe) == 1 && after.at(probe).first == reg::Type::Dword);
  Check(after.size() <= before.size() + 1);
  return 0;
}
