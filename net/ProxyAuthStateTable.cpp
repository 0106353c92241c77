/*
 * A map from proxy text to scheme, with each access under one mutex. A proxy not yet entered reads
 * as AUTH_SCHEME_NONE, and a later Set replaces the earlier choice.
 */
#include "net/ProxyAuthStateTable.h"

namespace proxy_connect {

AuthStateTable& AuthStateTable::Instance() {
  static AuthStateTable table;
  return table;
}

int AuthStateTable::Get(const std::string& proxy) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = schemes_.find(proxy);
  return it == schemes_.end() ? AUTH_SCHEME_NONE : it->second;
}

void AuthStateTable::Set(const std::string& proxy, int scheme) {
  std::lock_guard<std::mutex> lock(mutex_);
  schemes_[proxy] = scheme;
}

void AuthStateTable::ClearForTest() {
  std::lock_guard<std::mutex> lock(mutex_);
  schemes_.clear();
}

}  // namespace proxy_connect
