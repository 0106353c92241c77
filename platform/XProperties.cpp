/*
 * Turns raw window properties into typed values and strings, and sends property changes and client
 * messages. Reads go through Read, which copies Xlib's buffer into a Raw; Longs then unpacks
 * 32-bit items, while ValueOf makes the PropertyValue that TitleOf and ClassNameOf interpret
 * without reading the window themselves. Writes only queue requests on the display: nothing here
 * flushes it or waits to learn whether they succeeded.
 */
#include "platform/XProperties.h"

#include "platform/XRequests.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstring>

namespace plat::x11 {
namespace {

// One property's answer, with type being the one the server reports, which may differ from the one
// asked for. items counts items, not bytes.
struct Raw {
  Atom type = None;
  int format = 0;
  std::vector<unsigned char> bytes;  // format 32 items are longs in memory
  unsigned long items = 0;
};

// most counts 32-bit units, whatever the property's format, so the default reads up to 4 MiB; a
// longer property is returned up to that limit.
std::optional<Raw> Read(Display* display, Window window, Atom property, Atom type, long most = 1 << 20) {
  Atom actualType = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  // For a window that is gone this returns something other than Success only because the
  // process-wide error handler returns; Xlib's default one would end the process.
  if (XGetWindowProperty(display, window, property, 0, most, False, type, &actualType, &format, &items, &after,
                         &data) != Success) {
    return std::nullopt;
  }
  // None means the window has no such property. A property of another type than asked for passes
  // this check, with its real type and format but zero items.
  if (actualType == None) {
    if (data) XFree(data);
    return std::nullopt;
  }
  Raw raw;
  raw.type = actualType;
  raw.format = format;
  raw.items = items;
  // Xlib hands format 32 items over as longs, even where a long has 64 bits: three items then take
  // 24 bytes, not 12.
  const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
  if (data) raw.bytes.assign(data, data + unit * items);
  if (data) XFree(data);
  return raw;
}

// Absent, unreadable, empty and non-32-bit properties all come back as an empty vector, so callers
// can't tell them apart.
std::vector<long> Longs(const std::optional<Raw>& raw) {
  std::vector<long> out;
  // An empty property has no bytes to copy (and memcpy takes no null).
  if (!raw || raw->format != 32 || raw->items == 0) return out;
  out.resize(raw->items);
  std::memcpy(out.data(), raw->bytes.data(), raw->items * sizeof(long));
  return out;
}

// Latin-1 codes equal the first 256 Unicode code points, so two bytes are enough: 0xE9 becomes
// 0xC3 0xA9.
std::string Latin1ToUtf8(const std::vector<unsigned char>& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

// Needs a definite type: with AnyPropertyType the comparison below would never match and the
// result would always be empty.
std::vector<unsigned long> Property32(_XDisplay* display, std::uint64_t window, unsigned long property,
                                      unsigned long type, long most) {
  const auto raw = Read(display, window, property, type, most);
  if (!raw || raw->type != type) return {};
  const std::vector<long> items = Longs(raw);
  return std::vector<unsigned long>(items.begin(), items.end());
}

// Creates the atom when the server doesn't have it yet, so a name never interned before still
// gives a usable atom.
Atom Intern(Display* display, const char* name) { return XInternAtom(display, name, False); }

std::vector<long> Cardinals(Display* display, Window window, const char* property, Atom type) {
  return Longs(Read(display, window, Intern(display, property), type));
}

std::vector<Atom> Atoms(Display* display, Window window, const char* property) {
  const auto longs = Cardinals(display, window, property, XA_ATOM);
  return std::vector<Atom>(longs.begin(), longs.end());
}

std::vector<Window> Windows(Display* display, Window window, const char* property) {
  const auto longs = Cardinals(display, window, property, XA_WINDOW);
  return std::vector<Window>(longs.begin(), longs.end());
}

namespace {

// A format 16 property keeps its type and format but gets no items.
PropertyValue ValueOf(const std::optional<Raw>& raw) {
  PropertyValue value;
  if (!raw) return value;
  value.type = raw->type;
  value.format = raw->format;
  if (raw->format == 8) value.bytes = raw->bytes;
  if (raw->format == 32) value.longs = Longs(raw);
  return value;
}

}  // namespace

// A _NET_WM_NAME that is present but empty counts as a title and gives an empty string; WM_NAME is
// not consulted then.
std::optional<std::string> TitleOf(Display* display, const PropertyValue& netWmName, const PropertyValue& wmName) {
  const Atom utf8 = Intern(display, "UTF8_STRING");
  // A _NET_WM_NAME of another type reads as a type and no bytes: such a
  // window is named by its WM_NAME.
  if (netWmName.type == utf8 && netWmName.format == 8) return std::string(netWmName.bytes.begin(), netWmName.bytes.end());
  if (wmName.type == None || wmName.format != 8) return std::nullopt;
  if (wmName.type == utf8) return std::string(wmName.bytes.begin(), wmName.bytes.end());
  // Xlib's title setters store a name outside Latin-1 as COMPOUND_TEXT;
  // read as Latin-1 its escape sequences and charset bytes show as garbage.
  if (wmName.type == Intern(display, "COMPOUND_TEXT") && !wmName.bytes.empty()) {
    // XTextProperty takes a non-const pointer, hence the copy.
    std::vector<unsigned char> bytes = wmName.bytes;
    XTextProperty property{bytes.data(), wmName.type, 8, bytes.size()};
    char** list = nullptr;
    int count = 0;
    // A positive result counts characters that couldn't be converted and still yields a list; only
    // negative ones are errors, and those fall through to the Latin-1 reading.
    if (Xutf8TextPropertyToTextList(display, &property, &list, &count) >= Success && list) {
      std::string text;
      for (int i = 0; i < count; ++i) text += list[i];
      XFreeStringList(list);
      return text;
    }
  }
  return Latin1ToUtf8(wmName.bytes);
}

std::optional<std::string> ClassNameOf(const PropertyValue& wmClass) {
  if (wmClass.type == None || wmClass.format != 8) return std::nullopt;
  // "instance\0class\0"
  const auto& b = wmClass.bytes;
  const auto firstEnd = std::find(b.begin(), b.end(), '\0');
  if (firstEnd == b.end()) return std::nullopt;
  // A missing final NUL is tolerated: the class then runs to the end of the bytes.
  const auto secondEnd = std::find(firstEnd + 1, b.end(), '\0');
  return Latin1ToUtf8(std::vector<unsigned char>(firstEnd + 1, secondEnd));
}

std::optional<std::string> Title(Display* display, Window window) {
  const PropertyValue netWmName =
      ValueOf(Read(display, window, Intern(display, "_NET_WM_NAME"), Intern(display, "UTF8_STRING")));
  // Tried with an empty WM_NAME first, so the second property is only requested when the first
  // gives no title.
  if (auto title = TitleOf(display, netWmName, PropertyValue{})) return title;
  return TitleOf(display, netWmName, ValueOf(Read(display, window, XA_WM_NAME, AnyPropertyType)));
}

std::optional<std::string> ClassName(Display* display, Window window) {
  return ClassNameOf(ValueOf(Read(display, window, XA_WM_CLASS, XA_STRING)));
}

void SetAtoms(Display* display, Window window, const char* property, const std::vector<Atom>& atoms) {
  std::vector<long> values(atoms.begin(), atoms.end());
  SetCardinals(display, window, property, values, XA_ATOM);
}

// Format 32 data must be passed as an array of longs, whatever their size. An empty vector leaves
// the property present with no items; it does not delete it.
void SetCardinals(Display* display, Window window, const char* property, const std::vector<long>& values, Atom type) {
  XChangeProperty(display, window, Intern(display, property), type, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(values.data()), static_cast<int>(values.size()));
}

void SetUtf8(Display* display, Window window, const char* property, const std::string& text) {
  XChangeProperty(display, window, Intern(display, property), Intern(display, "UTF8_STRING"), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
}

bool HasAtom(Display* display, Window window, const char* property, const char* atomName) {
  const auto atoms = Atoms(display, window, property);
  return std::find(atoms.begin(), atoms.end(), Intern(display, atomName)) != atoms.end();
}

// The check window must name itself in the same property, so an id since reused by an unrelated
// window isn't taken for a window manager.
Window WindowManager(Display* display) {
  const Window root = DefaultRootWindow(display);
  const auto check = Windows(display, root, "_NET_SUPPORTING_WM_CHECK");
  if (check.empty() || check[0] == None) return None;
  // A stale property from a window manager that went: its window is gone.
  const auto again = Windows(display, check[0], "_NET_SUPPORTING_WM_CHECK");
  return !again.empty() && again[0] == check[0] ? check[0] : None;
}

void SendClientMessage(Display* display, Window target, Window about, const char* type, const std::vector<long>& data,
                       long mask) {
  XEvent event;
  // Zeroed so that data slots the caller leaves out are sent as 0; items past the fifth are
  // dropped.
  std::memset(&event, 0, sizeof event);
  event.xclient.type = ClientMessage;
  event.xclient.window = about;
  event.xclient.message_type = Intern(display, type);
  event.xclient.format = 32;
  for (std::size_t i = 0; i < data.size() && i < 5; ++i) event.xclient.data.l[i] = data[i];
  XSendEvent(display, target, False, mask, &event);
}

// The message goes to the root but names window as its subject. Without a second atom its slot is
// 0.
void SendState(Display* display, Window window, long action, const char* first, const char* second) {
  SendClientMessage(display, DefaultRootWindow(display), window, "_NET_WM_STATE",
                    {action, static_cast<long>(Intern(display, first)),
                     second ? static_cast<long>(Intern(display, second)) : 0L, 2L});
}

// The property's type is the WM_STATE atom itself, not CARDINAL. A stored Withdrawn state is also
// 0, so it reads the same as no property.
long WmState(Display* display, Window window) {
  const Atom wmState = Intern(display, "WM_STATE");
  const auto values = Cardinals(display, window, "WM_STATE", wmState);
  return values.empty() ? 0 : values[0];
}

}  // namespace plat::x11
