#pragma once
// Where the proxy candidates for a URL come from: a static list, and an
// automatic discovery that overrides it when the configuration asks for one.
// Called from the connection set-up threads of sharing, VoIP and video;
// implementations may block for the whole discovery.

#include <string>

class IProxySource {
 public:
  struct Config {
    // "host:port" pieces or "scheme=host:port" pieces joined by ';'; a proxy
    // spoken to in another scheme than http names it ("https=https://host:port").
    std::string staticList;
    bool automatic = false;  // run Automatic for the URL
  };
  virtual ~IProxySource() = default;
  // False with an error code when the configuration can't be read.
  virtual bool ReadConfig(const std::string& url, Config& out, int& error) = 0;
  // The discovered list for the URL; false with an error code on failure.
  virtual bool Automatic(const std::string& url, std::string& list, int& error) = 0;
  // The login the configuration gives the proxy ("host:port") it named for
  // a URL of the scheme; false when it gives none.
  virtual bool Login(const std::string& /*proxy*/, bool /*https*/, std::string& /*user*/,
                     std::string& /*password*/) {
    return false;
  }
};
