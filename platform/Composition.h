#pragma once
// Whether a compositing manager draws the screen: it owns the selection
// _NET_WM_CM_S<screen>. The owner is asked through a function bound at
// run time (like any optional system function), from the library named
// here. Any thread.

#include <string>

struct _XDisplay;

namespace plat::composition {

// The library and function to bind.
constexpr char kLibrary[] = "libX11.so.6";
constexpr char kOwnerFunction[] = "XGetSelectionOwner";
using OwnerFunction = unsigned long (*)(_XDisplay*, unsigned long);

// True when the selection of the display's default screen has an owner
// (display empty: $DISPLAY). False without a display or a function.
bool IsManaged(OwnerFunction getOwner, const std::string& display = {});

}  // namespace plat::composition
