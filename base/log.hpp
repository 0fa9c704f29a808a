// Structured logging: one process-wide console sink with a level filter ("warn" unless HALVORA_LOG
// says otherwise); each module logs under its own target name, with named fields written as
// key=value after the message. No level ever carries a secret (keys, tokens, passwords): log that
// one was there, or its length, never its value.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

namespace halvora::log {

enum class Stream { Stdout, Stderr };

inline constexpr const char* kLevelEnv = "HALVORA_LOG";

// Installs the console subscriber once: standard output (the command harness, whose standard output
// carries the answer, logs to standard error), the level of HALVORA_LOG, colours only when the
// stream is a colour terminal and NO_COLOR is not set to a non-empty value. Returns false when it
// was already installed.
bool install_console_subscriber(Stream stream = Stream::Stdout);

// Colour decision, split out for tests: allowed unless NO_COLOR holds a non-empty value (and then
// used only on a terminal).
bool colours_enabled(const char* no_color_value);

// The level that HALVORA_LOG asks for: "error", "warn", "info" or "debug" (any letter case); warn
// when unset, empty or anything else.
spdlog::level::level_enum level_from(const char* halvora_log_value);

// The level of every target: HALVORA_LOG's once the subscriber is installed, warn before.
spdlog::level::level_enum current_level();

// The logger of a target such as "halvora_desktop_lib::tray"; created on first use, sharing the sink.
std::shared_ptr<spdlog::logger> target(const std::string& name);

using Field = std::pair<std::string_view, std::string>;

// "message key=value key=value"
std::string with_fields(std::string_view message, std::initializer_list<Field> fields);

}  // namespace halvora::log
