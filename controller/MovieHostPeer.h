#pragma once
// The movie host played by a peer process: the client starts the program
// from an argument vector with one end of a socket pair as its descriptor 3
// ("--fd=3" is added), waits for its hello, embeds the window it names in
// the host window and speaks PeerFrame.h with it. One process serves a
// browser and the movie found in its page.
//
// A peer that does not say hello in time, answers a call late, sends a
// frame that does not decode, or dies makes the call fail (logged); a
// broken peer is killed and every later call fails at once. Nothing waits
// longer than the time-outs below.
//
// While a call or the start waits, the thread's loop runs on (its windows
// repaint and close, its timers fire), but the peer's events wait for the
// call to end; a quit ends the wait at once, the call failing, and is
// posted again for the loop it was meant for. A caller must expect what
// the loop's handlers may have closed meanwhile.
//
// Threads: made and used on one thread (the GUI thread), whose loop
// delivers the peer's events.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "controller/MovieHost.h"

namespace norv::webui {

struct PeerOptions {
  std::vector<std::string> argv;  // the peer program (a path) and its arguments
  std::chrono::milliseconds startTimeout{30000};
  std::chrono::milliseconds callTimeout{10000};
};

class PeerProcess;

class PeerMovieFactory : public plat::webui::MovieFactory {
 public:
  explicit PeerMovieFactory(PeerOptions options) : options_(std::move(options)) {}
  std::unique_ptr<plat::webui::Movie> Create(plat::ui::WindowId host, plat::webui::MovieEvents* events) override;

 private:
  PeerOptions options_;
};

class PeerBrowserFactory : public plat::webui::BrowserFactory {
 public:
  explicit PeerBrowserFactory(PeerOptions options) : options_(std::move(options)) {}
  std::unique_ptr<plat::webui::Browser> Create(plat::ui::WindowId host) override;
  std::string WhyMissing() const override;

 private:
  PeerOptions options_;
};

}  // namespace norv::webui
