#pragma once
// nginx as a reverse proxy in front of a local HTTP server: started by a test
// in the foreground (no daemon, no master process) with a generated
// configuration, logs and temporary folders in a private folder, listening
// on a free loopback port and forwarding everything to 127.0.0.1:upstream
// over kept-alive HTTP/1.1 connections. Killed when the object goes.
#include <memory>
#include <string>

#include "support/TempDir.h"

namespace testsupport {

class ChildProcess;

class NginxFixture {
 public:
  explicit NginxFixture(unsigned short upstream);
  // nginx as an HTTPS file server instead: the files under root, with that
  // certificate and key; below /chunked/ the same files come without a
  // length (chunked), as a server that does not know the size sends them;
  // below /norv/ files are pages (text/html).
  struct Files {
    std::string root;
    std::string certPath;
    std::string keyPath;
    // Bytes a second each reply is limited to; 0: as fast as it goes.
    unsigned rate = 0;
  };
  explicit NginxFixture(const Files& files);
  ~NginxFixture();
  NginxFixture(const NginxFixture&) = delete;
  NginxFixture& operator=(const NginxFixture&) = delete;

  // True when the program is installed.
  static bool Available();

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  unsigned short port() const { return port_; }
  // Stops nginx, so that its error log is complete.
  void Stop();
  std::string ErrorLog() const;

 private:
  bool Start(const std::string& server);
  bool StartWithRetries(const std::string& server);
  std::string ProxyServer(unsigned short upstream) const;
  std::string FileServer(const Files& files) const;

  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  unsigned short port_ = 0;
  std::string error_;
};

}  // namespace testsupport
