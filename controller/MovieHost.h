#pragma once
// What the Flash control needs of whatever plays the web UI: a movie it can
// load and call, and a browser that opens a page and hands over the movie
// the page holds. Here both are played by a peer process (MovieHostPeer.h);
// a null factory means "no player" and leads to the install message.
//
// Threads: every operation runs on the thread that made the object (the GUI
// thread), and the events arrive on it too, from that thread's loop.
// Strings are UTF-16 where the movie's own API has them, UTF-8 elsewhere.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/WindowId.h"

namespace plat::webui {

class MovieEvents {
 public:
  virtual ~MovieEvents() = default;
  // The movie calls out (an <invoke> document). A handler may answer it
  // with Movie::SetReturnValue before it returns.
  virtual void OnFlashCall(const std::u16string& invokeXml) = 0;
  // The program playing the movie ended or was stopped as broken: the movie
  // is gone for good, and nothing shows in its place any more.
  virtual void OnHostEnded() {}
};

class Movie {
 public:
  virtual ~Movie() = default;
  virtual bool LoadMovie(const std::string& urlUtf8) = 0;
  virtual void SetBackgroundColor(std::uint32_t rgb) = 0;
  virtual void SetWindowed() = 0;
  // Runs the movie function the <invoke> document names; false when the call
  // failed (no answer in time, a dead or confused peer). response may be null.
  virtual bool CallFunction(const std::u16string& request, std::u16string* response) = 0;
  // The result of the movie's call that is being handled now.
  virtual void SetReturnValue(const std::u16string& value) = 0;
  // The movie's call being handled now failed: its caller gets an error.
  virtual void FailCall() {}
  virtual std::uint32_t FlashVersion() = 0;
  // Keeps the movie's window over the host's whole client area.
  virtual void Fit(int width, int height) { (void)width, (void)height; }
  // The window that shows the movie inside the host; 0 when none.
  virtual plat::ui::WindowId Window() const { return 0; }
};

class MovieFactory {
 public:
  virtual ~MovieFactory() = default;
  // nullptr: no player can run.
  virtual std::unique_ptr<Movie> Create(plat::ui::WindowId host, MovieEvents* events) = 0;
};

// The script road: name, arguments document, how many arguments the page
// passed and whether the last was a string. The result is the call's status
// (0 success; kInvalidArgument for a malformed call).
using ExternalCall = std::function<long(std::u16string name, std::u16string args, int argc, bool lastIsString)>;
constexpr long kInvalidArgument = static_cast<long>(0x80070057);
constexpr long kCallFailed = static_cast<long>(0x80004005);

class Browser {
 public:
  virtual ~Browser() = default;
  virtual bool Navigate(const std::string& url) = 0;
  virtual void SetSilent(bool silent) = 0;
  virtual void SetDropTarget(bool enabled) = 0;
  virtual void SetExternal(ExternalCall external) = 0;
  // Once per completed page load, with the page's address; kWaitingPageUrl
  // when the browser shows its own waiting page because the page asked for
  // could not be opened or did not load.
  virtual void OnDocumentComplete(std::function<void(std::string url)> handler) = 0;
  // The page's movie: present when the page defines the movie's functions.
  // The events of its calls go to events.
  virtual std::unique_ptr<Movie> FindMovieInPage(MovieEvents* events) = 0;
  virtual void Stop() = 0;
  virtual void Fit(int width, int height) { (void)width, (void)height; }
  // The window that shows the page inside the host; 0 when none.
  virtual plat::ui::WindowId Window() const { return 0; }
};

// The address a browser reports for its own waiting page.
constexpr char kWaitingPageUrl[] = "about:norv-waiting";

class BrowserFactory {
 public:
  virtual ~BrowserFactory() = default;
  // Why no browser program is installed here at all; empty when one is.
  // Unlike a browser that fails to start, a missing one is no reason to
  // tell the user to install a player.
  virtual std::string WhyMissing() const { return std::string(); }
  // nullptr: no browser can run; why has been logged.
  virtual std::unique_ptr<Browser> Create(plat::ui::WindowId host) = 0;
};

}  // namespace plat::webui
