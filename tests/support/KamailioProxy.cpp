/*
 * Writes a kamailio configuration into a temporary folder, runs the proxy as a child process and
 * reads its log back as the list of requests it handled. The constructor does this in a fixed
 * order: port, configuration naming that port, log file, process, wait for the listening socket. A
 * failure on the way leaves ready() false. The log is the only channel back from the process, so
 * Requests() shows what had been written when it was called.
 */
#include "support/KamailioProxy.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "support/BoundedWait.h"
#include "support/LoopbackPort.h"
#include "support/TiedSpawn.h"

namespace testsupport {
namespace {

constexpr char kModules[] = "/usr/lib/x86_64-linux-gnu/kamailio/modules/";

// The SEEN line comes first in the route, so requests rejected later are logged too. Requests with
// a To tag belong to a dialog and leave inside that branch; what follows it handles registrations
// and new calls.
std::string Config(uint16_t port, const std::map<std::string, std::string>& users,
                   const std::string& challengeInDialog) {
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  std::ostringstream passwords;
  for (const auto& [user, password] : users) {
    // The user "alice" with "pw1" gives: if ($au == "alice") $var(pw) = "pw1". Both places that
    // insert these lines reset $var(pw) first, because a $var keeps its value from one request to
    // the next within a process.
    passwords << "    if ($au == \"" << user << "\") $var(pw) = \"" << password << "\";\n";
  }
  std::ostringstream config;
  config << "#!KAMAILIO\n"
            "debug=2\nlog_stderror=yes\nchildren=1\ntcp_children=1\nauto_aliases=no\n"
            "listen=udp:" << listen << "\nlisten=tcp:" << listen << "\nalias=\"" << listen << "\"\n"
            "mpath=\"" << kModules << "\"\n";
  for (const char* module : {"kex", "corex", "tm", "sl", "rr", "pv", "maxfwd", "usrloc", "registrar", "textops",
                             "siputils", "xlog", "auth"}) {
    config << "loadmodule \"" << module << ".so\"\n";
  }
  // Registrations stay in memory with db_mode 0. The one-second nonce life is set only with
  // challengeInDialog, so that credentials reused later in a call meet a fresh challenge.
  config << "modparam(\"usrloc\", \"db_mode\", 0)\n"
            "modparam(\"auth\", \"secret\", \"norv-test-secret\")\n"
         << (challengeInDialog.empty() ? "" : "modparam(\"auth\", \"nonce_expire\", 1)\n")
         << "request_route {\n"
            "  xlog(\"L_NOTICE\", \"SEEN $rm ruri=$ru cseq=$cs src=$si:$sp route=[$hdr(Route)]\\n\");\n"
            "  if (!mf_process_maxfwd_header(\"10\")) { sl_send_reply(\"483\", \"Too Many Hops\"); exit; }\n"
            "  if (has_totag()) {\n"
         << (challengeInDialog.empty()
                 ? std::string()
                 : "    if (is_method(\"INVITE|BYE\") && $fU == \"" + challengeInDialog + "\") {\n"
                       "      $var(pw) = \"\";\n" +
                       passwords.str() +
                       "      if (!pv_proxy_authenticate(\"norv.test\", \"$var(pw)\", \"0\")) {\n"
                       "        proxy_challenge(\"norv.test\", \"0\");\n"
                       "        exit;\n"
                       "      }\n"
                       "      consume_credentials();\n"
                       "    }\n")
         << "    if (loose_route()) {\n"
            "      xlog(\"L_NOTICE\", \"ROUTED $rm ruri=$ru cseq=$cs src=$si:$sp\\n\");\n"
            "      t_relay();\n"
            "      exit;\n"
            "    }\n"
            "    if (is_method(\"ACK\")) { if (t_check_trans()) t_relay(); exit; }\n"
            "    sl_send_reply(\"404\", \"Not Here\");\n"
            "    exit;\n"
            "  }\n"
            "  if (is_method(\"CANCEL\")) { if (t_check_trans()) t_relay(); exit; }\n"
            "  t_check_trans();\n"
            "  if (is_method(\"REGISTER\")) { save(\"location\"); exit; }\n"
            "  if (is_method(\"INVITE\")) {\n"
            "    $var(pw) = \"\";\n"
         << passwords.str()
         << "    if (!pv_proxy_authenticate(\"norv.test\", \"$var(pw)\", \"0\")) {\n"
            "      proxy_challenge(\"norv.test\", \"0\");\n"
            "      exit;\n"
            "    }\n"
            "    consume_credentials();\n"
            "  }\n"
            "  if ($rU == \"busy\") { sl_send_reply(\"486\", \"Busy Here\"); exit; }\n"
            "  if ($rU == \"decline\") { sl_send_reply(\"603\", \"Decline\"); exit; }\n"
            "  if (!lookup(\"location\")) { sl_send_reply(\"404\", \"Not Found\"); exit; }\n"
            "  record_route();\n"
            "  t_relay();\n"
            "}\n";
  return config.str();
}

}  // namespace

KamailioProxy::KamailioProxy(const std::map<std::string, std::string>& users, const std::string& challengeInDialog) {
  port_ = static_cast<uint16_t>(FreeLoopbackSipPort());
  const std::string config = dir_.Write("kamailio.cfg", Config(port_, users, challengeInDialog));
  const int log = ::open(dir_.File("kamailio.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log < 0) return;
  // In the foreground, logging to its standard error; little shared memory.
  SpawnFds fds;
  fds.out = log;
  fds.err = log;
  // Not daemonizing keeps pid_ the main process, which the wait below and the destructor rely on.
  // The runtime folder and pid file are its own, so proxies running side by side don't share them.
  pid_ = SpawnTied({"kamailio", "-f", config, "-DD", "-E", "-m", "16", "-M", "4", "-Y", dir_.path(), "-P",
                    dir_.File("kamailio.pid")},
                   CurrentEnvironment(), fds, SIGTERM);
  ::close(log);
  if (pid_ <= 0) return;
  // The wait ends on either outcome, listening or exit, so a rejected configuration doesn't use up
  // the whole limit; the test of pid_ afterwards tells them apart. Zeroing pid_ once the process
  // is reaped keeps the destructor from signalling a number the system may have reused.
  ready_ = Eventually([this] {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = 0;
    // The socket is its TCP process's, not the main one's.
    return pid_ == 0 || IsListening(port_);
  }) && pid_ > 0;
}

KamailioProxy::~KamailioProxy() {
  if (pid_ <= 0) return;
  // SIGTERM: it stops the processes it forked itself.
  ::kill(pid_, SIGTERM);
  if (!FinishesInTime([pid = pid_] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      })) {
    ::kill(pid_, SIGKILL);
  }
}

std::string KamailioProxy::Uri(const std::string& user) const {
  return "sip:" + user + "@127.0.0.1:" + std::to_string(port_);
}

std::string KamailioProxy::Log() const { return ReadFile(dir_.File("kamailio.log")); }

std::vector<std::string> KamailioProxy::Requests() const {
  std::vector<std::string> lines;
  std::istringstream log(Log());
  for (std::string line; std::getline(log, line);) {
    for (const char* mark : {"SEEN ", "ROUTED "}) {
      // From "NOTICE: <script>: SEEN INVITE ruri=..." this keeps "SEEN INVITE ruri=...", as at + 2
      // skips the colon and space. A request relayed by its route set yields two entries, SEEN and
      // then ROUTED.
      const size_t at = line.find(std::string(": ") + mark);
      if (at != std::string::npos) lines.push_back(line.substr(at + 2));
    }
  }
  return lines;
}

}  // namespace testsupport
