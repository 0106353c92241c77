/*
 * Uses the control as a host would: take the class factory from the module, create the object,
 * tell it the page's URL through its site, then call members directly or by dispatch id. What a
 * page may do follows from that URL and the domain list in the registry. Starts go to a replaced
 * spawner that appends the arguments to started_, which separates a refused call from one that
 * started something. The module is a single shared instance, so the fixture calls Term on it
 * before and after a test.
 */
#include "launchers/sharemanager/IENorvExtension.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launchers/RegistryFixture.h"
#include "platform/Shell.h"

namespace {

using namespace norvsm;

// An https page on a subdomain of example.com, which the fixture puts on the allow-list.
const char kAllowed[] = "https://meet.example.com/meeting/42";

// The control as a page gets it, on the page at pageUrl; what it would
// start is recorded instead of started.
class IENorvExtensionTest : public launcherstest::RegistryFixture {
 protected:
  // Term drops what an earlier test left in the module, such as the version it keeps. The spawner
  // is replaced before any control exists; it returns a process id without starting anything, so a
  // start counts as successful.
  IENorvExtensionTest() {
    CNORVShareManagerModule::Instance().Term();
    previous_ = plat::shell::SetSpawner([this](const std::vector<std::string>& argv) {
      started_.push_back(argv);
      return pid_t{4242};
    });
    SetClassText("NORVSharePath", "/opt/norv/Norv_Zederid");
    SetClassText("NorvShareDomains", "example.com, other.example.net");
  }
  // The spawner has to be put back because the recording one points at this fixture.
  ~IENorvExtensionTest() override {
    for (IUnknown* object : objects_) object->Release();
    plat::shell::SetSpawner(previous_);
    CNORVShareManagerModule::Instance().Term();
  }

  // objects_ owns the returned reference until teardown, so callers use the control without
  // releasing it. The IOleObject reference serves only to set the page and is given back at once.
  IIENorvExtension* Control(const std::string& pageUrl) {
    void* found = nullptr;
    EXPECT_EQ(CNORVShareManagerModule::Instance().GetClassObject(kClsidIENorvExtension, kIidIClassFactory, &found),
              kOk);
    auto* factory = static_cast<IClassFactory*>(found);
    EXPECT_EQ(factory->CreateInstance(nullptr, kIidIIENorvExtension, &found), kOk);
    auto* control = static_cast<IIENorvExtension*>(found);
    objects_.push_back(control);
    EXPECT_EQ(control->QueryInterface(kIidIOleObject, &found), kOk);
    auto* site = static_cast<IOleObject*>(found);
    site->SetClientSite(pageUrl);
    site->Release();
    return control;
  }

  static std::int32_t Native(IIENorvExtension* control, const std::u16string& text) {
    // Preset to a value that is no expected result, so a call that returns 0 or 33 without storing
    // it fails the comparison.
    std::int32_t code = -1;
    EXPECT_EQ(control->StartNative(&text, &code), code);
    return code;
  }

  std::vector<std::vector<std::string>> started_;
  plat::shell::Spawner previous_;
  std::vector<IUnknown*> objects_;
};

TEST_F(IENorvExtensionTest, AnAllowedPageStartsTheClientWithAValidatedLaunchUrlOnly) {
  IIENorvExtension* control = Control(kAllowed);
  std::int32_t code = 0;
  // 33 reports a start that worked and 0 a refused call; the return value and the out parameter
  // must agree.
  EXPECT_EQ(control->StartNorvShare(&code), 33);
  EXPECT_EQ(code, 33);
  EXPECT_EQ(control->StartNative(nullptr, &code), 33);

  // Accepted text is percent-encoded from its UTF-8 bytes: U+00E9 is C3 A9 and becomes %C3%A9,
  // U+0100 is C4 80 and becomes %C4%80. The refused rows hold spaces, command-line options, plain
  // http, a host off the list, and surrogates without a partner, which have no UTF-8 form.
  struct Case {
    std::u16string text;
    std::vector<std::string> argv;  // empty: nothing starts
  } cases[] = {
      {u"https://meet.example.com/join?id=7", {"/opt/norv/Norv_Zederid", "https://meet.example.com/join?id=7"}},
      // Taken as UTF-8, then percent-encoded as the client takes it.
      {u"https://meet.example.com/r\u00e9union", {"/opt/norv/Norv_Zederid", "https://meet.example.com/r%C3%A9union"}},
      // Not cut at the NUL its low byte would give.
      {u"https://meet.example.com/\u0100x", {"/opt/norv/Norv_Zederid", "https://meet.example.com/%C4%80x"}},
      {u"https://x.other.example.net/", {"/opt/norv/Norv_Zederid", "https://x.other.example.net/"}},
      {u"ab \u00e9", {}},
      {u"a b", {}},
      {u"-lyncuri x", {}},
      {u"-tray", {}},
      {u"http://meet.example.com/join", {}},
      {u"https://evil.example.org/join", {}},
      {u"https://meet.example.com/\xD800x", {}},  // an unpaired surrogate
      {u"https://meet.example.com/\xDC00", {}},
  };
  for (const Case& c : cases) {
    // Drops the starts of the calls above and of earlier rows, so started_ holds this row's alone.
    started_.clear();
    const std::int32_t got = Native(control, c.text);
    if (c.argv.empty()) {
      EXPECT_EQ(got, 0);
      EXPECT_TRUE(started_.empty());
    } else {
      EXPECT_EQ(got, 33);
      EXPECT_EQ(started_, std::vector<std::vector<std::string>>{c.argv});
    }
  }
}

TEST_F(IENorvExtensionTest, PagesOffTheAllowListStartNothingAndLearnNothing) {
  SetClassText("NorvShareVersion", "3.1.4");
  // Near misses: the right host without https, a listed name used as the front of another domain,
  // a host off the list, a local file and no URL at all.
  for (const char* page : {"http://meet.example.com/", "https://meet.example.com.evil.net/", "https://example.org/",
                           "file:///tmp/page.html", ""}) {
    SCOPED_TRACE(page);
    IIENorvExtension* control = Control(page);
    std::int32_t code = -1;
    EXPECT_EQ(control->StartNorvShare(&code), 0);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(Native(control, u"https://meet.example.com/join"), 0);
    // Preset so that an empty text afterwards proves the call wrote it. A refused page gets kOk
    // with an empty version, not an error.
    std::u16string version = u"x";
    EXPECT_EQ(control->get_Version(&version), kOk);
    EXPECT_EQ(version, u"");
  }
  EXPECT_TRUE(started_.empty());

  // Without the installer's allow-list no page may call.
  plat::registry::Key::DeleteTree(plat::registry::Root::CurrentUser, ClassPath("NorvShareDomains"));
  IIENorvExtension* control = Control(kAllowed);
  std::int32_t code = -1;
  EXPECT_EQ(control->StartNorvShare(&code), 0);
  EXPECT_TRUE(started_.empty());
}

TEST_F(IENorvExtensionTest, TheVersionReadFirstIsKeptForTheLibrarysLife) {
  // The bytes C3 A9 are UTF-8 and come back as the single UTF-16 unit U+00E9.
  SetClassText("NorvShareVersion", "3.1.4 \xc3\xa9");
  IIENorvExtension* control = Control(kAllowed);
  std::u16string version;
  EXPECT_EQ(control->get_Version(&version), kOk);
  EXPECT_EQ(version, u"3.1.4 \u00e9");
  SetClassText("NorvShareVersion", "9.9");
  // A new control still returns the old text, so the version is kept outside the single control.
  EXPECT_EQ(Control(kAllowed)->get_Version(&version), kOk);
  EXPECT_EQ(version, u"3.1.4 \u00e9");
  // Term forgets the kept version; the control made earlier lives on and reads the registry anew.
  CNORVShareManagerModule::Instance().Term();
  EXPECT_EQ(control->get_Version(&version), kOk);
  EXPECT_EQ(version, u"9.9");
}

TEST_F(IENorvExtensionTest, AMissingClientPathReportsTheStartsFailure) {
  plat::shell::SetSpawner(previous_);  // the real start
  // The page is allowed, so the call passes the page check and fails at the start itself. That
  // failure lies in 1 to 32, apart from 0 for a refusal and 33 for success.
  plat::registry::Key::DeleteTree(plat::registry::Root::CurrentUser, ClassPath("NORVSharePath"));
  std::int32_t code = -1;
  const HRESULT hr = Control(kAllowed)->StartNorvShare(&code);
  EXPECT_EQ(hr, code);
  EXPECT_GT(code, 0);
  EXPECT_LE(code, 32);
}

TEST_F(IENorvExtensionTest, ScriptCallsReachTheMembersByDispatchId) {
  SetClassText("NorvShareVersion", "1.2");
  IIENorvExtension* control = Control(kAllowed);
  Variant result;
  EXPECT_EQ(control->Invoke(kDispStartNorvShare, {}, &result), 33);
  EXPECT_EQ(std::get<std::int32_t>(result), 33);
  EXPECT_EQ(control->Invoke(kDispVersion, {}, &result), kOk);
  EXPECT_EQ(std::get<std::u16string>(result), u"1.2");
  EXPECT_EQ(control->Invoke(kDispStartNative, {Variant{std::u16string(u"https://meet.example.com/j")}}, &result), 33);
  // An empty Variant means no URL, so the client is started with its path as the sole argument.
  EXPECT_EQ(control->Invoke(kDispStartNative, {Variant{std::monostate{}}}, &result), 33);
  EXPECT_EQ(started_.size(), 3u);
  EXPECT_EQ(started_[1], (std::vector<std::string>{"/opt/norv/Norv_Zederid", "https://meet.example.com/j"}));
  EXPECT_EQ(started_[2], (std::vector<std::string>{"/opt/norv/Norv_Zederid"}));

  EXPECT_EQ(control->Invoke(99, {}, &result), kMemberNotFound);
  EXPECT_EQ(control->Invoke(kDispStartNative, {Variant{std::int32_t{5}}}, &result), kTypeMismatch);
  EXPECT_EQ(control->Invoke(kDispStartNorvShare, {Variant{std::int32_t{5}}}, &result), kBadParamCount);
  // Still three: the unknown id, the wrong argument type and the surplus argument were turned down
  // before anything started.
  EXPECT_EQ(started_.size(), 3u);
}

// A page's body records the colour it is given; anything else has no body.
class Body final : public IBody {
 public:
  // Hands out a pointer without counting it, because the object lives on the test's stack and its
  // count is fixed.
  HRESULT QueryInterface(const Guid& iid, void** object) override {
    *object = iid == kIidIBody ? static_cast<IBody*>(this) : nullptr;
    return *object ? kOk : kNoInterface;
  }
  std::uint32_t AddRef() override { return 1; }
  std::uint32_t Release() override { return 1; }
  HRESULT put_bgColor(const Variant& color) override {
    // std::get throws when the colour is not a text.
    colour = std::get<std::u16string>(color);
    return kOk;
  }
  std::u16string colour;
};

// Refuses every interface, IBody included. It serves as a clicked element that is no body, and as
// the outer object in the aggregation check.
class NotABody final : public IUnknown {
 public:
  HRESULT QueryInterface(const Guid&, void** object) override {
    *object = nullptr;
    return kNoInterface;
  }
  std::uint32_t AddRef() override { return 1; }
  std::uint32_t Release() override { return 1; }
};

TEST_F(IENorvExtensionTest, TheWindowHostsTheLibrarysPageWhoseClickColoursTheBody) {
  void* found = nullptr;
  IIENorvExtension* control = Control(kAllowed);
  ASSERT_EQ(control->QueryInterface(kIidIOleObject, &found), kOk);
  auto* site = static_cast<IOleObject*>(found);
  // Teardown releases this reference, since the site is used to the end of the test.
  objects_.push_back(site);
  IDispatch* external = nullptr;
  EXPECT_EQ(site->GetExternal(&external), kFail);

  // The hosted page's URL contains the module path, so an empty path gives no window. The failed
  // attempt does not prevent the later one.
  CNORVShareManagerModule::Instance().SetModulePath("");
  EXPECT_EQ(site->CreateControlWindow(), kFail);
  CNORVShareManagerModule::Instance().SetModulePath("/opt/norv/libNORVShareManager.so");
  ASSERT_EQ(site->CreateControlWindow(), kOk);
  // The path's own leading slash makes the third one after "res:", and /104 follows the path.
  EXPECT_EQ(site->HostedUrl(), "res:///opt/norv/libNORVShareManager.so/104");

  ASSERT_EQ(site->GetExternal(&external), kOk);
  objects_.push_back(external);
  Body body;
  NotABody other;
  // A click on something that is no body still returns kOk and colours nothing.
  EXPECT_EQ(external->Invoke(kDispOnClick, {Variant{static_cast<IUnknown*>(&other)}, Variant{std::u16string(u"red")}},
                             nullptr),
            kOk);
  EXPECT_EQ(body.colour, u"");
  EXPECT_EQ(external->Invoke(kDispOnClick, {Variant{static_cast<IUnknown*>(&body)}, Variant{std::u16string(u"#00ff00")}},
                             nullptr),
            kOk);
  EXPECT_EQ(body.colour, u"#00ff00");
}

TEST_F(IENorvExtensionTest, TheLibraryMayUnloadOnlyWithNoObjectOrLockLeft) {
  auto& module = CNORVShareManagerModule::Instance();
  EXPECT_EQ(module.CanUnloadNow(), kOk);
  IIENorvExtension* control = Control(kAllowed);
  EXPECT_EQ(module.CanUnloadNow(), kFalse);
  // Emptying the list leaves the one reference to this test; otherwise teardown would release the
  // control a second time.
  objects_.clear();
  control->Release();
  EXPECT_EQ(module.CanUnloadNow(), kOk);

  void* found = nullptr;
  ASSERT_EQ(module.GetClassObject(kClsidIENorvExtension, kIidIClassFactory, &found), kOk);
  auto* factory = static_cast<IClassFactory*>(found);
  // A lock keeps the library loaded with no control alive. The factory pointer itself does not
  // count: after the unlock the answer is kOk while it is still held.
  factory->LockServer(true);
  EXPECT_EQ(module.CanUnloadNow(), kFalse);
  factory->LockServer(false);
  EXPECT_EQ(module.CanUnloadNow(), kOk);

  // An interface id names no class here, and the out pointer is cleared along with the error.
  EXPECT_EQ(module.GetClassObject(kIidIUnknown, kIidIClassFactory, &found), kClassNotAvailable);
  EXPECT_EQ(found, nullptr);
  NotABody outer;
  EXPECT_EQ(factory->CreateInstance(&outer, kIidIUnknown, &found), kNoAggregation);
  EXPECT_EQ(factory->CreateInstance(nullptr, kIidIBody, &found), kNoInterface);
  // Neither failed creation left an object counted.
  EXPECT_EQ(module.CanUnloadNow(), kOk);
}

TEST(GuidTest, TextsParseOnlyInTheirOneForm) {
  Guid guid;
  // Parsing accepts small letters, while GuidText writes capitals, so a text need not come back
  // letter for letter.
  ASSERT_TRUE(ParseGuid("{cff3f401-4da6-48be-9f16-6066cfa9374c}", guid));
  EXPECT_EQ(guid, kClsidIENorvExtension);
  EXPECT_EQ(GuidText(guid), "{CFF3F401-4DA6-48BE-9F16-6066CFA9374C}");
  // In turn: empty, no braces, a digit short, a digit too many, a plus in place of a dash, and G,
  // which is no hexadecimal digit.
  for (const char* bad : {"", "CFF3F401-4DA6-48be-9F16-6066CFA9374C", "{CFF3F401-4DA6-48be-9F16-6066CFA9374}",
                          "{CFF3F401-4DA6-48be-9F16-6066CFA9374CC}", "{CFF3F401+4DA6-48be-9F16-6066CFA9374C}",
                          "{CFF3F401-4DA6-48be-9F16-6066CFA9374G}"})
    EXPECT_FALSE(ParseGuid(bad, guid)) << bad;
}

}  // namespace
