#pragma once
// Proxy candidates from the environment (http_proxy, https_proxy,
// no_proxy). There is no automatic discovery here. Any thread may use it.

#include "app/IProxySource.h"

class EnvironmentProxySource : public IProxySource {
 public:
  bool ReadConfig(const std::string& url, Config& out, int& error) override;
  bool Automatic(const std::string& url, std::string& list, int& error) override;
  // The user and password of the variable that names the proxy.
  bool Login(const std::string& proxy, bool https, std::string& user, std::string& password) override;
};
