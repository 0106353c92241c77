/*
 * Runs a private Kerberos KDC on loopback, with its databases, keytab, ticket cache and logs in a
 * temporary folder. The constructor points the process's KRB5 variables at that folder, creates
 * the realms and the service key, then starts the KDC. Later calls run the krb5 tools, which
 * inherit those variables and so act on this realm. The environment belongs to the whole process,
 * so two such objects alive at once would overwrite each other's settings. The destructor stops
 * the KDC and puts the old values back.
 */
#include "support/KerberosRealm.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/HangLimit.h"
#include "support/LoopbackPort.h"
#include "support/TiedSpawn.h"

extern char** environ;

namespace testsupport {

namespace {

const char kKdc[] = "/usr/sbin/krb5kdc";
const char kDbUtil[] = "/usr/sbin/kdb5_util";
const char kAdmin[] = "/usr/sbin/kadmin.local";
const char kKinit[] = "/usr/bin/kinit";
const char kKlist[] = "/usr/bin/klist";
const char kKdestroy[] = "/usr/bin/kdestroy";

// The constructor saves these and the destructor restores them. Another variable set there must be
// listed here too, or it outlives the object.
const char* const kVariables[] = {"KRB5_CONFIG", "KRB5_KDC_PROFILE", "KRB5CCNAME", "KRB5_KTNAME",
                                  "KRB5RCACHETYPE"};
// Marks a variable that was not set at all, so that the destructor removes it instead of setting
// it to some value.
const char kUnset[] = "\x01";

// Runs a tool with input (a file of the realm's folder) on its standard
// input and its output appended to log; its exit status, or -1.
int Run(const std::vector<std::string>& argv, const std::string& input, const std::string& log) {
  // The pointers refer to argv's own strings, which outlive the spawn; the array must end in a
  // null pointer. There is no PATH search, so argv[0] has to be a full path.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Without input the tool reads end of file at once, so a prompt on standard input can't hang the
  // test.
  posix_spawn_file_actions_addopen(&actions, 0, input.empty() ? "/dev/null" : input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Must follow the opening of descriptor 1: earlier, standard error would go to the test's own
  // output.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A tool killed by a signal counts as -1, so callers need only compare with 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Only root can give files away. Then a keytab of mode 0600 becomes readable to a service running
// as the "proxy" account; without that account, or without root, the file keeps its owner.
void HandOver(const std::string& path) {
  if (geteuid() != 0) return;
  struct passwd* pw = getpwnam("proxy");
  if (pw) (void)!chown(path.c_str(), pw->pw_uid, pw->pw_gid);
}

}  // namespace

bool KerberosRealm::Available() {
  for (const char* tool : {kKdc, kDbUtil, kAdmin, kKinit, kKlist, kKdestroy})
    if (access(tool, X_OK) != 0) return false;
  return true;
}

KerberosRealm::KerberosRealm(const Options& o) : realm_(o.realm), service_host_(o.service_host) {
  if (!Available()) {
    error_ = "krb5-kdc, krb5-admin-server or krb5-user not installed";
    return;
  }
  // Other accounts, such as the one that gets the keytab, must be able to enter the folder.
  chmod(dir_.path().c_str(), 0755);
  // Saved before the first setenv, so the destructor can restore them after an early return below
  // as well.
  for (const char* name : kVariables) {
    const char* value = std::getenv(name);
    saved_env_.emplace_back(name, value ? value : kUnset);
  }
  std::vector<std::string> realms = {o.realm};
  if (!o.other_realm.empty()) realms.push_back(o.other_realm);

  // A port found free can be taken before the KDC binds it, hence up to three tries. Each try
  // rewrites both configurations with its new port; the databases hold no port and are created
  // only the first time.
  for (int attempt = 0; attempt < 3 && kdc_ == 0; ++attempt) {
    port_ = FreeLoopbackPort();
    const std::string kdc = "127.0.0.1:" + std::to_string(port_);
    // The library asks over TCP at once; the KDC's UDP socket is on the
    // same number (another program holding it ends the KDC: a new port).
    std::string krb5 = "[libdefaults]\n default_realm = " + o.realm +
                       "\n dns_lookup_kdc = false\n dns_lookup_realm = false\n"
                       " dns_canonicalize_hostname = false\n rdns = false\n udp_preference_limit = 1\n"
                       "[realms]\n";
    std::string profile = "[kdcdefaults]\n kdc_listen = " + kdc + "\n kdc_tcp_listen = " + kdc + "\n[realms]\n";
    // One KDC serves both realms on the same port, each with its own database and stash file.
    for (const auto& r : realms) {
      krb5 += " " + r + " = {\n  kdc = " + kdc + "\n }\n";
      profile += " " + r + " = {\n  database_name = " + dir_.File(r + ".db") + "\n  key_stash_file = " +
                 dir_.File(r + ".stash") + "\n  acl_file = " + dir_.File("kadm5.acl") +
                 "\n  max_life = 10h\n  max_renewable_life = 0\n"
                 "  supported_enctypes = aes256-cts-hmac-sha1-96:normal\n }\n";
    }
    krb5 += "[domain_realm]\n " + o.service_host + " = " + o.realm + "\n";
    profile += "[logging]\n kdc = FILE:" + dir_.File("kdc.log") + "\n";
    // Set before CreateRealm and Admin run, since their tools find the databases through these
    // files.
    setenv("KRB5_CONFIG", dir_.Write("krb5.conf", krb5).c_str(), 1);
    setenv("KRB5_KDC_PROFILE", dir_.Write("kdc.conf", profile).c_str(), 1);
    setenv("KRB5CCNAME", ("FILE:" + dir_.File("ccache")).c_str(), 1);
    setenv("KRB5_KTNAME", ("FILE:" + Keytab()).c_str(), 1);
    // The proxy's helper would keep a replay cache in the system's /var/tmp.
    setenv("KRB5RCACHETYPE", "none", 1);
    chmod(dir_.File("krb5.conf").c_str(), 0644);
    dir_.Write("kadm5.acl", "");

    if (attempt == 0) {
      for (const auto& r : realms)
        if (!CreateRealm(r)) {
          error_ = "cannot create realm " + r + ":\n" + Logs();
          return;
        }
      // The service key is random, so no password gives it: ktadd is what brings it into the
      // keytab.
      if (!Admin(o.realm, "addprinc -randkey HTTP/" + o.service_host) ||
          !Admin(o.realm, "ktadd -k " + Keytab() + " HTTP/" + o.service_host)) {
        error_ = "cannot write the service keytab:\n" + Logs();
        return;
      }
      chmod(Keytab().c_str(), 0600);
      HandOver(Keytab());
    }
    StartKdc(realms);
  }
  if (kdc_ == 0 && error_.empty()) error_ = "the KDC did not start:\n" + Logs();
}

KerberosRealm::~KerberosRealm() {
  Stop();
  for (const auto& [name, value] : saved_env_) {
    if (value == kUnset)
      unsetenv(name.c_str());
    else
      setenv(name.c_str(), value.c_str(), 1);
  }
}

std::string KerberosRealm::ServicePrincipal() const { return "HTTP/" + service_host_ + "@" + realm_; }

// The stash file (-s) lets the KDC open the database without asking for the master password, and
// -P spares the prompt here.
bool KerberosRealm::CreateRealm(const std::string& realm) {
  return Run({kDbUtil, "create", "-s", "-r", realm, "-P", "master-" + realm}, "", dir_.File("tools.log")) == 0;
}

// kadmin.local opens the database directly, so this works before the KDC runs and needs no restart
// of it.
bool KerberosRealm::Admin(const std::string& realm, const std::string& query) {
  return Run({kAdmin, "-r", realm, "-q", query}, "", dir_.File("tools.log")) == 0;
}

bool KerberosRealm::StartKdc(const std::vector<std::string>& realms) {
  // In the foreground (-n) the spawned pid is the KDC itself, which the polling and Stop() depend
  // on.
  std::vector<std::string> argv = {kKdc, "-n"};
  for (const auto& r : realms) {
    argv.push_back("-r");
    argv.push_back(r);
  }
  const int log = open(dir_.File("kdc.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  SpawnFds fds;
  fds.out = log;
  fds.err = log;
  const pid_t pid = SpawnTied(argv, CurrentEnvironment(), fds, SIGKILL);
  if (log >= 0) close(log);
  if (pid <= 0) return false;
  // Set before polling, so that Stop() finds the process when the limit passes.
  kdc_ = pid;
  // Polls: the KDC gives no other sign that its socket is open.
  const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      kdc_ = 0;  // its port was taken: the caller tries another
      return false;
    }
    if (ListensOn(pid, static_cast<std::uint16_t>(port_))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Stop();
  return false;
}

// SIGKILL can't be caught, so the wait ends. Clearing kdc_ makes a second call do nothing and lets
// the constructor try again.
void KerberosRealm::Stop() {
  if (kdc_ <= 0) return;
  kill(kdc_, SIGKILL);
  while (waitpid(kdc_, nullptr, 0) < 0 && errno == EINTR) {
  }
  kdc_ = 0;
}

// If the copy holds key version 2, Keytab() afterwards holds 2 and 3. Tickets issued from then on
// use version 3, which the copy can't decrypt. An empty result means a step failed.
std::string KerberosRealm::StaleKeytab() {
  const std::string stale = dir_.File("stale.keytab");
  // The copy keeps the key it had; a second ktadd gives the principal a
  // new one (and a new version), which Keytab() gets beside its old one.
  if (Run({"/bin/cp", Keytab(), stale}, "", dir_.File("tools.log")) != 0) return "";
  if (!Admin(realm_, "ktadd -k " + Keytab() + " HTTP/" + service_host_)) return "";
  chmod(stale.c_str(), 0600);
  HandOver(stale);
  return stale;
}

// An empty realm means the main one. kadmin splits the query at spaces, so the name and password
// must contain none.
bool KerberosRealm::AddUser(const std::string& user, const std::string& password, const std::string& realm) {
  const std::string r = realm.empty() ? realm_ : realm;
  return Admin(r, "addprinc -pw " + password + " " + user + "@" + r);
}

// The ticket goes into the cache named by KRB5CCNAME. A lifetime such as "5s" becomes "-l 5s"; the
// realm's max_life of 10h bounds what the KDC grants.
bool KerberosRealm::Kinit(const std::string& principal, const std::string& password, const std::string& lifetime) {
  std::vector<std::string> argv = {kKinit};
  if (!lifetime.empty()) {
    argv.push_back("-l");
    argv.push_back(lifetime);
  }
  argv.push_back(principal);
  const std::string input = dir_.Write("kinit.in", password + "\n");
  chmod(input.c_str(), 0600);
  const bool ok = Run(argv, input, dir_.File("tools.log")) == 0;
  // The password file goes whether or not kinit succeeded.
  unlink(input.c_str());
  return ok;
}

bool KerberosRealm::WaitTicketsExpired() {
  const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    // klist -s also fails when there is no cache, so this returns true after Kdestroy() too.
    // Tickets that outlast the hang limit give false.
    if (Run({kKlist, "-s"}, "", dir_.File("tools.log")) != 0) {
      // klist calls a ticket expired in the second it ends, the KDC only
      // after it: one second more, and the KDC agrees whenever it is asked.
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void KerberosRealm::Kdestroy() { Run({kKdestroy, "-q"}, "", dir_.File("tools.log")); }

std::string KerberosRealm::Logs() const {
  return ReadFile(dir_.File("tools.log")) + ReadFile(dir_.File("kdc.out")) + ReadFile(dir_.File("kdc.log"));
}

}  // namespace testsupport
