// Runs commands through the real dispatcher with a runtime, scripted dialogs and recorded events.
#pragma once

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "desktop/dispatcher.hpp"
#include "desktop/startup.hpp"

namespace halvora::desktop::testing {

class RecordingSink : public EventSink {
 public:
  void emit(const std::string& name, const Json& payload) override {
    std::lock_guard lk(m);
    events.emplace_back(name, payload);
  }
  std::mutex m;
  std::vector<std::pair<std::string, Json>> events;
};

class ScriptedDialog : public ConfirmationDialog {
 public:
  explicit ScriptedDialog(bool answer) : answer(answer) {}
  bool ask(const ConfirmRequest& r) override {
    std::lock_guard lk(m);
    asked.push_back(r);
    return answer;
  }
  bool answer;
  std::mutex m;
  std::vector<ConfirmRequest> asked;
};

class FutureResponder : public Responder {
 public:
  std::future<std::pair<bool, Json>> future() { return p_.get_future(); }

 protected:
  void deliver(bool ok, Json v) override { p_.set_value({ok, std::move(v)}); }

 private:
  std::promise<std::pair<bool, Json>> p_;
};

struct Answer {
  bool ok;
  Json value;
};

class Harness {
 public:
  Harness() : sink(std::make_shared<RecordingSink>()), dialog(std::make_shared<ScriptedDialog>(false)) {
    services = start_services(sink, dialog);
  }

  Answer invoke(const std::string& name, Json args = Json::object()) {
    auto r = std::make_shared<FutureResponder>();
    auto f = r->future();
    Invocation inv{name, std::move(args), r, &services->app};
    dispatch(std::move(inv));
    auto [ok, v] = f.get();
    return {ok, std::move(v)};
  }

  std::shared_ptr<RecordingSink> sink;
  std::shared_ptr<ScriptedDialog> dialog;
  std::unique_ptr<Services> services;
};

}  // namespace halvora::desktop::testing
