/*
 * Adapts the platform's reading of the proxy variables to IProxySource. ReadConfig reports success
 * and leaves automatic off, so GetProxyServer2 uses the static list alone and doesn't call
 * Automatic.
 */
#include "app/EnvironmentProxySource.h"

#include "platform/ProxyEnvironment.h"

bool EnvironmentProxySource::ReadConfig(const std::string& url, Config& out, int& /*error*/) {
  // The list is read anew on each call and depends on the URL.
  out.staticList = plat::http::EnvironmentProxyList(url);
  out.automatic = false;
  return true;
}

bool EnvironmentProxySource::Automatic(const std::string& /*url*/, std::string& list, int& error) {
  list.clear();
  error = 50;  // ERROR_NOT_SUPPORTED: never asked for, ReadConfig doesn't request it
  return false;
}

bool EnvironmentProxySource::Login(const std::string& proxy, bool https, std::string& user, std::string& password) {
  return plat::http::EnvironmentProxyLogin(proxy, https, user, password);
}
