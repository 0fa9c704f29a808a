// halvora-invoke: runs native commands through the application's own dispatcher, without a
// window, and prints their answers. Tests and reviewers drive whole commands with it.
//
//   halvora-invoke [--confirm=yes|no] [--events=FILE] [--linger-ms=N] [--service-config=default]
//                  [--no-setup] [--ble-time-scale=F] [--wired-time-scale=F] NAME [JSON-ARGS]
//   halvora-invoke [options] --session < SCRIPT
//
// --answers=FILE scripts the native dialogs: one JSON object a line, consumed in order by the
// dialogs as they are asked: {"confirm":true|false}, {"text":"..."|null}, {"file":"PATH"|null}
// (null: cancelled). A dialog whose kind differs from the next answer fails as a lost dialog; once
// the file is used up, confirmations follow --confirm and the other dialogs fail. The file may instead
// hold one JSON array of bare answers: a text or null for a text input or file dialog, true or false
// for a confirmation (["10.77.0.1","root","/k/id",true,true]).
// --edge-release-base=URL (harness only) replaces the release server of remote Edge bundles.
// Gateway SD card (harness only): --gateway-image=FILE replaces the pinned image record with a JSON
// file {"version","fileName","url","sha256","sizeBytes"}; --test-card=DEV (may repeat) lists that
// device as a removable USB card; --gateway-time-scale=F shrinks the download's time-outs and waits;
// --test-flip-byte=N flips the card's byte N after writing, before the read-back.
//
// Like the application it first runs the set-up (without window or tray): the BLE start-up task, its
// event forwarder and the "ble-scan-requested" listener; commands start once the BLE service is up.
// --no-setup leaves the BLE service off (as before start-up); --ble-time-scale shrinks the BLE waits
// (scan windows, time-outs) by that factor for tests; --wired-time-scale does the same for the
// USB-RS485 port time-out (texts keep the nominal values).
//
// A session runs one line after the other in one process (so sockets and other state live on):
//   NAME [JSON-ARGS]            a command; prints {"command","ok","value"} as one line
//   @wait EVENT [TYPE] [MS]     waits (default 60000 ms) until EVENT was emitted, with payload.type
//                               equal to TYPE when given; exit code 3 when it never comes
//   @wait-count EVENT N [MS]    waits (default 60000 ms) until EVENT was emitted N times in all
//   @sleep MS                   pauses
//   @spawn NAME [JSON-ARGS]     starts a command without waiting; its answer line is printed when it
//                               comes (the session waits for all of them before it ends)
//   @page-gone                  the page goes away: every channel named so far is gone
//   @storage-target             prints the storage target of the service configuration
//   @emit EVENT                 emits an application event with a null payload (as the tray does)
//   @cloud-target PROJECT [REGION]  puts a cloud project into the storage target as it stands, without
//                               the product's check of known projects (tests use their own project)
//   @edge-target URL            puts an Edge (ingest and session URL) into the storage target without the
//                               product's checks, as a configuration stored by an older version may hold
//   @authorize controller JSON  runs the maintenance check of a controller ({"deviceId","accessToken",
//                               "serialNumber"}) or of a sensor (@authorize sensor {"accessToken",
//                               "serialNumber"}) and prints null when allowed, else the refusal text
//   @signed-in TOKEN ORIGIN     records that the Edge at ORIGIN issued TOKEN under the certificate its
//                               pin names now, as a sign-in through edge_fetch would (for tests that
//                               make up their tokens; harness only;
//                               a token a sign-in would refuse is refused in its words: under 32
//                               characters, not a whole token, or known as another server's)
//
// The set-up leaves the login item and the Edge daemon alone unless --background-services is given
// (then it reconciles them as the application's start-up does, for this executable);
// --edge-time-scale=F shrinks the Edge daemon's stop grace (5 s before SIGKILL) and the Edge operations'
// waits (engine start, service health, the limits of docker commands, the pauses between network server
// key attempts, request time-outs) by that factor; texts keep the nominal times. A
// HALVORA_EDGE_RESOURCES set by the caller (a test's fixture) is kept.
//
// --connect-to=HOST:PORT:ADDR:PORT (as in curl; may repeat) sends the connections of the HTTP client
// for HOST:PORT to ADDR:PORT, keeping HOST as the TLS name: tests reach loopback peers under the
// host names the program forms (the cloud functions' domain).
// Channel messages are recorded in the --events file as {"event":"channel:<id>","payload":...}.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "core/ble/timing.hpp"
#include "core/controller/maintenance.hpp"
#include "core/edge_link/pin_store.hpp"
#include "core/gateway/gateway_image.hpp"
#include "core/net/harness_seams.hpp"
#include "core/net/http_client.hpp"
#include "core/net/session_guard.hpp"
#include "core/wired/wired_link.hpp"
#include "desktop/app_events.hpp"
#include "desktop/channels.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/json_text.hpp"
#include "desktop/setup.hpp"
#include "desktop/shell_control.hpp"
#include "desktop/startup.hpp"
#include "edge/daemon/daemon.hpp"
#include "edge/remote/remote_install.hpp"
#include "edge/timing/edge_timing.hpp"
#include "platform/disks/disks.hpp"

namespace {

using halvora::desktop::Json;

// Records events and channel messages: into the --events file when given, and in memory for @wait.
class RecordingSink : public halvora::desktop::EventSink, public halvora::desktop::ChannelSink {
 public:
  bool open(const std::string& path) {
    out_.open(path, std::ios::app);
    return out_.good();
  }
  void emit(const std::string& name, const Json& payload) override { record(name, payload); }

  bool send(std::uint64_t channel, const Json& message) override {
    if (!alive(channel)) return false;
    record("channel:" + std::to_string(channel), message);
    return true;
  }
  bool alive(std::uint64_t channel) const override {
    std::lock_guard lk(m_);
    return channel >= first_live_channel_;
  }

  // Channels are named by the arguments; every one named so far belongs to the page that goes away.
  void note_channels(const Json& v) {
    std::lock_guard lk(m_);
    note_locked(v);
  }
  void page_gone() {
    std::lock_guard lk(m_);
    first_live_channel_ = highest_channel_ + 1;
    ++page_;
  }
  // The session's calls come from one page, numbered from 1, which @page-gone replaces.
  std::uint64_t page() const {
    std::lock_guard lk(m_);
    return page_;
  }
  bool page_shown(std::uint64_t page) const override { return page == this->page(); }

  bool wait_for_count(const std::string& name, std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] {
      std::size_t n = 0;
      for (const auto& [seen, p] : seen_) n += seen == name;
      return n >= count;
    });
  }

  bool wait_for(const std::string& name, const std::string& type, std::chrono::milliseconds limit) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] {
      for (const auto& [n, p] : seen_)
        if (n == name && (type.empty() || (p.is_object() && p.value("type", "") == type))) return true;
      return false;
    });
  }

 private:
  void note_locked(const Json& v) {
    if (v.is_object()) {
      auto it = v.find("__channel");
      if (it != v.end() && it->is_number_unsigned())
        highest_channel_ = std::max(highest_channel_, it->get<std::uint64_t>());
      for (const auto& [k, e] : v.items()) note_locked(e);
    } else if (v.is_array()) {
      for (const auto& e : v) note_locked(e);
    }
  }
  void record(const std::string& name, const Json& payload) {
    std::lock_guard lk(m_);
    if (out_.is_open()) {
      Json line;
      line["event"] = name;
      line["payload"] = payload;
      out_ << line.dump() << '\n';
      out_.flush();
    }
    seen_.emplace_back(name, payload);
    cv_.notify_all();
  }

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::ofstream out_;
  std::vector<std::pair<std::string, Json>> seen_;
  std::uint64_t highest_channel_ = 0;
  std::uint64_t first_live_channel_ = 0;
  std::uint64_t page_ = 1;
};

class ScriptedDialog : public halvora::desktop::ConfirmationDialog {
 public:
  ScriptedDialog(bool answer, std::vector<Json> answers) : answer_(answer), answers_(std::move(answers)) {}
  bool ask(const halvora::desktop::ConfirmRequest& r) override {
    bool yes = answer_;
    if (auto a = next("confirm")) yes = a->is_boolean() && a->get<bool>();
    std::fprintf(stderr, "halvora-invoke: confirmation \"%s\" [%s]: %s \"%s\"\n", r.title.c_str(),
                 r.confirm_label.c_str(), yes ? "confirmed" : "cancelled", r.message.c_str());
    return yes;
  }
  std::optional<std::string> input_text(const halvora::desktop::TextInputRequest& r) override {
    auto a = next("text");
    if (!a) throw std::runtime_error("no scripted answer for the text input");
    std::fprintf(stderr, "halvora-invoke: text input \"%s\": %s \"%s\"\n", r.title.c_str(),
                 a->is_string() ? "answered" : "cancelled", r.message.c_str());
    if (!a->is_string()) return std::nullopt;
    return a->get<std::string>();
  }
  std::optional<std::string> open_file(const halvora::desktop::FileOpenRequest& r) override {
    auto a = next("file");
    if (!a) throw std::runtime_error("no scripted answer for the file dialog");
    std::fprintf(stderr, "halvora-invoke: file dialog \"%s\": %s\n", r.title.c_str(),
                 a->is_string() ? a->get<std::string>().c_str() : "cancelled");
    if (!a->is_string()) return std::nullopt;
    return a->get<std::string>();
  }

 private:
  // The next scripted answer when it is of this kind; throws when it is of another kind.
  std::optional<Json> next(const char* kind) {
    std::lock_guard lk(m_);
    if (used_ >= answers_.size()) return std::nullopt;
    const Json& a = answers_[used_];
    const bool confirm = std::string_view(kind) == "confirm";
    const bool bare_fits = confirm ? a.is_boolean() : (a.is_string() || a.is_null());
    if (a.is_object() ? !a.contains(kind) : !bare_fits)
      throw std::runtime_error(std::string("the next scripted answer is not a ") + kind + " answer");
    ++used_;
    return a.is_object() ? a[kind] : a;
  }

  bool answer_;
  std::mutex m_;
  std::vector<Json> answers_;
  std::size_t used_ = 0;
};

// A command's answer: a value, or for a command that writes its answer as text, that text.
struct Answer {
  bool ok = false;
  Json value;
  std::optional<halvora::desktop::JsonText> text;
};

// The answer's JSON text, streamed without building it whole.
void write_answer_value(std::ostream& out, const Answer& answer) {
  if (!answer.text) return halvora::desktop::write_json_text(out, answer.value);
  for (const auto& piece : answer.text->pieces) out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
}

class PromiseResponder : public halvora::desktop::Responder {
 public:
  std::future<Answer> future() { return p_.get_future(); }

 protected:
  void deliver(bool ok, Json value) override { p_.set_value(Answer{ok, std::move(value), std::nullopt}); }
  void deliver_text(halvora::desktop::JsonText text) override { p_.set_value(Answer{true, Json(), std::move(text)}); }

 private:
  std::promise<Answer> p_;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "halvora-invoke: %s\n"
               "usage: halvora-invoke [--confirm=yes|no] [--events=FILE] [--linger-ms=N] "
               "[--service-config=default] [--no-setup] [--background-services] [--ble-time-scale=F] "
               "[--wired-time-scale=F] [--edge-time-scale=F] [--connect-to=H:P:A:P]\n"
               "       [--answers=FILE] [--edge-release-base=URL] [--gateway-image=FILE] [--test-card=DEV] [--gateway-time-scale=F] [--test-flip-byte=N]\n"
               "       NAME [JSON-ARGS]\n"
               "       halvora-invoke [options] --session < SCRIPT\n",
               why);
  std::exit(2);
}

// Arguments are parsed under the same caps as a message from the page.
Json parse_args_or_exit(std::string_view text, const std::string& what) {
  auto args = halvora::desktop::parse_invocation_json(text);
  if (!args) usage((what + ": the text " + args.error().text).c_str());
  return std::move(args).value();
}

Answer run_command(halvora::desktop::Services& services, RecordingSink& sink, const std::string& name,
                                  Json args) {
  sink.note_channels(args);
  auto responder = std::make_shared<PromiseResponder>();
  auto answer = responder->future();
  halvora::desktop::Invocation inv;
  inv.name = name;
  inv.args = std::move(args);
  inv.responder = responder;
  inv.app = &services.app;
  inv.page = sink.page();
  halvora::desktop::dispatch(std::move(inv));
  return answer.get();
}

using ConfigSlot = decltype(halvora::desktop::ServiceState{}.service_config);

halvora::async::Task<void> read_storage_target(ConfigSlot slot, std::promise<Json>* done) {
  auto guard = co_await slot->lock();
  if (!guard->has_value()) {
    done->set_value(nullptr);
    co_return;
  }
  const auto& t = (*guard)->storage_target;
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json j;
  j["timescaleApiUrl"] = t.timescale_api_url;
  j["supabaseUrl"] = opt(t.supabase_url);
  j["supabaseAnonKey"] = opt(t.supabase_anon_key);
  j["extraText"] = opt(t.extra_text);
  j["projectId"] = opt(t.project_id);
  j["region"] = opt(t.region);
  done->set_value(std::move(j));
}

Json storage_target_json(halvora::desktop::Services& services) {
  std::promise<Json> done;
  auto result = done.get_future();
  auto slot = services.app.state.service_config;
  services.runtime->spawn([slot, &done] { return read_storage_target(slot, &done); });
  return result.get();
}

halvora::async::Task<void> write_cloud_target(ConfigSlot slot, std::string project, std::string region,
                                             std::promise<Json>* done) {
  auto guard = co_await slot->lock();
  if (guard->has_value()) {
    (*guard)->storage_target.project_id = project;
    (*guard)->storage_target.region = region.empty() ? std::nullopt : std::optional<std::string>(region);
  }
  done->set_value(Json(guard->has_value()));
}

halvora::async::Task<void> write_edge_target(ConfigSlot slot, std::string url, std::promise<Json>* done) {
  auto guard = co_await slot->lock();
  if (guard->has_value()) {
    auto& t = (*guard)->storage_target;
    t.timescale_api_url = url;
    t.supabase_url = url;
    t.project_id.reset();
    t.region.reset();
  }
  done->set_value(Json(guard->has_value()));
}

halvora::async::Task<void> run_authorize(ConfigSlot slot, std::string kind, Json args, std::promise<Json>* done) {
  auto text = [&](const char* key) { return args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : ""; };
  const std::int64_t serial = args.contains("serialNumber") && args["serialNumber"].is_number_integer()
                                  ? args["serialNumber"].get<std::int64_t>()
                                  : -1;
  halvora::Status r;
  if (kind == "controller")
    r = co_await halvora::core::controller::authorize_controller_maintenance(text("deviceId"), text("accessToken"),
                                                                             serial, slot);
  else
    r = co_await halvora::core::controller::authorize_sensor_maintenance(text("accessToken"), serial, slot);
  done->set_value(r ? Json(nullptr) : Json(r.error()));
}

Json authorize_json(halvora::desktop::Services& services, const std::string& kind, Json args) {
  std::promise<Json> done;
  auto result = done.get_future();
  auto slot = services.app.state.service_config;
  services.runtime->spawn([slot, kind, args, &done] { return run_authorize(slot, kind, args, &done); });
  return result.get();
}

// "HOST:PORT:ADDR:PORT"; an IPv6 address goes in brackets.
std::optional<halvora::net::ConnectTo> parse_connect_to(const std::string& v) {
  std::vector<std::string> parts;
  std::string cur;
  bool bracket = false;
  for (char c : v) {
    if (c == '[') bracket = true;
    else if (c == ']') bracket = false;
    else if (c == ':' && !bracket) {
      parts.push_back(cur);
      cur.clear();
    } else cur += c;
  }
  parts.push_back(cur);
  if (parts.size() != 4) return std::nullopt;
  auto port = [](const std::string& p) -> std::optional<std::uint16_t> {
    if (p.empty()) return std::uint16_t{0};
    char* end = nullptr;
    long n = std::strtol(p.c_str(), &end, 10);
    if (*end != '\0' || n < 0 || n > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(n);
  };
  auto from = port(parts[1]), to = port(parts[3]);
  if (!from || !to) return std::nullopt;
  return halvora::net::ConnectTo{parts[0], *from, parts[2], *to};
}

void print_answer_line(const std::string& command, const Answer& answer) {
  static std::mutex out_mutex;
  std::lock_guard lk(out_mutex);
  Json head;
  head["command"] = halvora::cut_name(command);
  head["ok"] = answer.ok;
  std::string text = halvora::desktop::json_text(head);
  text.pop_back();  // the closing brace: the value follows
  std::cout << text << R"(,"value":)";
  write_answer_value(std::cout, answer);
  std::cout << "}\n";
  std::cout.flush();
}

// Lines of standard input, each without its end. Read through the C stream in blocks: std::cin,
// kept in step with that stream, takes a line one character at a time, which made reading a line of
// some megabytes (a command with a few hundred thousand argument keys) cost more than the command.
class StdinLines {
 public:
  StdinLines() = default;
  StdinLines(const StdinLines&) = delete;
  StdinLines& operator=(const StdinLines&) = delete;
  ~StdinLines() { std::free(buf_); }

  // False at the end of the input.
  bool next(std::string& line) {
    const ssize_t n = ::getline(&buf_, &cap_, stdin);
    if (n < 0) return false;
    line.assign(buf_, static_cast<std::size_t>(n));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return true;
  }

 private:
  char* buf_ = nullptr;
  std::size_t cap_ = 0;
};

// Runs the script on standard input; the exit code of the session.
int run_session(halvora::desktop::Services& services, RecordingSink& sink) {
  std::string line;
  StdinLines lines;
  std::vector<std::thread> spawned;
  struct JoinAll {
    std::vector<std::thread>& threads;
    ~JoinAll() {
      for (auto& t : threads) t.join();
    }
  } join_all{spawned};
  while (lines.next(line)) {
    std::istringstream in(line);
    std::string word;
    if (!(in >> word) || word[0] == '#') continue;
    if (word == "@spawn") {
      std::string name, rest;
      in >> name;
      std::getline(in, rest);
      Json args = Json::object();
      if (rest.find_first_not_of(" \t") != std::string::npos) args = parse_args_or_exit(rest, "arguments of " + name);
      spawned.emplace_back([&services, &sink, name, args = std::move(args)]() mutable {
        print_answer_line(name, run_command(services, sink, name, std::move(args)));
      });
    } else if (word == "@wait-count") {
      std::string name;
      std::size_t count = 0;
      long ms = 60000;
      in >> name >> count;
      if (long v = 0; in >> v) ms = v;
      if (!sink.wait_for_count(name, count, std::chrono::milliseconds(ms))) {
        std::fprintf(stderr, "halvora-invoke: %s not emitted %zu times within %ld ms\n", name.c_str(), count, ms);
        return 3;
      }
    } else if (word == "@wait") {
      std::string name, type;
      long ms = 60000;
      in >> name;
      std::string rest;
      while (in >> rest) {
        char* end = nullptr;
        long v = std::strtol(rest.c_str(), &end, 10);
        if (*end == '\0') ms = v;
        else type = rest;
      }
      if (!sink.wait_for(name, type, std::chrono::milliseconds(ms))) {
        std::fprintf(stderr, "halvora-invoke: no %s %s within %ld ms\n", name.c_str(), type.c_str(), ms);
        return 3;
      }
    } else if (word == "@sleep") {
      long ms = 0;
      in >> ms;
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    } else if (word == "@page-gone") {
      sink.page_gone();
      halvora::desktop::page_gone(services.app);
    } else if (word == "@emit") {
      std::string name;
      in >> name;
      services.app.emit(name, Json(nullptr));
    } else if (word == "@cloud-target") {
      std::string project, region;
      in >> project >> region;
      std::promise<Json> done;
      auto result = done.get_future();
      auto slot = services.app.state.service_config;
      services.runtime->spawn([slot, project, region, &done] { return write_cloud_target(slot, project, region, &done); });
      if (!result.get().get<bool>()) usage("@cloud-target needs the BLE service configuration");
    } else if (word == "@edge-target") {
      std::string url;
      in >> url;
      std::promise<Json> done;
      auto result = done.get_future();
      auto slot = services.app.state.service_config;
      services.runtime->spawn([slot, url, &done] { return write_edge_target(slot, url, &done); });
      if (!result.get().get<bool>()) usage("@edge-target needs the BLE service configuration");
    } else if (word == "@authorize") {
      std::string kind, rest;
      in >> kind;
      std::getline(in, rest);
      if (kind != "controller" && kind != "sensor") usage("@authorize takes controller or sensor");
      Json args = parse_args_or_exit(rest, "arguments of @authorize");
      std::printf("%s\n", authorize_json(services, kind, std::move(args)).dump().c_str());
      std::fflush(stdout);
    } else if (word == "@signed-in") {
      std::string token, origin;
      in >> token >> origin;
      if (token.empty() || origin.empty()) usage("@signed-in takes a token and an origin");
      static_assert(halvora::net::kMinSessionTokenLength == 32, "the words below name the floor");
      if (token.size() < halvora::net::kMinSessionTokenLength)
        usage("@signed-in takes a token of at least 32 characters, as a sign-in does");
      // Issued under the certificate the origin's pin names now, as a sign-in over its pinned client is.
      const auto pin = halvora::core::edge_link::pinned_fingerprint_for(origin);
      if (auto refused = halvora::net::claim_session(token, origin, halvora::net::Claim::SignIn, pin.value_or("")))
        usage(("@signed-in: " + *refused).c_str());
    } else if (word == "@storage-target") {
      std::printf("%s\n", storage_target_json(services).dump().c_str());
      std::fflush(stdout);
    } else {
      std::string rest;
      std::getline(in, rest);
      Json args = Json::object();
      if (rest.find_first_not_of(" \t") != std::string::npos) args = parse_args_or_exit(rest, "arguments of " + word);
      print_answer_line(word, run_command(services, sink, word, std::move(args)));
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // As the application does, before any thread, unless a test points it at its fixture.
  if (std::getenv("HALVORA_EDGE_RESOURCES") == nullptr) halvora::desktop::set_edge_resources_env();
  bool confirm = false;
  bool session = false;
  bool service_config = false;
  bool setup = true;
  bool background_services = false;
  double ble_time_scale = 1.0;
  double wired_time_scale = 1.0;
  std::string events_path;
  long linger_ms = 0;
  std::vector<halvora::net::ConnectTo> connect_to;
  std::string answers_path;
  std::string gateway_image;
  std::vector<std::string> test_cards;
  double gateway_time_scale = 1.0;
  std::optional<std::uint64_t> flip_byte;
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
    } else if (a == "--session") {
      session = true;
    } else if (a.rfind("--service-config=", 0) == 0) {
      // Stands in for the BLE start-up task, which fills the configuration in the application.
      if (a.substr(17) != "default") usage("--service-config takes default");
      service_config = true;
    } else if (a.rfind("--connect-to=", 0) == 0) {
      auto rule = parse_connect_to(a.substr(13));
      if (!rule) usage("--connect-to takes HOST:PORT:ADDR:PORT");
      connect_to.push_back(*rule);
    } else if (a.rfind("--answers=", 0) == 0) {
      answers_path = a.substr(10);
    } else if (a.rfind("--gateway-image=", 0) == 0) {
      gateway_image = a.substr(16);
    } else if (a.rfind("--test-card=", 0) == 0) {
      test_cards.push_back(a.substr(12));
    } else if (a.rfind("--gateway-time-scale=", 0) == 0) {
      char* end = nullptr;
      gateway_time_scale = std::strtod(a.c_str() + 21, &end);
      if (*end != '\0' || !(gateway_time_scale > 0)) usage("--gateway-time-scale takes a positive factor");
    } else if (a.rfind("--test-flip-byte=", 0) == 0) {
      char* end = nullptr;
      flip_byte = std::strtoull(a.c_str() + 17, &end, 10);
      if (*end != '\0') usage("--test-flip-byte takes a byte offset");
    } else if (a.rfind("--edge-release-base=", 0) == 0) {
      halvora::edge::installer::set_release_base_for_tests(a.substr(20));
    } else if (a == "--no-setup") {
      setup = false;
    } else if (a == "--background-services") {
      background_services = true;
    } else if (a.rfind("--edge-time-scale=", 0) == 0) {
      char* end = nullptr;
      const double f = std::strtod(a.c_str() + 18, &end);
      if (*end != '\0' || !(f > 0)) usage("--edge-time-scale takes a positive factor");
      halvora::edge::daemon::set_time_scale_for_tests(f);
      halvora::edge::timing::set_edge_time_scale(f);
    } else if (a.rfind("--ble-time-scale=", 0) == 0) {
      char* end = nullptr;
      ble_time_scale = std::strtod(a.c_str() + 17, &end);
      if (*end != '\0' || !(ble_time_scale > 0)) usage("--ble-time-scale takes a positive factor");
    } else if (a.rfind("--wired-time-scale=", 0) == 0) {
      char* end = nullptr;
      wired_time_scale = std::strtod(a.c_str() + 19, &end);
      if (*end != '\0' || !(wired_time_scale > 0)) usage("--wired-time-scale takes a positive factor");
    } else if (a == "--") {
      ++i;
      break;
    } else if (a.rfind("--", 0) == 0) {
      usage(("unknown option " + a).c_str());
    } else {
      break;
    }
  }
  std::string name;
  Json args = Json::object();
  if (!session) {
    if (i >= argc) usage("missing command name");
    name = argv[i++];
    if (i < argc) args = parse_args_or_exit(argv[i++], "JSON-ARGS");
  }
  if (i < argc) usage("too many arguments");

  if (auto ok = halvora::desktop::start_logging_and_reporting(halvora::log::Stream::Stderr); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().c_str());
    return EXIT_FAILURE;
  }
  std::vector<Json> answers;
  if (!answers_path.empty()) {
    std::ifstream in(answers_path);
    if (!in) usage(("cannot read answers file " + answers_path).c_str());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && text[first] == '[') {
      Json all = parse_args_or_exit(text, "--answers file");
      for (auto& a : all) answers.push_back(std::move(a));
    } else {
      std::istringstream lines(text);
      std::string line;
      while (std::getline(lines, line))
        if (line.find_first_not_of(" \t\r") != std::string::npos) answers.push_back(parse_args_or_exit(line, "--answers line"));
    }
  }
  if (!gateway_image.empty()) {
    if (auto ok = halvora::core::gateway::use_gateway_image_record_file(gateway_image); !ok) usage(ok.error().c_str());
  }
  halvora::platform::disks::set_test_cards(std::move(test_cards));
  halvora::core::gateway::set_gateway_time_scale_for_tests(gateway_time_scale);
  halvora::platform::disks::set_flip_before_verify_for_tests(flip_byte);
  auto sink = std::make_shared<RecordingSink>();
  if (!events_path.empty() && !sink->open(events_path))
    usage(("cannot open events file " + events_path).c_str());
  halvora::core::ble::set_time_scale_for_tests(ble_time_scale);
  halvora::core::wired::set_time_scale_for_tests(wired_time_scale);
  halvora::net::set_connect_to(std::move(connect_to));
  // Events go to the recording sink and to the application's own listeners, as in the application.
  auto hub = std::make_shared<halvora::desktop::AppEventHub>(sink);
  auto services = halvora::desktop::start_services(hub, std::make_shared<ScriptedDialog>(confirm, std::move(answers)));
  services->app.channels = sink;
  std::shared_ptr<halvora::desktop::ShellControl> shell;
  halvora::desktop::SetupResult running;  // the scan listener lives for the whole run
  if (setup) {
    shell = std::make_shared<halvora::desktop::HeadlessShellControl>([](int code) { std::_Exit(code); });
    halvora::desktop::SetupOptions options;
    options.with_tray = false;
    options.reconcile = background_services;
    const std::vector<std::string> process_args(argv, argv + argc);
    running = halvora::desktop::setup_app(services->app, shell, process_args, false, std::move(options));
    // Commands run once the BLE start-up task has announced the first status (it runs at once; the
    // bound only guards against a start-up that hangs).
    if (!sink->wait_for("ble-status-changed", "", std::chrono::seconds(60))) {
      std::fprintf(stderr, "halvora-invoke: the BLE service did not start\n");
      return EXIT_FAILURE;
    }
  }
  if (service_config) {
    auto guard = services->app.state.service_config->try_lock();
    if (guard && !(**guard).has_value()) **guard = halvora::core::BleServiceConfig{};
  }

  int code = 0;
  if (session) {
    code = run_session(*services, *sink);
  } else {
    const auto answer = run_command(*services, *sink, name, std::move(args));
    // Streamed: a large answer (a proxied Edge body) is not copied into one more string.
    write_answer_value(std::cout, answer);
    std::cout << '\n';
    std::cout.flush();
    code = answer.ok ? 0 : 1;
  }
  std::fflush(stdout);
  if (linger_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(linger_ms));
  std::fflush(nullptr);
  // Background tasks may still run; they end with the process, as in the application.
  std::_Exit(code);
}
