// halvora-invoke: runs one native command through the application's own dispatcher, without a
// window, and prints its answer. Tests and reviewers drive whole commands with it.
//
//   halvora-invoke [--confirm=yes|no] [--events=FILE] [--linger-ms=N] NAME [JSON-ARGS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "desktop/dispatcher.hpp"
#include "desktop/startup.hpp"

namespace {

using halvora::desktop::Json;

class FileEventSink : public halvora::desktop::EventSink {
 public:
  explicit FileEventSink(const std::string& path) : out_(path, std::ios::app) {}
  bool good() const { return out_.good(); }
  void emit(const std::string& name, const Json& payload) override {
    Json line;
    line["event"] = name;
    line["payload"] = payload;
    std::lock_guard lk(m_);
    out_ << line.dump() << '\n';
    out_.flush();
  }

 private:
  std::mutex m_;
  std::ofstream out_;
};

class ScriptedDialog : public halvora::desktop::ConfirmationDialog {
 public:
  explicit ScriptedDialog(bool answer) : answer_(answer) {}
  bool ask(const halvora::desktop::ConfirmRequest& r) override {
    std::fprintf(stderr, "halvora-invoke: confirmation \"%s\" [%s]: %s\n", r.title.c_str(), r.confirm_label.c_str(),
                 answer_ ? "confirmed" : "cancelled");
    return answer_;
  }

 private:
  bool answer_;
};

class PromiseResponder : public halvora::desktop::Responder {
 public:
  std::future<std::pair<bool, Json>> future() { return p_.get_future(); }

 protected:
  void deliver(bool ok, Json value) override { p_.set_value({ok, std::move(value)}); }

 private:
  std::promise<std::pair<bool, Json>> p_;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "halvora-invoke: %s\n"
               "usage: halvora-invoke [--confirm=yes|no] [--events=FILE] [--linger-ms=N] NAME [JSON-ARGS]\n",
               why);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  bool confirm = false;
  std::string events_path;
  long linger_ms = 0;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--confirm=", 0) == 0) {
      auto v = a.substr(10);
      if (v == "yes") confirm = true;
      else if (v == "no") confirm = false;
      else usage("--confirm takes yes or no");
    } else if (a.rfind("--events=", 0) == 0) {
      events_path = a.substr(9);
    } else if (a.rfind("--linger-ms=", 0) == 0) {
      char* end = nullptr;
      linger_ms = std::strtol(a.c_str() + 12, &end, 10);
      if (*end != '\0' || linger_ms < 0) usage("--linger-ms takes a number of milliseconds");
    } else if (a == "--") {
      ++i;
      break;
    } else if (a.rfind("--", 0) == 0) {
      usage(("unknown option " + a).c_str());
    } else {
      break;
    }
  }
  if (i >= argc) usage("missing command name");
  std::string name = argv[i++];
  Json args = Json::object();
  if (i < argc) {
    args = Json::parse(argv[i++], nullptr, false);
    if (args.is_discarded()) usage("JSON-ARGS is not valid JSON");
  }
  if (i < argc) usage("too many arguments");

  if (auto ok = halvora::desktop::start_logging_and_reporting(); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().c_str());
    return EXIT_FAILURE;
  }
  std::shared_ptr<halvora::desktop::EventSink> sink;
  if (!events_path.empty()) {
    auto file_sink = std::make_shared<FileEventSink>(events_path);
    if (!file_sink->good()) usage(("cannot open events file " + events_path).c_str());
    sink = file_sink;
  }
  auto services = halvora::desktop::start_services(sink, std::make_shared<ScriptedDialog>(confirm));

  auto responder = std::make_shared<PromiseResponder>();
  auto answer = responder->future();
  halvora::desktop::Invocation inv;
  inv.name = name;
  inv.args = std::move(args);
  inv.responder = responder;
  inv.app = &services->app;
  halvora::desktop::dispatch(std::move(inv));

  auto [ok, value] = answer.get();
  std::fputs((value.dump() + "\n").c_str(), stdout);
  std::fflush(stdout);
  if (linger_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(linger_ms));
  std::fflush(nullptr);
  // Background tasks may still run; they end with the process, as in the application.
  std::_Exit(ok ? 0 : 1);
}
