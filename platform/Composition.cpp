/*
 * Finds the owner of the per-screen compositing manager selection over one X connection kept
 * between calls, with a mutex around the whole question.
 */
#include "platform/Composition.h"

#include <X11/Xlib.h>

#include <memory>
#include <mutex>

#include "platform/XConnection.h"

namespace plat::composition {

bool IsManaged(OwnerFunction getOwner, const std::string& display) {
  if (getOwner == nullptr) return false;
  // One connection, kept: the capture may ask at every grab.
  static std::mutex lock;
  static std::unique_ptr<XConnection> connection;
  static std::string connected;
  std::lock_guard<std::mutex> guard(lock);
  if (!connection || !connection->Alive() || connected != display) {
    connection = XConnection::Open(display);
    connected = display;
  }
  if (!connection) return false;
  Display* d = connection->display();
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
  // With False the atom is created when absent, so the owner decides the answer, not whether the
  // name was ever used.
  const Atom selection = XInternAtom(d, name.c_str(), False);
  return selection != None && getOwner(d, selection) != None;
}

}  // namespace plat::composition
