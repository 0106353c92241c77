#include "support/ProxyFixture.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "support/HangLimit.h"
#include "support/TiedSpawn.h"

extern char** environ;

namespace testsupport {

namespace {

const char kSquid[] = "/usr/sbin/squid";
const char kTinyproxy[] = "/usr/bin/tinyproxy";
const char kHtpasswd[] = "/usr/bin/htpasswd";
const char kBasicHelper[] = "/usr/lib/squid/basic_ncsa_auth";
const char kNtlmHelper[] = "/usr/lib/squid/ntlm_fake_auth";
const char kKerberosHelper[] = "/usr/lib/squid/negotiate_kerberos_auth";

bool RunAndWait(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// When running as root the proxies drop to an unprivileged user, which must
// be able to write the folder.
void HandOver(const std::string& path, const char* user) {
  if (geteuid() != 0) return;
  struct passwd* pw = getpwnam(user);
  if (!pw) return;
  if (chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) return;
}

}  // namespace

bool ProxyFixture::Available(Kind kind) {
  if (kind == Kind::Squid)
    return access(kSquid, X_OK) == 0 && access(kBasicHelper, X_OK) == 0 && access(kHtpasswd, X_OK) == 0;
  return access(kTinyproxy, X_OK) == 0;
}

ProxyFixture::ProxyFixture(const Options& options) {
  if (!Available(options.kind)) {
    error_ = "proxy program not installed";
    return;
  }
  chmod(dir_.path().c_str(), 0755);
  // A few tries: another test may take the port between probe and bind.
  for (int attempt = 0; attempt < 3; ++attempt) {
    error_.clear();
    port_ = options.port != 0 ? options.port : FreeLoopbackPort();
    if (options.kind == Kind::Squid)
      StartSquid(options);
    else
      StartTinyproxy(options);
    // A slow start (a loaded machine) is waited for: only a proxy that ended
    // (its port taken) is started again.
    if (error_.empty() && WaitListening(static_cast<int>(kHangLimit.count() * 1000))) return;
    if (error_.empty()) error_ = "proxy did not start listening:\n" + Logs();
    StopWatcher();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
}

ProxyFixture::~ProxyFixture() {
  StopWatcher();
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::string ProxyFixture::Logs() const {
  return ReadFile(dir_.File("cache.log")) + ReadFile(dir_.File("tinyproxy.log")) +
         ReadFile(dir_.File("stderr.log"));
}

std::string ProxyFixture::AccessLog() const { return ReadFile(dir_.File("access.log")); }

bool ProxyFixture::WaitForAccessLog(const std::string& text) const {
  const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  for (;;) {
    if (AccessLog().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool ProxyFixture::SetPassword(const std::string& user, const std::string& password) {
  const std::string passwd = dir_.File("passwd");
  struct stat before {};
  if (stat(passwd.c_str(), &before) != 0) return false;
  if (!RunAndWait({kHtpasswd, "-b", "-m", passwd, user, password})) return false;
  HandOver(passwd, "proxy");
  // squid's helper reads the file again only when its modification second
  // changes, which a change within the second it was written would not do.
  struct stat after {};
  if (stat(passwd.c_str(), &after) != 0) return false;
  if (after.st_mtime <= before.st_mtime) {
    const struct timespec times[2] = {{before.st_mtime + 1, 0}, {before.st_mtime + 1, 0}};
    if (utimensat(AT_FDCWD, passwd.c_str(), times, 0) != 0) return false;
  }
  return true;
}

void ProxyFixture::StartSquid(const Options& o) {
  const std::string passwd = dir_.File("passwd");
  if (o.basic && !RunAndWait({kHtpasswd, "-b", "-c", "-m", passwd, o.user, o.password})) {
    error_ = "htpasswd failed";
    return;
  }
  const char* user = "proxy";
  std::string conf;
  if (o.tlsCertPath.empty()) {
    conf += "http_port 127.0.0.1:" + std::to_string(port_) + "\n";
  } else {
    // Copies of its own, which the user squid runs as may read.
    const std::string cert = dir_.Write("proxy-cert.pem", ReadFile(o.tlsCertPath));
    const std::string key = dir_.Write("proxy-key.pem", ReadFile(o.tlsKeyPath));
    HandOver(cert, user);
    HandOver(key, user);
    conf += "https_port 127.0.0.1:" + std::to_string(port_) + " tls-cert=" + cert + " tls-key=" + key + "\n";
  }
  conf += "pid_filename " + dir_.File("squid.pid") + "\n";
  conf += "cache_log " + dir_.File("cache.log") + "\n";
  conf += "access_log stdio:" + dir_.File("access.log") + "\n";
  conf += "cache_store_log none\n";
  conf += "coredump_dir " + dir_.path() + "\n";
  conf += "cache deny all\n";
  conf += "cache_mem 1 MB\n";
  conf += "shutdown_lifetime 0 seconds\n";
  conf += "dns_nameservers 127.0.0.1\n";
  // Else it looks up the machine's own name at start, through the machine's
  // DNS when the hosts file does not name it: seconds per try where that DNS
  // is slow or gone.
  conf += "visible_hostname localhost\n";
  conf += "netdb_filename none\n";
  // Its ICMP helper outlives squid by many seconds, and no test needs it.
  conf += "pinger_enable off\n";
  if (!o.hosts.empty()) {
    std::string hosts;
    for (const auto& [name, address] : o.hosts) hosts += address + " " + name + "\n";
    conf += "hosts_file " + dir_.Write("hosts", hosts) + "\n";
  }
  if (geteuid() == 0) conf += std::string("cache_effective_user ") + user + "\n";
  if (!o.kerberos_keytab.empty()) {
    conf += std::string("auth_param negotiate program ") + kKerberosHelper + " -k " + o.kerberos_keytab +
            " -s " + o.kerberos_principal + "\n";
    conf += "auth_param negotiate children 2\n";
  } else if (o.negotiate) {
    const std::string helper =
        dir_.Write("negotiate-helper", "#!/bin/sh\nwhile read line; do echo 'BH no ticket'; done\n");
    chmod(helper.c_str(), 0755);
    conf += "auth_param negotiate program " + helper + "\n";
    conf += "auth_param negotiate children 1\n";
  }
  if (o.ntlm && !o.ntlm_refused_users.empty()) {
    // The accepting helper behind a filter that turns its acceptance of a
    // listed user ("AF " and the name) into a refusal.
    std::string refused;
    for (const std::string& name : o.ntlm_refused_users) refused += name + "\n";
    const std::string list = dir_.Write("ntlm-refused", refused);
    const std::string helper = dir_.Write("ntlm-helper", std::string("#!/bin/bash\ncoproc HELPER { ") + kNtlmHelper +
                                                              R"(; }
while IFS= read -r line; do
  printf '%s\n' "$line" >&"${HELPER[1]}"
  IFS= read -r answer <&"${HELPER[0]}" || exit 1
  if [[ $answer == "AF "* ]] && grep -qFf )" + list + R"( <<<"$answer"; then answer='NA refused'; fi
  printf '%s\n' "$answer"
done
)");
    chmod(helper.c_str(), 0755);
    HandOver(list, user);
    conf += "auth_param ntlm program " + helper + "\n";
    conf += "auth_param ntlm children 2\n";
  } else if (o.ntlm) {
    conf += std::string("auth_param ntlm program ") + kNtlmHelper + "\n";
    conf += "auth_param ntlm children 2\n";
  }
  if (o.basic) {
    conf += std::string("auth_param basic program ") + kBasicHelper + " " + passwd + "\n";
    conf += "auth_param basic children 2\n";
    conf += "auth_param basic realm norv-test\n";
    if (o.credentials_ttl_seconds > 0)
      conf += "auth_param basic credentialsttl " + std::to_string(o.credentials_ttl_seconds) + " seconds\n";
  }
  if (o.basic || o.ntlm || o.negotiate || !o.kerberos_keytab.empty()) {
    conf += "acl authed proxy_auth REQUIRED\n";
    conf += "http_access allow authed\n";
    conf += "http_access deny all\n";
  } else {
    conf += "http_access allow all\n";
  }
  const std::string conf_path = dir_.Write("squid.conf", conf);
  HandOver(dir_.path(), user);
  HandOver(passwd, user);
  if (!Spawn({kSquid, "-N", "-f", conf_path})) error_ = "cannot start squid";
}

void ProxyFixture::StartTinyproxy(const Options& o) {
  std::string conf;
  conf += "Port " + std::to_string(port_) + "\n";
  conf += "Listen 127.0.0.1\n";
  conf += "Timeout 30\n";
  conf += "MaxClients 20\n";
  conf += "LogFile \"" + dir_.File("tinyproxy.log") + "\"\n";
  conf += "LogLevel Info\n";
  conf += "PidFile \"" + dir_.File("tinyproxy.pid") + "\"\n";
  if (geteuid() == 0) conf += "User nobody\nGroup nogroup\n";
  if (o.basic) conf += "BasicAuth " + o.user + " " + o.password + "\n";
  for (int p : o.connect_ports) conf += "ConnectPort " + std::to_string(p) + "\n";
  const std::string conf_path = dir_.Write("tinyproxy.conf", conf);
  HandOver(dir_.path(), "nobody");
  if (!Spawn({kTinyproxy, "-d", "-c", conf_path})) error_ = "cannot start tinyproxy";
}

bool ProxyFixture::Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = dir_.File("stderr.log");
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    return false;
  }
  // The proxies drop root, which clears a parent-death signal: a watcher
  // that ends with the test program kills the proxy when the program dies
  // without unwinding (a crash, ctest's SIGKILL at its time-out), unless
  // told that the fixture ended it itself.
  int watch[2];
  if (pipe2(watch, O_CLOEXEC) == 0) {
    SpawnFds fds;
    fds.in = watch[0];
    watcher_ = SpawnTied({"sh", "-c", "trap '' TERM; read line; [ \"$line\" = done ] || kill -9 \"$1\"", "sh",
                          std::to_string(pid_)},
                         CurrentEnvironment(), fds, SIGTERM);
    close(watch[0]);
    watch_ = watch[1];
  }
  return true;
}

void ProxyFixture::StopWatcher() {
  if (watch_ >= 0) {
    (void)!write(watch_, "done\n", 5);
    close(watch_);
    watch_ = -1;
  }
  if (watcher_ > 0) {
    while (waitpid(watcher_, nullptr, 0) < 0 && errno == EINTR) {
    }
    watcher_ = 0;
  }
}

bool ProxyFixture::WaitListening(int timeout_ms) {
  // Polls: the child gives no other signal that its socket is open.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      StopWatcher();
      pid_ = -1;
      error_ = "proxy exited:\n" + Logs();
      return false;
    }
    // The proxy itself: another program may hold the port it failed to bind.
    if (ListensOn(pid_, static_cast<std::uint16_t>(port_))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace testsupport
