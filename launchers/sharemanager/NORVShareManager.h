#pragma once
// The browser control's binary face: what a page host that loads
// libNORVShareManager.so sees of it. A meeting page creates the control by
// its class id and calls it to start the installed client or to read the
// client's version; the client's installer writes both under the control's
// class key. No browser hosts such controls here, so the object model is a
// small one of our own in the shape of the original: reference-counted
// interfaces found by interface id, results as 32-bit codes (0 success,
// negative failure), script calls through Invoke with a dispatch id.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace norvsm {

using HRESULT = std::int32_t;
constexpr HRESULT kOk = 0;
constexpr HRESULT kFalse = 1;
constexpr HRESULT kNotImplemented = static_cast<HRESULT>(0x80004001);
constexpr HRESULT kNoInterface = static_cast<HRESULT>(0x80004002);
constexpr HRESULT kPointer = static_cast<HRESULT>(0x80004003);
constexpr HRESULT kFail = static_cast<HRESULT>(0x80004005);
constexpr HRESULT kNoAggregation = static_cast<HRESULT>(0x80040110);
constexpr HRESULT kClassNotAvailable = static_cast<HRESULT>(0x80040111);
constexpr HRESULT kMemberNotFound = static_cast<HRESULT>(0x80020003);
constexpr HRESULT kTypeMismatch = static_cast<HRESULT>(0x80020005);
constexpr HRESULT kBadParamCount = static_cast<HRESULT>(0x8002000E);
// A registry error number as a result code.
constexpr HRESULT FromWin32(long error) {
  return error == 0 ? kOk : static_cast<HRESULT>(0x80070000u | (static_cast<std::uint32_t>(error) & 0xFFFFu));
}

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::uint8_t data4[8] = {};
};
bool operator==(const Guid& a, const Guid& b);
inline bool operator!=(const Guid& a, const Guid& b) { return !(a == b); }
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in any case; false for anything else.
bool ParseGuid(const std::string& text, Guid& out);
// Upper-case, with braces.
std::string GuidText(const Guid& guid);

// The identifiers the control is known by.
extern const Guid kLibidNORVShareManagerLib;
extern const Guid kClsidIENorvExtension;
extern const Guid kIidIIENorvExtension;
extern const Guid kIidIIENorvExtensionUI;
extern const Guid kAppIdNORVShareManager;
extern const Guid kIidIUnknown;
extern const Guid kIidIDispatch;
extern const Guid kIidIClassFactory;
extern const Guid kIidIOleObject;
extern const Guid kIidIBody;

// Dispatch ids of the script calls.
constexpr std::int32_t kDispStartNorvShare = 1;
constexpr std::int32_t kDispVersion = 2;
constexpr std::int32_t kDispStartNative = 3;
constexpr std::int32_t kDispOnClick = 0x60020000;

class IUnknown;
// A script value: nothing (an absent argument), a number, a text, an object.
using Variant = std::variant<std::monostate, std::int32_t, std::u16string, IUnknown*>;

class IUnknown {
 public:
  virtual HRESULT QueryInterface(const Guid& iid, void** object) = 0;
  virtual std::uint32_t AddRef() = 0;
  virtual std::uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;
};

class IDispatch : public IUnknown {
 public:
  // Calls the member dispid with the script's arguments in order.
  virtual HRESULT Invoke(std::int32_t dispid, const std::vector<Variant>& args, Variant* result) = 0;

 protected:
  ~IDispatch() = default;
};

class IClassFactory : public IUnknown {
 public:
  virtual HRESULT CreateInstance(IUnknown* outer, const Guid& iid, void** object) = 0;
  virtual HRESULT LockServer(bool lock) = 0;

 protected:
  ~IClassFactory() = default;
};

// The control's own calls.
class IIENorvExtension : public IDispatch {
 public:
  virtual HRESULT StartNorvShare(std::int32_t* resultCode) = 0;
  virtual HRESULT get_Version(std::u16string* retval) = 0;
  // startArg null: no argument.
  virtual HRESULT StartNative(const std::u16string* startArg, std::int32_t* returnCode) = 0;

 protected:
  ~IIENorvExtension() = default;
};

// The page's body, as far as the control's page object touches it.
class IBody : public IUnknown {
 public:
  virtual HRESULT put_bgColor(const Variant& color) = 0;

 protected:
  ~IBody() = default;
};

class IIENorvExtensionUI : public IDispatch {
 public:
  virtual HRESULT OnClick(IUnknown* pdispBody, const Variant& varColor) = 0;

 protected:
  ~IIENorvExtensionUI() = default;
};

// What the page host does with the control: tell it the page it sits on
// (the address the control's calls are judged by) and make its window.
class IOleObject : public IUnknown {
 public:
  virtual HRESULT SetClientSite(const std::string& documentUrl) = 0;
  virtual HRESULT CreateControlWindow() = 0;
  // The address the window's hosted page was sent to; "" before.
  virtual std::string HostedUrl() const = 0;
  // The hosted page's external object (an IIENorvExtensionUI), with a
  // reference for the caller; kFail before the window exists.
  virtual HRESULT GetExternal(IDispatch** external) = 0;

 protected:
  ~IOleObject() = default;
};

}  // namespace norvsm

// The library's four exports, looked up by name.
extern "C" {
norvsm::HRESULT DllCanUnloadNow();
norvsm::HRESULT DllGetClassObject(const norvsm::Guid* clsid, const norvsm::Guid* iid, void** object);
norvsm::HRESULT DllRegisterServer();
norvsm::HRESULT DllUnregisterServer();
}
