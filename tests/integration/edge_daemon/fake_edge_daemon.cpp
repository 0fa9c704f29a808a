// A stand-in for the Edge daemon in tests: appends {"pid","ppid","uid","argv"} as one JSON line to the
// file that HALVORA_FAKE_DAEMON_RECORD names, then runs until SIGTERM (or, with
// HALVORA_FAKE_DAEMON_IGNORE_TERM=1, until SIGKILL). With HALVORA_FAKE_DAEMON_CHILD=1 it also starts
// a child of another program ("sleep"), so that tests see descendants stopped too.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t g_stop = 0;

void on_term(int) { g_stop = 1; }

std::string json_text(const char* s) {
  std::string out = "\"";
  for (const char* p = s; *p; ++p) {
    if (*p == '"' || *p == '\\') out += '\\';
    out += *p;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  const char* ignore = std::getenv("HALVORA_FAKE_DAEMON_IGNORE_TERM");
  struct sigaction sa {};
  sa.sa_handler = (ignore != nullptr && std::strcmp(ignore, "1") == 0) ? SIG_IGN : on_term;
  sigaction(SIGTERM, &sa, nullptr);

  if (const char* record = std::getenv("HALVORA_FAKE_DAEMON_RECORD"); record != nullptr) {
    std::string line = "{\"pid\":" + std::to_string(getpid()) + ",\"ppid\":" + std::to_string(getppid()) +
                       ",\"uid\":" + std::to_string(getuid()) + ",\"argv\":[";
    for (int i = 0; i < argc; ++i) line += (i ? "," : "") + json_text(argv[i]);
    line += "]}\n";
    if (FILE* f = std::fopen(record, "a")) {
      std::fputs(line.c_str(), f);
      std::fclose(f);
    }
  }
  const char* want_child = std::getenv("HALVORA_FAKE_DAEMON_CHILD");
  if (want_child != nullptr && std::strcmp(want_child, "1") == 0) {
    if (fork() == 0) {
      execlp("sleep", "sleep", "1000", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  while (!g_stop) pause();
  return 0;
}
