// norvsharemanager-host: a page host for the browser control. It loads
// libNORVShareManager.so, sits the control on a page address and plays the
// page's calls given on the command line, one answer line each:
//
//   norvsharemanager-host LIBRARY PAGE_URL COMMAND...
//     register | unregister     the library's registration
//     start                     StartNorvShare
//     native TEXT | native-none StartNative with TEXT (UTF-8) or no argument
//     version                   the Version property
//     window                    creates the control's window
//     click COLOR               the hosted page's OnClick on its body (after window)
//     canunload                 DllCanUnloadNow, once the control is gone
//
// Exit status: 0 when every command ran, 1 when one failed to run, 2 for a
// bad command line or library.

#include <dlfcn.h>

#include <cstdio>
#include <string>
#include <vector>

#include "launchers/sharemanager/NORVShareManager.h"

namespace {

using namespace norvsm;

std::u16string FromUtf8(const std::string& text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const int extra = lead < 0x80 ? 0 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : -1;
    if (extra < 0 || i + std::size_t(extra) >= text.size() + (extra == 0 ? 1 : 0)) {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    char32_t c = extra == 0 ? lead : lead & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) c = c << 6 | (static_cast<unsigned char>(text[i + std::size_t(k)]) & 0x3F);
    i += std::size_t(extra) + 1;
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::string ToUtf8(const std::u16string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The page's body: prints the colour it is given.
class Body final : public IBody {
 public:
  HRESULT QueryInterface(const Guid& iid, void** object) override {
    *object = (iid == kIidIBody || iid == kIidIUnknown) ? static_cast<IBody*>(this) : nullptr;
    return *object ? kOk : kNoInterface;
  }
  std::uint32_t AddRef() override { return 1; }
  std::uint32_t Release() override { return 1; }
  HRESULT put_bgColor(const Variant& color) override {
    if (const auto* text = std::get_if<std::u16string>(&color)) std::printf("bgColor %s\n", ToUtf8(*text).c_str());
    return kOk;
  }
};

template <typename F>
F Symbol(void* library, const char* name) {
  return reinterpret_cast<F>(dlsym(library, name));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s LIBRARY PAGE_URL COMMAND...\n", argv[0]);
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
    return 2;
  }
  using Call = HRESULT (*)();
  using GetClass = HRESULT (*)(const Guid*, const Guid*, void**);
  const auto canUnload = Symbol<Call>(library, "DllCanUnloadNow");
  const auto getClass = Symbol<GetClass>(library, "DllGetClassObject");
  const auto registerServer = Symbol<Call>(library, "DllRegisterServer");
  const auto unregisterServer = Symbol<Call>(library, "DllUnregisterServer");
  if (!canUnload || !getClass || !registerServer || !unregisterServer) {
    std::fprintf(stderr, "%s lacks an entry point\n", argv[1]);
    return 2;
  }

  void* found = nullptr;
  if (getClass(&kClsidIENorvExtension, &kIidIClassFactory, &found) != kOk) return 2;
  auto* factory = static_cast<IClassFactory*>(found);
  if (factory->CreateInstance(nullptr, kIidIDispatch, &found) != kOk)
    return 2;
  auto* control = static_cast<IDispatch*>(found);
  factory->Release();
  IOleObject* site = nullptr;
  if (control->QueryInterface(kIidIOleObject, &found) == kOk) site = static_cast<IOleObject*>(found);
  if (site == nullptr) return 2;
  site->SetClientSite(argv[2]);

  int status = 0;
  const std::vector<std::string> args(argv + 3, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& command = args[i];
    Variant result;
    HRESULT hr = kOk;
    if (command == "register") {
      hr = registerServer();
      std::printf("register %d\n", hr);
    } else if (command == "unregister") {
      hr = unregisterServer();
      std::printf("unregister %d\n", hr);
    } else if (command == "start") {
      hr = control->Invoke(kDispStartNorvShare, {}, &result);
      std::printf("start %d\n", std::get<std::int32_t>(result));
    } else if ((command == "native" && i + 1 < args.size()) || command == "native-none") {
      std::vector<Variant> call;
      if (command == "native") call.push_back(FromUtf8(args[++i]));
      hr = control->Invoke(kDispStartNative, call, &result);
      std::printf("native %d\n", std::get<std::int32_t>(result));
    } else if (command == "version") {
      hr = control->Invoke(kDispVersion, {}, &result);
      std::printf("version %s\n", ToUtf8(std::get<std::u16string>(result)).c_str());
    } else if (command == "window") {
      hr = site->CreateControlWindow();
      std::printf("window %s\n", site->HostedUrl().c_str());
    } else if (command == "click" && i + 1 < args.size()) {
      // As the window's hosted page calls it: through its external object.
      // The colour is the command's own even when the call cannot be made.
      const std::string& color = args[++i];
      IDispatch* external = nullptr;
      hr = site->GetExternal(&external);
      if (hr == kOk) {
        Body body;
        std::vector<Variant> call(2);
        call[0] = static_cast<IUnknown*>(&body);
        call[1] = FromUtf8(color);
        hr = external->Invoke(kDispOnClick, call, nullptr);
        external->Release();
      }
      std::printf("click %d\n", hr);
    } else if (command == "canunload") {
      continue;  // answered at the end, once the control is gone
    } else {
      std::fprintf(stderr, "unknown command %s\n", command.c_str());
      return 2;
    }
    if (hr < 0) status = 1;
    std::fflush(stdout);
  }
  site->Release();
  control->Release();
  for (const std::string& command : args)
    if (command == "canunload") std::printf("canunload %d\n", canUnload());
  return status;
}
