#include <gtest/gtest.h>

#include "platform/ProxyEnvironment.h"
#include "platform/ScopedEnv.h"

namespace {

struct EnvCase {
  const char* name;
  const char* http;
  const char* https;
  const char* noProxy;
  const char* url;
  const char* expected;
  const char* all = nullptr;  // ALL_PROXY
};

// ctest lists the case by its name.
void PrintTo(const EnvCase& row, std::ostream* out) { *out << row.name; }

class EnvironmentProxyListTest : public ::testing::TestWithParam<EnvCase> {};

TEST_P(EnvironmentProxyListTest, BuildsTheCandidateList) {
  const EnvCase& c = GetParam();
  platformtest::ScopedEnv env;
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "HTTP_PROXY", "no_proxy", "NO_PROXY",
                           "all_proxy", "ALL_PROXY"})
    env.Set(name, std::nullopt);
  if (c.all) env.Set("ALL_PROXY", std::string(c.all));
  if (c.http) env.Set("http_proxy", std::string(c.http));
  if (c.https) env.Set("https_proxy", std::string(c.https));
  if (c.noProxy) env.Set("no_proxy", std::string(c.noProxy));
  EXPECT_EQ(plat::http::EnvironmentProxyList(c.url), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnvironmentProxyListTest,
    ::testing::Values(
        EnvCase{"Both", "http://h1:80/", "http://h2:443", nullptr, "https://a.example/x",
                "http=h1:80;https=h2:443"},
        EnvCase{"None", nullptr, nullptr, nullptr, "https://a.example/", ""},
        EnvCase{"CredentialsDropped", "http://user:secret@h1:3128", nullptr, nullptr, "http://a/",
                "http=h1:3128"},
        // A proxy spoken to over TLS, or of a kind no CONNECT route speaks,
        // keeps its scheme.
        EnvCase{"DefaultPorts", "h1", "https://h2", nullptr, "http://a/", "http=h1:80;https=https://h2:443"},
        EnvCase{"HttpsProxyKeepsItsScheme", "http://h1:3128", "HTTPS://u:p@h2:3129/", nullptr, "https://a/",
                "http=h1:3128;https=https://h2:3129"},
        EnvCase{"SocksProxyOfASchemeKeepsItsScheme", nullptr, "socks5://h2:1080", nullptr, "https://a/",
                "https=socks5://h2:1080"},
        EnvCase{"Ipv6Proxy", "http://[::1]:8080", nullptr, nullptr, "http://a/", "http=[::1]:8080"},
        EnvCase{"NoProxySuffix", "h1:80", nullptr, ".example.com", "https://meet.example.com:443/x", ""},
        EnvCase{"NoProxyOtherHost", "h1:80", nullptr, "example.com", "https://notexample.com/", "http=h1:80"},
        EnvCase{"NoProxyStar", "h1:80", "h2:443", "*", "https://a/", ""},
        EnvCase{"NoProxyIpv6Loopback", "h1:80", "h2:443", "localhost,127.0.0.1,::1", "https://[::1]:443/",
                ""},
        // As libcurl reads it: for a scheme whose own variable is not set.
        EnvCase{"AllProxyForBoth", nullptr, nullptr, nullptr, "https://a/", "http=h3:3128;https=h3:3128",
                "http://u:p@h3:3128"},
        EnvCase{"AllProxyForTheOther", "h1:80", nullptr, nullptr, "https://a/", "http=h1:80;https=h3:8080",
                "h3:8080"},
        EnvCase{"AllProxyNoPort", nullptr, nullptr, nullptr, "https://a/", "http=h3:80;https=h3:80", "h3"},
        EnvCase{"AllProxySocksIsTheLibrarysAlone", nullptr, nullptr, nullptr, "https://a/", "",
                "socks5://h3:1080"},
        EnvCase{"AllProxyNoProxy", nullptr, nullptr, "a", "https://a/", "", "h3:3128"}),
    [](const auto& info) { return std::string(info.param.name); });

// The port the list reads into a variable that names none, for the
// transfer library, whose own default would be 1080.
TEST(EnvironmentProxyDefaultPortTest, IsThePortTheListReadsWhereTheVariableNamesNone) {
  struct Row {
    const char* http;
    const char* https;
    const char* url;
    long port;
    const char* all = nullptr;
  };
  for (const Row& row : {
           Row{"http://p", nullptr, "http://a/", 80},
           Row{"p", nullptr, "http://a/", 80},
           Row{"http://u:pw@p/", nullptr, "http://a/", 80},
           Row{"http://[::1]", nullptr, "http://a/", 80},
           Row{nullptr, "http://p", "https://a/", 80},
           Row{nullptr, "https://p", "HTTPS://a/", 443},
           Row{"http://p:3128", nullptr, "http://a/", 0},
           Row{"http://[::1]:3128", nullptr, "http://a/", 0},
           Row{nullptr, "http://p", "http://a/", 0},
           Row{"http://p", nullptr, "https://a/", 0},
           Row{"socks5://p", nullptr, "http://a/", 0},
           Row{nullptr, nullptr, "http://a/", 0},
           Row{nullptr, nullptr, "https://a/", 80, "http://p"},
           Row{"http://p:3128", nullptr, "http://a/", 0, "http://q"},
           Row{nullptr, nullptr, "http://a/", 0, "socks5://p"},
       }) {
    SCOPED_TRACE(std::string(row.http ? row.http : "-") + " " + (row.https ? row.https : "-") + " " +
                 (row.all ? row.all : "-") + " " + row.url);
    platformtest::ScopedEnv env;
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
      env.Set(name, std::nullopt);
    if (row.http) env.Set("http_proxy", std::string(row.http));
    if (row.https) env.Set("https_proxy", std::string(row.https));
    if (row.all) env.Set("all_proxy", std::string(row.all));
    EXPECT_EQ(row.port, plat::http::EnvironmentProxyDefaultPort(row.url));
  }
}

// The login of the variable that names the proxy the list gave, as the
// transfer library would send it to that proxy.
TEST(EnvironmentProxyLoginTest, TakesTheLoginOfTheVariableThatNamesTheProxy) {
  struct Row {
    const char* name;
    const char* http;
    const char* https;
    const char* proxy;
    bool secure;
    bool found;
    const char* user;
    const char* password;
  };
  for (const Row& row : {
           Row{"https", nullptr, "http://ann:pw@p:3128", "p:3128", true, true, "ann", "pw"},
           Row{"http for an https URL", "http://ann:pw@p:3128", nullptr, "p:3128", true, true, "ann", "pw"},
           Row{"scheme's variable first", "http://h:1@p:3128", "http://s:2@p:3128", "p:3128", false, true,
               "h", "1"},
           Row{"other proxy", "http://ann:pw@other:3128", nullptr, "p:3128", true, false, "", ""},
           Row{"other port", "http://ann:pw@p:8080", nullptr, "p:3128", true, false, "", ""},
           Row{"default port", "ann:pw@p", nullptr, "p:80", false, true, "ann", "pw"},
           Row{"no login", "http://p:3128", nullptr, "p:3128", true, false, "", ""},
           Row{"percent-encoded", "http://DOM%5Cann:p%40ss%3Aw@p:3128/", nullptr, "p:3128", true, true,
               "DOM\\ann", "p@ss:w"},
           Row{"colon in the password", "http://ann:a:b@p:3128", nullptr, "p:3128", true, true, "ann", "a:b"},
           Row{"user without password", "http://ann@p:3128", nullptr, "p:3128", true, true, "ann", ""},
           Row{"ipv6 proxy", "http://ann:pw@[::1]:3128", nullptr, "[::1]:3128", true, true, "ann", "pw"},
           Row{"no proxy asked", "http://ann:pw@p:3128", nullptr, "", true, false, "", ""},
           Row{"https proxy", nullptr, "https://ann:pw@p:3129", "https://p:3129", true, true, "ann", "pw"},
           Row{"https proxy's default port", nullptr, "https://ann:pw@p", "https://p:443", true, true, "ann",
               "pw"},
           // The same host and port spoken to in plain text is another proxy.
           Row{"https proxy asked as plain", nullptr, "https://ann:pw@p:3129", "p:3129", true, false, "", ""},
       }) {
    SCOPED_TRACE(row.name);
    platformtest::ScopedEnv env;
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
      env.Set(name, std::nullopt);
    if (row.http) env.Set("http_proxy", std::string(row.http));
    if (row.https) env.Set("https_proxy", std::string(row.https));
    std::string user = "stale";
    std::string password = "stale";
    EXPECT_EQ(row.found, plat::http::EnvironmentProxyLogin(row.proxy, row.secure, user, password));
    EXPECT_EQ(row.user, user);
    EXPECT_EQ(row.password, password);
  }
}

// One parse serves the list, the login and the connection: every piece of
// one value, as the transfer library reads it.
TEST(ParseProxyUrlTest, ReadsEveryPieceOfOneValue) {
  struct Row {
    const char* value;
    const char* scheme;
    const char* user;
    const char* password;
    const char* host;
    int port;
    bool portGiven;
    const char* address;
  };
  for (const Row& row : {
           Row{"proxy.corp", "http", "", "", "proxy.corp", 80, false, "proxy.corp:80"},
           Row{"http://proxy.corp:3128/", "http", "", "", "proxy.corp", 3128, true, "proxy.corp:3128"},
           Row{"  HTTPS://proxy.corp ", "https", "", "", "proxy.corp", 443, false, "https://proxy.corp:443"},
           Row{"https://DOM%5Cann:p%40ss%3Aw@proxy.corp:8443", "https", "DOM\\ann", "p@ss:w", "proxy.corp",
               8443, true, "https://proxy.corp:8443"},
           Row{"http://ann:a:b@c@p:1", "http", "ann", "a:b@c", "p", 1, true, "p:1"},
           Row{"http://ann@[::1]:3128", "http", "ann", "", "::1", 3128, true, "[::1]:3128"},
           Row{"https://[2001:db8::5]", "https", "", "", "2001:db8::5", 443, false,
               "https://[2001:db8::5]:443"},
           Row{"socks5://u:p@h:1080", "socks5", "u", "p", "h", 1080, true, "socks5://h:1080"},
           Row{"http://p:99999", "http", "", "", "p", 0, true, "p:0"},
           Row{"http://p:x1", "http", "", "", "p", 0, true, "p:0"},
       }) {
    SCOPED_TRACE(row.value);
    const plat::http::ProxyUrl parsed = plat::http::ParseProxyUrl(row.value);
    EXPECT_EQ(parsed.scheme, row.scheme);
    EXPECT_EQ(parsed.user, row.user);
    EXPECT_EQ(parsed.password, row.password);
    EXPECT_EQ(parsed.host, row.host);
    EXPECT_EQ(parsed.port, row.port);
    EXPECT_EQ(parsed.portGiven, row.portGiven);
    EXPECT_EQ(parsed.Address(), row.address);
  }
}

// The proxy host a URL's request goes through, as a Kerberos service name
// takes it, and whether its variable names a login.
TEST(EnvironmentProxyHostTest, IsTheHostOfTheVariableTheTransferTakes) {
  struct Row {
    const char* http;
    const char* https;
    const char* url;
    const char* host;
    bool login = false;
    const char* noProxy = nullptr;
  };
  for (const Row& row : {
           Row{"http://proxy.corp:3128", nullptr, "http://a/", "proxy.corp"},
           Row{"proxy.corp", nullptr, "http://a/", "proxy.corp"},
           Row{"http://ann:pw@proxy.corp:3128/", nullptr, "http://a/", "proxy.corp", true},
           Row{"http://[fd00::7]:3128", nullptr, "http://a/", "fd00::7"},
           Row{"http://h:3128", "http://s:3128", "https://a/", "s"},
           Row{"http://h:3128", nullptr, "https://a/", ""},
           Row{"socks5://h:1080", nullptr, "http://a/", ""},
           Row{"http://h:3128", nullptr, "http://a.corp/", "", false, ".corp"},
           Row{nullptr, nullptr, "http://a/", ""},
       }) {
    SCOPED_TRACE(std::string(row.http ? row.http : "-") + " " + (row.https ? row.https : "-") + " " +
                 row.url);
    platformtest::ScopedEnv env;
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "HTTP_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
      env.Set(name, std::nullopt);
    if (row.http) env.Set("http_proxy", std::string(row.http));
    if (row.https) env.Set("https_proxy", std::string(row.https));
    if (row.noProxy) env.Set("no_proxy", std::string(row.noProxy));
    bool login = !row.login;
    EXPECT_EQ(row.host, plat::http::EnvironmentProxyHost(row.url, &login));
    if (*row.host) {
      EXPECT_EQ(row.login, login);
    }
  }
}

TEST(NoProxyCoversTest, MatchesHostsAndDomainSuffixesOnly) {
  EXPECT_TRUE(plat::http::NoProxyCovers("localhost, .corp.example", "build.corp.example"));
  EXPECT_TRUE(plat::http::NoProxyCovers("corp.example:8080", "corp.example"));
  EXPECT_TRUE(plat::http::NoProxyCovers("[::1]", "::1"));
  EXPECT_TRUE(plat::http::NoProxyCovers("localhost, ::1", "::1"));
  EXPECT_TRUE(plat::http::NoProxyCovers("2001:DB8::5", "2001:db8::5"));
  EXPECT_FALSE(plat::http::NoProxyCovers("2001:db8::5", "2001:db8::6"));
  EXPECT_FALSE(plat::http::NoProxyCovers("::1", "127.0.0.1"));
  EXPECT_FALSE(plat::http::NoProxyCovers("corp.example", "evilcorp.example"));
  EXPECT_FALSE(plat::http::NoProxyCovers("", "a"));
  EXPECT_EQ(plat::http::UrlHost("https://U:P@Meet.Example:8443/p?q"), "meet.example");
  EXPECT_EQ(plat::http::UrlHost("http://[::1]:80/"), "::1");
}

}  // namespace

TEST(MaskUrlCredentialsTest, MasksTheLoginOfEveryUrlOnly) {
  struct Row {
    const char* text;
    const char* masked;
  };
  for (const Row& row : {
           Row{"Unsupported proxy scheme for 'htpp://user:s3cret@proxy:3128'",
               "Unsupported proxy scheme for 'htpp://***@proxy:3128'"},
           Row{"Unsupported proxy syntax in 'http://us er:sec ret@127.0.0.1:99999'",
               "Unsupported proxy syntax in 'http://***@127.0.0.1:99999'"},
           Row{"a http://u:p@h1/x?y=@z and https://v:q@h2", "a http://***@h1/x?y=@z and https://***@h2"},
           Row{"pass:w@rd in http://u:pass:w@rd@h:1/", "pass:w@rd in http://***@h:1/"},
           Row{"Could not resolve proxy: proxy.corp", "Could not resolve proxy: proxy.corp"},
           Row{"https://host.example/path@x", "https://host.example/path@x"},
           Row{"mail me@example.org at http://h/", "mail me@example.org at http://h/"},
           Row{"", ""},
       }) {
    EXPECT_EQ(plat::http::MaskUrlCredentials(row.text), row.masked) << row.text;
  }
}
