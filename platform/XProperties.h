#pragma once
// Reading and writing X window properties; private to the desktop layer
// (includes Xlib). Reads never wait for a client: they ask the server only.
// A window that is gone reads as nothing.

#include <X11/Xlib.h>

#include <optional>
#include <string>
#include <vector>

namespace plat::x11 {

Atom Intern(Display* display, const char* name);

std::vector<long> Cardinals(Display* display, Window window, const char* property, Atom type = 6 /*CARDINAL*/);
std::vector<Atom> Atoms(Display* display, Window window, const char* property);
std::vector<Window> Windows(Display* display, Window window, const char* property);
// _NET_WM_NAME, else WM_NAME (Latin-1 brought to UTF-8); nothing when neither
// can be read.
std::optional<std::string> Title(Display* display, Window window);
// The class part of WM_CLASS.
std::optional<std::string> ClassName(Display* display, Window window);

// A property as read, however it was asked for: its type (None when the
// window has no such property), format, and items (format 8 in bytes,
// format 32 in longs).
struct PropertyValue {
  Atom type = None;
  int format = 0;
  std::vector<unsigned char> bytes;
  std::vector<long> longs;
};
// The title from what _NET_WM_NAME (asked as UTF8_STRING) and WM_NAME (any
// type) read; the class part of what WM_CLASS read.
std::optional<std::string> TitleOf(Display* display, const PropertyValue& netWmName, const PropertyValue& wmName);
std::optional<std::string> ClassNameOf(const PropertyValue& wmClass);

void SetAtoms(Display* display, Window window, const char* property, const std::vector<Atom>& atoms);
void SetCardinals(Display* display, Window window, const char* property, const std::vector<long>& values,
                  Atom type = 6 /*CARDINAL*/);
void SetUtf8(Display* display, Window window, const char* property, const std::string& text);

bool HasAtom(Display* display, Window window, const char* property, const char* atomName);
// The EWMH window manager's check window, or None without one.
Window WindowManager(Display* display);
// A _NET_WM_STATE change (1 add, 0 remove) through the window manager.
void SendState(Display* display, Window window, long action, const char* first, const char* second = nullptr);
// To the root window's window manager (mask: substructure redirect and
// notify), or with mask 0 to the client that made target.
void SendClientMessage(Display* display, Window target, Window about, const char* type, const std::vector<long>& data,
                       long mask = SubstructureRedirectMask | SubstructureNotifyMask);

// WM_STATE's state: 1 normal, 3 iconic; 0 when unset.
long WmState(Display* display, Window window);

}  // namespace plat::x11
