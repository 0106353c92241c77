/*
 * Chooses and carries out the authentication of a CONNECT request to a proxy. A context starts
 * from the scheme remembered for the proxy, then answers each 407 by continuing the exchange under
 * way or by moving on to another offered scheme. Kerberos and NTLM steps both end in make_token,
 * which calls the provider and keeps the security context between rounds. NTLM credentials are
 * shared process-wide through a cache, while Kerberos credentials stay with their context. The
 * state goes from INITIAL_NOT_AUTHENTICATED to NEGOTIATE_SENT to CHALLENGE_SENT, and a refused
 * exchange sets it back so that another scheme can start.
 */
#include "net/ProxyAuthContext.h"

#include <string.h>
#include <strings.h>

#include <map>
#include <mutex>
#include <vector>

#include "log/Log.h"
#include "net/HttpBase64.h"
#include "net/HttpRedact.h"
#include "net/HttpResponse.h"
#include "net/NtlmChallenge.h"
#include "net/ProxyAuthProvider.h"
#include "net/ProxyAuthStateTable.h"

namespace proxy_connect {

namespace {

// Compares only as many characters as the prefix has, so an offer matches with or without a token
// after its scheme word.
bool StartsWithNoCase(const std::string& text, const char* prefix) {
  return strncasecmp(text.c_str(), prefix, strlen(prefix)) == 0;
}

// Callers tell offers apart by the field count: "NTLM" gives one field, "NTLM abc" two. "NTLM "
// also gives two, the second empty, so they test fields[1] as well.
std::vector<std::string> SplitBlanks(const std::string& text) {
  // Every blank and tab separates, so consecutive ones give empty fields.
  std::vector<std::string> fields(1);
  for (char c : text) {
    if (c == ' ' || c == '\t')
      fields.emplace_back();
    else
      fields.back() += c;
  }
  return fields;
}

// The proxy's host name as a service name takes it: without the port its
// users name the proxy with, and an IPv6 address without brackets.
std::string ServiceHost(const std::string& proxy) {
  if (!proxy.empty() && proxy.front() == '[') {
    const std::size_t close = proxy.find(']');
    // In "[::1]:8080" the closing bracket is at index 4, so 3 characters from index 1 give "::1".
    // Without a closing bracket the text is returned unchanged.
    return close == std::string::npos ? proxy : proxy.substr(1, close - 1);
  }
  const std::size_t colon = proxy.find(':');
  // A second colon means a bare IPv6 address, which has no port to cut off. "proxy:8080" has one
  // colon and gives "proxy".
  if (colon == std::string::npos || proxy.find(':', colon + 1) != std::string::npos) return proxy;
  return proxy.substr(0, colon);
}

// Credentials per provider and proxy identity, acquired once and kept for the
// process: each acquisition costs the mechanism memory it never returns.
class CredentialCache {
 public:
  static CredentialCache& Instance() {
    static auto* cache = new CredentialCache;  // never destroyed: no release calls during exit
    return *cache;
  }

  std::shared_ptr<CredHandle> Find(const std::shared_ptr<ProxyAuthProvider>& provider, const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(key);
    // Handles belong to the provider that made them, so an entry whose provider is gone or has
    // been replaced counts as a miss.
    if (it == entries_.end() || it->second.owner.lock() != provider) return nullptr;
    return it->second.credentials;
  }

  // Keeps credentials unless another thread stored some for key first; returns the kept ones.
  std::shared_ptr<CredHandle> Store(const std::shared_ptr<ProxyAuthProvider>& provider, const std::string& key,
                                    std::shared_ptr<CredHandle> credentials) {
    std::shared_ptr<CredHandle> replaced;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Entry& entry = entries_[key];
      // Two threads can both miss in Find and acquire credentials. The later one gets the stored
      // ones back, and its own are released with the parameter, after the lock is gone.
      if (entry.credentials && entry.owner.lock() == provider) return entry.credentials;
      replaced = std::move(entry.credentials);
      entry.owner = provider;
      entry.credentials = credentials;
    }
    return credentials;  // replaced is released here, outside the lock
  }

  // Credentials the proxy refused: the next context acquires them afresh,
  // so that a login fixed since (the default credentials' file, say) is read.
  void Forget(const std::string& key) {
    // Declared outside the locked block, so that a last reference runs its deleter, which calls
    // the provider, without holding the mutex. Contexts still using the credentials keep them
    // alive through their own reference.
    std::shared_ptr<CredHandle> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = entries_.find(key);
      if (it == entries_.end()) return;
      dropped = std::move(it->second.credentials);
      entries_.erase(it);
    }
  }

 private:
  struct Entry {
    // Weak, so that the cache does not keep a replaced provider alive.
    std::weak_ptr<ProxyAuthProvider> owner;
    std::shared_ptr<CredHandle> credentials;
  };
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

// The null character between the parts keeps them apart: user "ab" with password "c" and user "a"
// with password "bc" get different keys. A changed password is a new key too, so it does not find
// the old credentials.
std::string CredentialKey(const std::string& proxy, const std::string& user, const std::string& password) {
  return proxy + '\0' + user + '\0' + password;
}

// The provider is called without the cache's lock, so a slow acquisition does not hold up other
// proxies; Store settles the race this allows. A failure is not cached, and the next call tries
// again.
std::shared_ptr<CredHandle> CachedCredentials(const std::shared_ptr<ProxyAuthProvider>& provider,
                                              const std::string& proxy, const std::string& user,
                                              const std::string& password) {
  const std::string key = CredentialKey(proxy, user, password);
  if (auto found = CredentialCache::Instance().Find(provider, key)) return found;
  CredHandle acquired;
  int status = provider->AcquireOutboundCredentials(AuthMechanism::Ntlm, user, password, acquired);
  if (status != ProxyAuthProvider::SEC_E_OK) {
    LogError("[InitCredentials]  AcquireCredintialsHandle failed SECURITY_STATUS %x", static_cast<unsigned>(status));
    return nullptr;
  }
  LogDebug("[InitCredentials] Credentials loaded");
  // The deleter may run long after this call, since the cache holds the credentials. A strong
  // reference here would tie the provider's life to the cache; with the provider gone, only the
  // handle object is deleted.
  std::weak_ptr<ProxyAuthProvider> weak = provider;
  std::shared_ptr<CredHandle> held(new CredHandle(acquired), [weak](CredHandle* h) {
    if (auto p = weak.lock()) {
      LogTrace("FreeCredentialsHandle");
      p->FreeCredentials(*h);
    }
    delete h;
  });
  return CredentialCache::Instance().Store(provider, key, std::move(held));
}

}  // namespace

// A one-shot exchange: credentials and context serve a single token and are given back before the
// result is judged, so each outcome after acquisition releases them. It neither reads nor changes
// the remembered scheme.
bool KerberosProxyToken(const std::string& proxy, std::string& token) {
  std::shared_ptr<ProxyAuthProvider> provider = GetProxyAuthProvider();
  if (!provider) return false;
  CredHandle credentials;
  if (provider->AcquireOutboundCredentials(AuthMechanism::Kerberos, std::string(), std::string(), credentials) !=
      ProxyAuthProvider::SEC_E_OK)
    return false;
  CtxHandle context;
  std::string raw;
  const int status = provider->InitializeContext(AuthMechanism::Kerberos, credentials, nullptr,
                                                 "HTTP@" + ServiceHost(proxy), nullptr, context, raw);
  provider->DeleteContext(context);
  provider->FreeCredentials(credentials);
  // SEC_I_CONTINUE_NEEDED counts as success, because the provider then only waits for the proxy's
  // reply and the first token is already in raw.
  if ((status != ProxyAuthProvider::SEC_E_OK && status != ProxyAuthProvider::SEC_I_CONTINUE_NEEDED) || raw.empty())
    return false;
  token = http_client::Base64Encode(raw);
  return true;
}

const char* AuthStateText(int state) {
  switch (state) {
    case INITIAL_NOT_AUTHENTICATED:
      return "INITIAL NOT AUTHENTICATED";
    case NEGOTIATE_SENT:
      return "NEGOTIATE SENT";
    case CHALLENGE_SENT:
      return "CHALLENGE SENT";
    case AUTHENTICATED:
      return "AUTHENTICATED";
    default:
      return "UNKNOWN STATE";
  }
}

std::string BuildConnectRequest(const std::string& host, const std::string& port, const std::string& user,
                                const std::string& password, bool basic, const std::string& token,
                                const char* scheme) {
  std::string r = "CONNECT " + host + ":" + port + " HTTP/1.0\r\n";
  // HTTP/1.0 closes the connection after a reply unless asked otherwise, and an NTLM exchange has
  // to stay on one connection.
  r += "Proxy-Connection: Keep-Alive\r\n";
  r += "Connection: Keep-Alive\r\n";
  r += "User-Agent: Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.1; WOW64; Trident/5.0)\r\n";
  r += "Content-Length: 0\r\n";
  // With a login half missing or an empty token no Proxy-Authorization line is written. Such a
  // bare request is still useful: the 407 it draws lists the proxy's offers.
  if (basic && !user.empty() && !password.empty())
    r += "Proxy-Authorization: Basic " + http_client::Base64Encode(user + ":" + password) + "\r\n";
  else if (!basic && !token.empty())
    r += std::string("Proxy-Authorization: ") + scheme + " " + token + "\r\n";
  r += "Host: " + host + "\r\n";
  r += "Pragma: no-cache\r\n";
  r += "\r\n";
  return r;
}

proxy_auth_context::proxy_auth_context(const std::string& host, const std::string& port,
                                       const std::string& proxy, const std::string& user,
                                       const std::string& password)
    : host_(host), port_(port), proxy_(proxy), user_(user), password_(password) {}

proxy_auth_context::~proxy_auth_context() = default;

void proxy_auth_context::log_request(const std::string& request) const {
  // Tested first, so that no redacted copy is built when debug lines are off.
  if (!IsLogEnabled(norv::log::DEBUG, norv::log::GENERAL)) return;
  LogDebug("\n[PROXY AUTHENTICATION] - RESPONSE\n%s", http_client::RedactCredentials(request).c_str());
}

bool proxy_auth_context::step(std::string& request, const http::response* reply) {
  if (!reply) return initial_request(request);
  return handle_407(request, *reply);
}

// Starting with the remembered scheme saves the round that would only fetch the offers. Just the
// Kerberos and NTLM starts move the state on; a Basic or bare request leaves it
// INITIAL_NOT_AUTHENTICATED, so the 407 that answers it can still start a token scheme.
bool proxy_auth_context::initial_request(std::string& request) {
  if (state_ != INITIAL_NOT_AUTHENTICATED) {
    LogError("[PROXY AUTHENTICATION] failed - requested initial connect request in state %s",
             AuthStateText(state_));
    return false;
  }
  switch (AuthStateTable::Instance().Get(proxy_)) {
    case AUTH_SCHEME_BASIC:
      request = BuildConnectRequest(host_, port_, user_, password_, true, std::string());
      // Same condition as in BuildConnectRequest: without both parts no login went out, and a
      // later 407 must not be taken for its refusal.
      basic_sent_ = !user_.empty() && !password_.empty();
      break;
    case AUTH_SCHEME_NEGOTIATE:
      if (init_kerberos(request)) return true;
      // No ticket now (it expired since, say): the proxy's offers decide,
      // as for NTLM below, without asking for the ticket a second time.
      kerberos_failed_ = true;
      request = BuildConnectRequest(host_, port_, user_, password_, false, std::string());
      break;
    case AUTH_SCHEME_NTLM:
      if (init_negotiate(request)) return true;
      // No token: ask without credentials, so the proxy's offers decide
      // (Basic stays reachable) instead of leaving nothing to send.
      request = BuildConnectRequest(host_, port_, user_, password_, false, std::string());
      break;
    default:
      request = BuildConnectRequest(host_, port_, user_, password_, false, std::string());
      break;
  }
  log_request(request);
  return true;
}

bool proxy_auth_context::basic_request(std::string& request) {
  if (user_.empty() || password_.empty()) {
    // Without credentials the answer would be the same refused request again.
    LogError("[PROXY AUTHENTICATION] Basic offered but no proxy user or password is configured");
    return false;
  }
  request = BuildConnectRequest(host_, port_, user_, password_, true, std::string());
  log_request(request);
  basic_sent_ = true;
  return true;
}

// Settles the exchange under way first, then tries Negotiate, NTLM and Basic. For example, a proxy
// offers "Negotiate" and "NTLM" and there is no ticket: init_kerberos fails and sets
// kerberos_failed_, the NTLM offer is picked, and its single field makes init_negotiate send the
// first token. The next 407 carries "NTLM <challenge>", two fields, which continue_negotiate
// answers.
bool proxy_auth_context::handle_407(std::string& request, const http::response& reply) {
  LogDebug("[PROXY AUTHENTICATION] state %s", AuthStateText(state_));
  if (reply.headers.empty()) {
    LogError("[PROXY AUTHENTICATION] no headers in the proxy response");
    return false;
  }
  auto offers_it = reply.headers.find("Proxy-Authenticate");
  if (offers_it == reply.headers.end() || offers_it->second.empty()) {
    LogError("[PROXY AUTHENTICATION] no Proxy-Authenticate header(s)");
    return false;
  }
  // The count covers the whole context and is not restarted when the scheme changes. With a limit
  // of 3, the first three replies are worked on and the fourth fails here.
  if (++rounds_ > kMaxAuthRounds) {
    LogError("[PROXY AUTHENTICATION] failed - proxy refused %d authentication rounds", kMaxAuthRounds);
    return false;
  }
  const std::vector<std::string>& offers = offers_it->second;

  const std::string* negotiate_offer = nullptr;
  for (const auto& v : offers)
    if (StartsWithNoCase(v, "Negotiate")) {
      negotiate_offer = &v;
      break;
    }
  if (kerberos_) {
    // Our Kerberos token was answered: with the acceptor's next token, or
    // refused. A refusal ends Kerberos for this context, and the proxy's
    // other schemes are tried from the start.
    if (continue_kerberos(negotiate_offer, request)) return true;
    kerberos_ = false;
    kerberos_failed_ = true;
    // Picked up through take_fresh_connection, so that the next scheme's request does not go over
    // the connection of the refused exchange.
    fresh_connection_ = true;
    // The context is released before the credentials it was made with.
    security_context_.reset();
    kerberos_credentials_.reset();
    // Without this init_negotiate would refuse to start NTLM in the same call.
    state_ = INITIAL_NOT_AUTHENTICATED;
  } else if (negotiate_offer && !kerberos_failed_ && state_ == INITIAL_NOT_AUTHENTICATED &&
             SplitBlanks(*negotiate_offer).size() == 1) {
    // Only the bare word gets here. With a token after it the offer has two fields and is handled
    // as a challenge further down.
    if (init_kerberos(request)) return true;
    kerberos_failed_ = true;
  }

  if (state_ == CHALLENGE_SENT && !kerberos_) {
    // Our answer to the NTLM challenge was refused: the credentials are
    // wrong, or were changed after they were acquired.
    LogError("[PROXY AUTHENTICATION][NTLM] failed - the proxy %s refused the NTLM credentials of the %s",
             proxy_.c_str(), user_.empty() ? "logged-on user" : "configured proxy user");
    CredentialCache::Instance().Forget(CredentialKey(proxy_, user_, password_));
    security_context_.reset();
    ntlm_failed_ = true;
    state_ = INITIAL_NOT_AUTHENTICATED;
  }

  const std::string* offer = nullptr;
  // Negotiate is answered with Kerberos, and once that failed here, NTLM
  // goes only to a proxy that offers NTLM: a scheme the proxy did not offer
  // costs a round and leaves some proxies refusing even Basic on that
  // connection.
  if (negotiate_offer && !kerberos_failed_) offer = negotiate_offer;
  if (!offer && !ntlm_failed_) {
    LogDebug("[PROXY AUTHENTICATION]  no NEGOTIATE value. Try to find NTML ");
    for (const auto& v : offers)
      if (StartsWithNoCase(v, "NTLM")) {
        offer = &v;
        break;
      }
  }

  if (offer) {
    std::vector<std::string> fields = SplitBlanks(*offer);
    // A scheme word with a second field carries a challenge and continues an exchange; the bare
    // word asks to start one.
    if (fields.size() == 2 && !fields[1].empty()) {
      LogDebug("[PROXY AUTHENTICATION] PROCESS CHALLENGE");
      // A challenge makes sense only as the answer to our first token; in other states there is no
      // exchange it could belong to.
      if (state_ != NEGOTIATE_SENT) {
        LogError("[PROXY AUTHENTICATION] failed - received challenge in state %s", AuthStateText(state_));
        return false;
      }
      LogTrace("[PROXY AUTHENTICATION] callenge base64 *** (%zu characters)", fields[1].size());
      std::string token;
      if (!continue_negotiate(fields[1], token)) {
        LogError("[PROXY AUTHENTICATION] continue_negotiate falied");
        return false;
      }
      request = BuildConnectRequest(host_, port_, user_, password_, false, token);
      log_request(request);
      // Set only once the answer exists. From here on another 407 means that the proxy refused
      // that answer.
      state_ = CHALLENGE_SENT;
      return true;
    }
    LogDebug("[PROXY AUTHENTICATION] Negotiate - we will use NTLM");
    // Remembered before the token is made. Should that fail, a later context finds NTLM, fails the
    // same way, and falls back to a bare request, which still reaches the other offers.
    AuthStateTable::Instance().Set(proxy_, AUTH_SCHEME_NTLM);
    // False also when our first token was answered with the bare word again: the state is then
    // NEGOTIATE_SENT, and the search goes on to Basic.
    if (init_negotiate(request)) return true;
  }

  // Reached when neither token scheme produced a request, whatever the order of the offers in the
  // reply.
  for (const auto& v : offers) {
    if (StartsWithNoCase(v, "Basic")) {
      if (basic_sent_) {
        // Basic has no challenge that could change: the proxy refused the
        // login, and each repetition of it counts against the account
        // (a directory locks it after a few).
        LogError("[PROXY AUTHENTICATION] failed - the proxy %s refused the configured proxy user and password",
                 proxy_.c_str());
        return false;
      }
      LogDebug("[PROXY AUTHENTICATION] we will use Basic");
      AuthStateTable::Instance().Set(proxy_, AUTH_SCHEME_BASIC);
      return basic_request(request);
    }
  }
  if (ntlm_failed_) return false;  // the refusal is told above
  std::string schemes;
  // Only the scheme words are listed: "Digest realm=x" and "NTLM" become "Digest, NTLM". Without a
  // blank the search gives npos, and substr keeps the whole text.
  for (const auto& v : offers) schemes += (schemes.empty() ? "" : ", ") + v.substr(0, v.find_first_of(" \t"));
  LogError("[PROXY AUTHENTICATION] failed - no scheme the proxy offers (%s) could be answered", schemes.c_str());
  return false;
}

// Drops what an earlier exchange left, so that kerberos_token acquires new credentials and
// make_token begins a new context. A failure clears both again, as the credentials may have been
// acquired before the token failed. The scheme is remembered only after a token was made; setting
// kerberos_failed_ is left to the caller.
bool proxy_auth_context::init_kerberos(std::string& request) {
  LogDebug("[PROXY AUTHENTICATION][Negotiate] Kerberos");
  security_context_.reset();
  kerberos_credentials_.reset();
  std::string token;
  if (!kerberos_token(nullptr, token)) {
    security_context_.reset();
    kerberos_credentials_.reset();
    return false;
  }
  kerberos_ = true;
  AuthStateTable::Instance().Set(proxy_, AUTH_SCHEME_NEGOTIATE);
  request = BuildConnectRequest(host_, port_, user_, password_, false, token, "Negotiate");
  log_request(request);
  state_ = NEGOTIATE_SENT;
  return true;
}

// No offer, a bare "Negotiate" or a state other than NEGOTIATE_SENT counts as refusal. As success
// moves the state to CHALLENGE_SENT, one exchange sends at most two requests. On false the caller
// clears the Kerberos members.
bool proxy_auth_context::continue_kerberos(const std::string* offer, std::string& request) {
  std::vector<std::string> fields;
  if (offer) fields = SplitBlanks(*offer);
  if (state_ != NEGOTIATE_SENT || fields.size() != 2 || fields[1].empty()) {
    LogWarning("[PROXY AUTHENTICATION][Negotiate] the proxy refused the Kerberos ticket");
    return false;
  }
  const std::string reply = http_client::Base64Decode(fields[1]);
  std::string token;
  if (!kerberos_token(&reply, token)) {
    LogWarning("[PROXY AUTHENTICATION][Negotiate] the proxy's reply to the Kerberos ticket ends the exchange");
    return false;
  }
  request = BuildConnectRequest(host_, port_, user_, password_, false, token, "Negotiate");
  log_request(request);
  state_ = CHALLENGE_SENT;
  return true;
}

// The first step has no input and acquires the credentials; the second reuses them, because the
// context under way was begun with them.
bool proxy_auth_context::kerberos_token(const std::string* input, std::string& token) {
  std::shared_ptr<ProxyAuthProvider> provider = GetProxyAuthProvider();
  if (!provider) return false;
  if (!kerberos_credentials_) {
    // Acquired for each context: the ticket cache is read afresh, so a new
    // ticket (kinit) serves the next tunnel.
    CredHandle acquired;
    if (provider->AcquireOutboundCredentials(AuthMechanism::Kerberos, user_, password_, acquired) !=
        ProxyAuthProvider::SEC_E_OK)
      return false;
    std::weak_ptr<ProxyAuthProvider> weak = provider;
    kerberos_credentials_.reset(new CredHandle(acquired), [weak](CredHandle* h) {
      if (auto p = weak.lock()) p->FreeCredentials(*h);
      delete h;
    });
  }
  return make_token(AuthMechanism::Kerberos, *kerberos_credentials_, input, token);
}

// Sends the first NTLM token. The old security context goes first, so that nothing of an earlier
// exchange is left, and the state changes only when a request is ready; after a failure the caller
// can still use another scheme.
bool proxy_auth_context::init_negotiate(std::string& request) {
  if (state_ != INITIAL_NOT_AUTHENTICATED) {
    LogError("[PROXY AUTHENTICATION][NTLM] failed - received negotiate in state %s", AuthStateText(state_));
    return false;
  }
  LogDebug("[PROXY AUTHENTICATION][NTLM]");
  security_context_.reset();
  std::string token;
  if (!handle_auth_required(nullptr, token)) {
    LogError("[PROXY AUTHENTICATION][NTLM] init_negotiate falied");
    return false;
  }
  request = BuildConnectRequest(host_, port_, user_, password_, false, token);
  log_request(request);
  state_ = NEGOTIATE_SENT;
  return true;
}

// The provider gets the bytes that PrepareNtlmChallenge produced, not the decoded ones. When that
// refuses the challenge, the whole step fails and no token is made.
bool proxy_auth_context::continue_negotiate(const std::string& challenge, std::string& token) {
  std::string decoded = http_client::Base64Decode(challenge);
  LogTrace("[PROXY AUTHENTICATION] callenge decoded *** (%zu bytes)", decoded.size());
  std::string prepared;
  std::string fault;
  if (!PrepareNtlmChallenge(decoded, prepared, fault)) {
    LogError("[PROXY AUTHENTICATION][NTLM] refused the proxy's challenge: %s", fault.c_str());
    return false;
  }
  return handle_auth_required(&prepared, token);
}

// Looks the credentials up on each step instead of keeping them in the context. The local
// reference keeps them valid during the provider call even if another thread drops them from the
// cache meanwhile.
bool proxy_auth_context::handle_auth_required(const std::string* input, std::string& token) {
  std::shared_ptr<ProxyAuthProvider> provider = GetProxyAuthProvider();
  if (!provider) return false;
  std::shared_ptr<CredHandle> held = CachedCredentials(provider, proxy_, user_, password_);
  if (!held) {
    LogError("[HANDLE_AUTH_REQUIRED] could not access creadentials");
    return false;
  }
  return make_token(AuthMechanism::Ntlm, *held, input, token);
}

// One step with the provider for either mechanism: input is null for the first token and holds the
// proxy's decoded reply after that. True only when there is a token to send, which is returned as
// Base64.
bool proxy_auth_context::make_token(AuthMechanism mechanism, CredHandle& credentials, const std::string* input,
                                    std::string& token) {
  std::shared_ptr<ProxyAuthProvider> provider = GetProxyAuthProvider();
  if (!provider) return false;
  // The proxy is the service we authenticate to: its Kerberos principal is
  // HTTP/<host>, whatever port it listens on.
  const std::string target = "HTTP@" + ServiceHost(proxy_);
  CtxHandle out;
  std::string raw;
  // A kept context is continued only when there is input for it; otherwise the provider gets null
  // and begins a new one.
  CtxHandle* existing = input && security_context_ ? security_context_.get() : nullptr;
  int status = provider->InitializeContext(mechanism, credentials, existing, target, input, out, raw);
  bool ok = false;
  if (status == ProxyAuthProvider::SEC_E_OK || status == ProxyAuthProvider::SEC_I_CONTINUE_NEEDED) {
    if (existing) {
      // Only the value is replaced, so that security_context_ stays the one owner and its deleter
      // releases the current handle.
      existing->value = out.value;
    } else if (out.value) {
      std::weak_ptr<ProxyAuthProvider> weak = provider;
      // Kept for the step that will answer the proxy's reply. The deleter holds the provider
      // weakly, as for the credentials.
      security_context_.reset(new CtxHandle(out), [weak](CtxHandle* h) {
        if (auto p = weak.lock()) {
          LogTrace("DeleteSecurityContext");
          p->DeleteContext(*h);
        }
        delete h;
      });
    }
    // A good status without a token is still a failure for the caller, because there would be
    // nothing to send.
    if (!raw.empty()) {
      token = http_client::Base64Encode(raw);
      ok = true;
    } else {
      LogError("[HANDLE_AUTH_REQUIRED]  pClientOutput->cBuffers != 1 %d", 0);
    }
  } else {
    LogError("[HANDLE_AUTH_REQUIRED]  InitializeSecurityContext failed SECURITY_STATUS %x",
             static_cast<unsigned>(status));
    // A context begun in this failed call has no owner yet and must be deleted here. An existing
    // one still belongs to security_context_, and deleting it here would release it twice.
    if (!existing && out.value) provider->DeleteContext(out);
  }
  return ok;
}

}  // namespace proxy_connect
