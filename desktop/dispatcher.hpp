// The command dispatcher: maps the 79 command names of the web interface to their handlers.
// Synchronous commands answer before it returns; asynchronous ones are started as tasks that
// answer later.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app.hpp"
#include "desktop/args.hpp"

namespace halvora::desktop {

struct Invocation {
  std::string name;
  Json args;  // the JSON object of camelCase arguments
  std::shared_ptr<Responder> responder;
  App* app = nullptr;
  // The page that made the call (numbered by the shell from 1; see ChannelSink::page_shown), or 0
  // for a call that no page made.
  std::uint64_t page = 0;

  Args arg() const { return Args(args); }
};

using SyncHandler = Reply (*)(const Invocation&);
using AsyncHandler = async::Task<Reply> (*)(Invocation);
// An asynchronous command whose answer is written as JSON text (see JsonText).
using TextReply = Result<JsonText, Json>;
using AsyncTextHandler = async::Task<TextReply> (*)(Invocation);

enum class Mode { Sync, Async };

struct CommandSpec {
  std::string_view name;
  Mode mode;
  std::vector<ArgSpec> args;
  SyncHandler sync = nullptr;    // set for a built synchronous command
  AsyncHandler run = nullptr;    // set for a built asynchronous command
  // A synchronous command that reads or writes files or asks the resolver. It runs on the blocking
  // pool, never on the thread that delivers invocations (the shell's), one such command at a time
  // in the order of the calls, and answers from there.
  bool blocking = false;
  AsyncTextHandler run_text = nullptr;  // set instead of `run` for a command that answers with text
  // An asynchronous command that the page calls often and that only relays a short exchange over a
  // kept-alive connection, one that streams thousands of short GATT exchanges with the BLE stack's
  // bus thread (a history download, a firmware image), or one whose time past its waits goes mostly
  // into handing its bus replies over (the device list refresh, a controller's pairing, output
  // command and status read, the smart outlet's link): it runs on the runtime's lane
  // (see Runtime::spawn_on_lane), where a request and its answer wake one thread instead of passing
  // between the shared context's threads.
  bool on_lane = false;
};

// The fixed table of all commands, in the order of their subsystems.
std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);

// "Command {} not found", the name cut to kNamedMaxChars characters and "..." when longer.
std::string command_not_found_text(std::string_view name);
// What a command whose subsystem is not in this build answers.
std::string not_available_text(std::string_view name);

// Handles one invocation. Returns false (not handled) only for an unknown name; the caller then
// rejects it with command_not_found_text.
bool invoke_handler(Invocation invocation);

// Dispatches and, for an unknown name, rejects with the not-found text as the shell does.
void dispatch(Invocation invocation);

}  // namespace halvora::desktop
