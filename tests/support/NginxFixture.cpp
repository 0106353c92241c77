#include "support/NginxFixture.h"

#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/HangLimit.h"
#include "support/ProxyFixture.h"

namespace testsupport {

namespace {

const char kNginx[] = "/usr/sbin/nginx";

}  // namespace

bool NginxFixture::Available() { return access(kNginx, X_OK) == 0; }

NginxFixture::NginxFixture(unsigned short upstream) {
  StartWithRetries(ProxyServer(upstream));
}

NginxFixture::NginxFixture(const Files& files) { StartWithRetries(FileServer(files)); }

bool NginxFixture::StartWithRetries(const std::string& server) {
  if (!Available()) {
    error_ = "nginx is not installed";
    return false;
  }
  // A few tries: another test may take the port between probe and bind.
  for (int attempt = 0; attempt < 3; ++attempt) {
    error_.clear();
    port_ = static_cast<unsigned short>(FreeLoopbackPort());
    if (Start(server)) return true;
  }
  return false;
}

// The server blocks; "@PORT@" stands for the port each try listens on.
std::string NginxFixture::ProxyServer(unsigned short upstream) const {
  return " upstream backend { server 127.0.0.1:" + std::to_string(upstream) + "; keepalive 8; }\n"
         " server { listen 127.0.0.1:@PORT@;\n"
         "  location / { proxy_pass http://backend; proxy_http_version 1.1;"
         " proxy_set_header Connection \"\"; } }\n";
}

std::string NginxFixture::FileServer(const Files& files) const {
  return " server { listen 127.0.0.1:@PORT@ ssl; ssl_certificate " + files.certPath + "; ssl_certificate_key " +
         files.keyPath + ";\n"
         "  root " + files.root + "; default_type application/octet-stream;\n"
         "  limit_rate " + std::to_string(files.rate) + ";\n"
         "  location /norv/ { default_type text/html; }\n"
         // A filter that leaves every byte as it is but drops the length.
         "  location /chunked/ { alias " + files.root + "/; sub_filter_types *; sub_filter_once off;"
         " sub_filter 'norv-no-such-text' 'norv-no-such-text'; } }\n";
}

NginxFixture::~NginxFixture() = default;

bool NginxFixture::Start(const std::string& serverTemplate) {
  std::string server = serverTemplate;
  const std::string placeholder = "@PORT@";
  server.replace(server.find(placeholder), placeholder.size(), std::to_string(port_));
  const std::string d = dir_.path();
  unlink(dir_.File("error.log").c_str());  // an earlier attempt's failure
  const std::string config =
      "daemon off; master_process off; worker_processes 1; pid " + d + "/nginx.pid;\n"
      "error_log " + d + "/error.log info;\n"
      "events { worker_connections 256; }\n"
      "http { access_log off; client_body_temp_path " + d + "/body; proxy_temp_path " + d + "/proxy;\n"
      " fastcgi_temp_path " + d + "/fcgi; uwsgi_temp_path " + d + "/uwsgi; scgi_temp_path " + d + "/scgi;\n"
      + server + "}\n";
  const std::string file = dir_.Write("nginx.conf", config);
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{kNginx, "-p", d, "-c", file});
  if (!process_->ok()) {
    error_ = "nginx did not start";
    return false;
  }
  // Polls: nginx gives no other sign that it listens (and another program
  // may hold the port it failed to bind). A failed start shows
  // in its log at once.
  const auto give_up = std::chrono::steady_clock::now() + kHangLimit;
  while (std::chrono::steady_clock::now() < give_up) {
    if (ListensOn(process_->pid(), port_)) return true;
    if (ErrorLog().find("[emerg]") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error_ = "nginx does not listen:\n" + ErrorLog();
  process_.reset();
  return false;
}

void NginxFixture::Stop() { process_.reset(); }

std::string NginxFixture::ErrorLog() const { return ReadFile(dir_.File("error.log")); }

}  // namespace testsupport
