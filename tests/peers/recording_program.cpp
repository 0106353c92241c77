// A stand-in for a helper program the client starts (DizeVuzar): appends its
// arguments, without the program path, to the file that $NORV_RECORD_ARGV
// names, one start per line, the arguments separated by tabs (tabs,
// newlines and backslashes in them as \t, \n and \\). One write per start,
// so starts running at once don't mix their lines.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* path = std::getenv("NORV_RECORD_ARGV");
  if (!path) return 2;
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += '\t';
    for (const char* c = argv[i]; *c; ++c) {
      if (*c == '\t') line += "\\t";
      else if (*c == '\n') line += "\\n";
      else if (*c == '\\') line += "\\\\";
      else line += *c;
    }
  }
  line += '\n';
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return 3;
  const bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(fd);
  return ok ? 0 : 4;
}
