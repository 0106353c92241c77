/*
 * Implements the scriptable control that starts the client for web pages, the object its hosted
 * page talks to, and the factory and module that hand them out. A caller gets the factory from
 * GetClassObject, creates a control, tells it the document's address through SetClientSite and
 * then calls it directly or through Invoke. The three script calls check that address against the
 * registry's allow-list before they start the client or give its version. Live objects and server
 * locks share the module's one lock count.
 */
#include "launchers/sharemanager/IENorvExtension.h"

#include <algorithm>

#include "gui/UpdaterSettings.h"
#include "launchers/sharemanager/ControlRegistry.h"
#include "platform/DomainList.h"
#include "platform/Shell.h"
#include "platform/Text.h"

namespace norvsm {

namespace {

// The hosts whose https pages may call the control, as the installer wrote
// them beside the client's path; without that value no page may.
std::vector<std::string> AllowedDomains() {
  return plat::http::ParseDomainList(ReadControlRegistryValue(kControlClassId, "NorvShareDomains"));
}

// UTF-16 from script to UTF-8 for the client's command line; false for an
// unpaired surrogate, which names no character.
bool ToUtf8(const std::u16string& text, std::string& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A high half must be followed by a low half, and both are stepped over together: D83D DE00
      // passes, D83D alone or at the end fails.
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  out = plat::text::Utf16ToUtf8(text);
  return true;
}

// Reference counting shared by the two objects: each live object holds the
// module, so the library is not unloaded under it.
template <typename Base>
class Counted : public Base {
 public:
  Counted() { CNORVShareManagerModule::Instance().Lock(); }
  virtual ~Counted() { CNORVShareManagerModule::Instance().Unlock(); }
  std::uint32_t AddRef() override { return ++refs_; }
  std::uint32_t Release() override {
    // The count is kept in a local because the object may be gone by the time it is returned.
    const std::uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  // Starts at 1: whoever calls new owns that reference and must Release it.
  std::atomic<std::uint32_t> refs_{1};
};

class CIENorvExtensionUI final : public Counted<IIENorvExtensionUI> {
 public:
  HRESULT QueryInterface(const Guid& iid, void** object) override {
    if (object == nullptr) return kPointer;
    *object = nullptr;
    if (iid != kIidIUnknown && iid != kIidIDispatch && iid != kIidIIENorvExtensionUI) return kNoInterface;
    *object = static_cast<IIENorvExtensionUI*>(this);
    AddRef();
    return kOk;
  }

  HRESULT Invoke(std::int32_t dispid, const std::vector<Variant>& args, Variant* result) override {
    if (dispid != kDispOnClick) return kMemberNotFound;
    if (args.size() != 2) return kBadParamCount;
    IUnknown* const* body = std::get_if<IUnknown*>(&args[0]);
    // An empty argument stands for no body and is accepted; any other type that isn't an object is
    // a mismatch.
    if (body == nullptr && !std::holds_alternative<std::monostate>(args[0])) return kTypeMismatch;
    if (result != nullptr) *result = std::monostate{};
    return OnClick(body ? *body : nullptr, args[1]);
  }

  HRESULT OnClick(IUnknown* pdispBody, const Variant& varColor) override {
    if (pdispBody == nullptr) return kOk;
    void* found = nullptr;
    // A body without this interface is passed over and the click still succeeds. A successful
    // query adds a reference, hence the Release after the colour is set.
    if (pdispBody->QueryInterface(kIidIBody, &found) == kOk && found != nullptr) {
      auto* body = static_cast<IBody*>(found);
      body->put_bgColor(varColor);
      body->Release();
    }
    return kOk;
  }
};

class CIENorvExtension final : public Counted<IIENorvExtension>, public IOleObject {
 public:
  ~CIENorvExtension() override {
    if (external_ != nullptr) external_->Release();
  }

  HRESULT QueryInterface(const Guid& iid, void** object) override {
    if (object == nullptr) return kPointer;
    *object = nullptr;
    // The cast matters: the two bases lie at different addresses in the object. IUnknown is
    // answered with the same pointer each time, so callers can compare identities.
    if (iid == kIidIUnknown || iid == kIidIDispatch || iid == kIidIIENorvExtension) {
      *object = static_cast<IIENorvExtension*>(this);
    } else if (iid == kIidIOleObject) {
      *object = static_cast<IOleObject*>(this);
    } else {
      return kNoInterface;
    }
    Counted<IIENorvExtension>::AddRef();
    return kOk;
  }
  // Overrides the counting of both bases, so a reference taken through one interface can be
  // released through the other.
  std::uint32_t AddRef() override { return Counted<IIENorvExtension>::AddRef(); }
  std::uint32_t Release() override { return Counted<IIENorvExtension>::Release(); }

  HRESULT Invoke(std::int32_t dispid, const std::vector<Variant>& args, Variant* result) override {
    Variant ignored;
    // A caller may pass no result; the cases can then write to a dummy without checking.
    Variant& out = result ? *result : ignored;
    switch (dispid) {
      case kDispStartNorvShare: {
        if (!args.empty()) return kBadParamCount;
        std::int32_t code = 0;
        const HRESULT hr = StartNorvShare(&code);
        out = code;
        return hr;
      }
      case kDispVersion: {
        if (!args.empty()) return kBadParamCount;
        std::u16string version;
        const HRESULT hr = get_Version(&version);
        out = version;
        return hr;
      }
      case kDispStartNative: {
        if (args.size() > 1) return kBadParamCount;
        const std::u16string* text = nullptr;
        if (!args.empty()) {
          text = std::get_if<std::u16string>(&args[0]);
          if (text == nullptr && !std::holds_alternative<std::monostate>(args[0])) return kTypeMismatch;
        }
        std::int32_t code = 0;
        const HRESULT hr = StartNative(text, &code);
        out = code;
        return hr;
      }
      default:
        return kMemberNotFound;
    }
  }

  // A refused call starts nothing and answers 0, which no start gives.
  HRESULT StartNorvShare(std::int32_t* resultCode) override {
    if (resultCode == nullptr) return kPointer;
    *resultCode = Allowed() ? Start({}) : 0;
    // The start code is returned twice, through the pointer and as the HRESULT, and Invoke passes
    // both on.
    return *resultCode;
  }

  HRESULT get_Version(std::u16string* retval) override {
    if (retval == nullptr) return kPointer;
    retval->clear();
    // A refused page gets kOk with an empty text, so the answer alone doesn't tell a refusal from
    // a missing version.
    if (!Allowed()) return kOk;
    *retval = CNORVShareManagerModule::Instance().CachedVersion(
        [] { return plat::text::Utf8ToUtf16(ReadControlRegistryValue(kControlClassId, "NorvShareVersion")); });
    return kOk;
  }

  // The client takes one launch address on a host of the allow-list, and
  // nothing else: a page could otherwise start it with options of its own.
  HRESULT StartNative(const std::u16string* startArg, std::int32_t* returnCode) override {
    if (returnCode == nullptr) return kPointer;
    *returnCode = 0;
    if (!Allowed()) return 0;
    // No address means a plain start of the client without arguments, as in StartNorvShare.
    if (startArg == nullptr || startArg->empty()) {
      *returnCode = Start({});
      return *returnCode;
    }
    std::string text;
    if (!ToUtf8(*startArg, text)) return 0;
    // The client gets the string the validation returned, not the page's own text. An empty one
    // means refusal: nothing starts and both results stay 0.
    const std::string url = ValidatedLaunchUrl(text, AllowedDomains());
    if (url.empty()) return 0;
    *returnCode = Start({url});
    return *returnCode;
  }

  HRESULT SetClientSite(const std::string& documentUrl) override {
    // Each later permission check uses this address, so it must be set before script calls can
    // succeed.
    documentUrl_ = documentUrl;
    return kOk;
  }

  // The window's hosted page comes from the library itself, and the page's
  // external object is the control's page object.
  HRESULT CreateControlWindow() override {
    const std::string module = CNORVShareManagerModule::Instance().ModulePath();
    if (module.empty()) return kFail;
    // Made once and kept when the window is created again. Its first reference belongs to the
    // control, whose destructor releases it.
    if (external_ == nullptr) external_ = new CIENorvExtensionUI;
    hostedUrl_ = "res://" + module + "/104";
    return kOk;
  }
  std::string HostedUrl() const override { return hostedUrl_; }
  HRESULT GetExternal(IDispatch** external) override {
    if (external == nullptr) return kPointer;
    *external = external_;
    // Before CreateControlWindow there is no page object: the caller gets null and kFail.
    if (external_ == nullptr) return kFail;
    external_->AddRef();
    return kOk;
  }

 private:
  bool Allowed() const {
    // Worked out afresh on each call, so a changed allow-list or document address counts at once.
    // An address that yields no https host is refused before the list is read.
    const std::string host = HttpsHostOf(documentUrl_);
    return !host.empty() && plat::http::HostInDomains(host, AllowedDomains());
  }

  static std::int32_t Start(const std::vector<std::string>& args) {
    // Read at each start, so a new client path is used without creating the control again.
    const std::string path = ReadControlRegistryValue(kControlClassId, "NORVSharePath");
    return plat::shell::Spawn(path, args, "", true).code;
  }

  std::string documentUrl_;
  std::string hostedUrl_;
  CIENorvExtensionUI* external_ = nullptr;
};

class ClassFactory final : public IClassFactory {
 public:
  HRESULT QueryInterface(const Guid& iid, void** object) override {
    if (object == nullptr) return kPointer;
    *object = nullptr;
    if (iid != kIidIUnknown && iid != kIidIClassFactory) return kNoInterface;
    *object = static_cast<IClassFactory*>(this);
    return kOk;
  }
  // The factory lives as long as the library.
  std::uint32_t AddRef() override { return 2; }
  // Fixed, non-zero counts: the factory is a static object and must never be deleted by a Release.
  std::uint32_t Release() override { return 1; }

  HRESULT CreateInstance(IUnknown* outer, const Guid& iid, void** object) override {
    if (object == nullptr) return kPointer;
    *object = nullptr;
    if (outer != nullptr) return kNoAggregation;
    auto* control = new CIENorvExtension;
    const HRESULT hr = control->QueryInterface(iid, object);
    // Drops the creator's reference. After a successful query the count goes from 2 to 1 and the
    // caller owns the control; after a failed one it goes from 1 to 0 and the control is deleted.
    control->Release();
    return hr;
  }
  HRESULT LockServer(bool lock) override {
    if (lock) {
      CNORVShareManagerModule::Instance().Lock();
    } else {
      CNORVShareManagerModule::Instance().Unlock();
    }
    return kOk;
  }
};

}  // namespace

CNORVShareManagerModule& CNORVShareManagerModule::Instance() {
  // Made on first use, and the language lets just one thread make it.
  static CNORVShareManagerModule module;
  return module;
}

void CNORVShareManagerModule::SetModulePath(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  path_ = path;
}

std::string CNORVShareManagerModule::ModulePath() const {
  // The lock covers the copying of the string, so a SetModulePath on another thread can't change
  // it halfway.
  std::lock_guard<std::mutex> lock(mutex_);
  return path_;
}

HRESULT CNORVShareManagerModule::GetClassObject(const Guid& clsid, const Guid& iid, void** object) {
  if (object == nullptr) return kPointer;
  *object = nullptr;
  if (clsid != kClsidIENorvExtension) return kClassNotAvailable;
  // One factory serves all requests. It takes no module lock of its own, so a caller that keeps
  // only the factory needs LockServer to hold the library.
  static ClassFactory factory;
  return factory.QueryInterface(iid, object);
}

void CNORVShareManagerModule::Term() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Forgets the kept version text; the module path stays.
  version_.reset();
}

}  // namespace norvsm
