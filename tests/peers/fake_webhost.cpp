// A scripted stand-in for norv-webhost: speaks the peer frames on descriptor
// 3 (--fd=3) and follows a script file (--script=PATH), one command a line,
// fields split by tabs:
//   hello [window]             say hello (window id, default 0)
//   unavailable TEXT           say why no page can be shown, then end
//   send TYPE [field...]       send a frame of that type letter (id: next)
//   wait TYPE [name]           serve frames until one of TYPE arrives (for C:
//                              whose <invoke> names that function)
//   rule TYPE NAME ACTION [x]  how to answer TYPE (NAME: the invoked function
//                              for C, else *): A, E, R <result>, echo, stall
//   garbage | huge | exit N    a frame that does not decode / is too big /
//                              end at once
//   norv-version               as the web UI does next: connect to 127.0.0.1
//                              at the pluginPort the client answered, send
//                              the VERSION command and record the reply as
//                              a transcript line "norv <reply>"
// After the script it serves frames until the client closes the socket.
// Every frame received is appended to --transcript=PATH as a line
// "TYPE id field\tfield..." (tabs and newlines in fields as \t and \n).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "controller/InvokeXml.h"
#include "controller/PeerFrame.h"

using norv::webui::Frame;
using norv::webui::FrameReader;
using norv::webui::FrameType;

namespace {

int fd = 3;
FrameReader reader;
std::ofstream transcript;
std::uint32_t nextId = 1000;

struct Rule {
  char type;
  std::string name;
  std::string action;
  std::string result;
};
std::vector<Rule> rules;

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : line) {
    if (c == '\t') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

void WriteAll(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::exit(3);
    done += static_cast<std::size_t>(n);
  }
}

void Send(Frame frame) { WriteAll(norv::webui::EncodeFrame(frame)); }

// Nothing at the end of the stream.
bool Read(Frame& frame) {
  for (;;) {
    const auto status = reader.Next(frame);
    if (status == FrameReader::Result::kFrame) break;
    if (status == FrameReader::Result::kMalformed) std::exit(4);
    char buffer[65536];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    reader.Append(buffer, static_cast<std::size_t>(n));
  }
  transcript << static_cast<char>(frame.type) << ' ' << frame.id;
  for (std::size_t i = 0; i < frame.fields.size(); ++i) transcript << (i ? '\t' : ' ') << Escape(frame.fields[i]);
  transcript << '\n' << std::flush;
  return true;
}

std::string pluginPort;

// The text of the first argument of a call.
std::string FirstArgument(const Frame& frame) {
  const auto call = norv::webui::ParseInvoke(frame.Field(0));
  return call && !call->arguments.empty() ? call->arguments[0].value : "";
}

void NorvVersion() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(pluginPort.c_str())));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    transcript << "norv connect failed\n" << std::flush;
    close(s);
    return;
  }
  const std::string request = "<norv><req><type>COMMAND</type><id>VERSION</id><param></param></req></norv>";
  if (write(s, request.c_str(), request.size() + 1) <= 0) std::exit(5);
  std::string reply;
  char buffer[4096];
  while (reply.find("<id>VERSION</id>") == std::string::npos || reply.find("</norv>") == std::string::npos) {
    const ssize_t n = read(s, buffer, sizeof buffer);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  const std::size_t start = reply.find("<norv><res><type>COMMAND</type><id>VERSION</id>");
  const std::size_t end = start == std::string::npos ? start : reply.find("</norv>", start);
  transcript << "norv " << (end == std::string::npos ? reply : reply.substr(start, end + 7 - start)) << "\n"
             << std::flush;
  close(s);
}

std::string InvokedName(const Frame& frame) {
  if (frame.type != FrameType::kCall) return "*";
  const auto call = norv::webui::ParseInvoke(frame.Field(0));
  return call ? call->name : "";
}

void Serve(const Frame& frame) {
  const char type = static_cast<char>(frame.type);
  const bool asked = type == 'L' || type == 'N' || type == 'C' || type == 'F';
  if (!asked) return;
  const std::string name = InvokedName(frame);
  if (name == "pluginPort") pluginPort = FirstArgument(frame);
  for (const Rule& r : rules) {
    if (r.type != type || (r.name != "*" && r.name != name)) continue;
    if (r.action == "stall") return;
    if (r.action == "echo") return Send(Frame{FrameType::kResult, frame.id, {frame.Field(0)}});
    if (r.action == "R") return Send(Frame{FrameType::kResult, frame.id, {r.result}});
    if (r.action == "E") return Send(Frame{FrameType::kFailed, frame.id, {}});
    return Send(Frame{FrameType::kOk, frame.id, {}});
  }
  if (type == 'C') return Send(Frame{FrameType::kResult, frame.id, {"<null/>"}});
  Send(Frame{FrameType::kOk, frame.id, {}});
}

}  // namespace

int main(int argc, char** argv) {
  std::string script;
  std::string transcriptPath = "/dev/null";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--fd=", 0) == 0) fd = std::atoi(a.c_str() + 5);
    if (a.rfind("--script=", 0) == 0) script = a.substr(9);
    if (a.rfind("--transcript=", 0) == 0) transcriptPath = a.substr(13);
  }
  transcript.open(transcriptPath, std::ios::app);
  std::ifstream in(script);
  std::string line;
  while (std::getline(in, line)) {
    const auto f = Split(line);
    const std::string& cmd = f[0];
    if (cmd == "hello") {
      Send(Frame{FrameType::kHello, 0, {f.size() > 1 ? f[1] : "0"}});
    } else if (cmd == "unavailable") {
      Send(Frame{FrameType::kUnavailable, 0, {f.size() > 1 ? f[1] : ""}});
      return 0;
    } else if (cmd == "send" && f.size() > 1) {
      Send(Frame{static_cast<FrameType>(f[1][0]), nextId++, std::vector<std::string>(f.begin() + 2, f.end())});
    } else if (cmd == "wait" && f.size() > 1) {
      Frame frame;
      for (;;) {
        if (!Read(frame)) return 2;
        Serve(frame);
        if (static_cast<char>(frame.type) == f[1][0] && (f.size() < 3 || InvokedName(frame) == f[2])) break;
      }
    } else if (cmd == "rule" && f.size() > 3) {
      rules.push_back(Rule{f[1][0], f[2], f[3], f.size() > 4 ? f[4] : ""});
    } else if (cmd == "garbage") {
      WriteAll(std::string("\x00\x00\x00\x0a" "Zjunkjunk!", 14));
    } else if (cmd == "huge") {
      WriteAll(std::string("\x7f\xff\xff\xff", 4));
    } else if (cmd == "norv-version") {
      NorvVersion();
    } else if (cmd == "exit") {
      return f.size() > 1 ? std::atoi(f[1].c_str()) : 0;
    }
  }
  Frame frame;
  while (Read(frame)) Serve(frame);
  return 0;
}
