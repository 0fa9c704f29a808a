// Structured logging: one process-wide console sink with the fixed "warn" filter; each module logs
// under its own target name, with named fields written as key=value after the message.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

namespace halvora::log {

enum class Stream { Stdout, Stderr };

// Installs the console subscriber once: standard output (the command harness, whose standard output
// carries the answer, logs to standard error), level filter "warn", colours unless NO_COLOR is set to
// a non-empty value. Returns false when it was already installed.
bool install_console_subscriber(Stream stream = Stream::Stdout);

// Colour decision, split out for tests: on unless NO_COLOR holds a non-empty value.
bool colours_enabled(const char* no_color_value);

// The logger of a target such as "halvora_desktop_lib::tray"; created on first use, sharing the sink.
std::shared_ptr<spdlog::logger> target(const std::string& name);

using Field = std::pair<std::string_view, std::string>;

// "message key=value key=value"
std::string with_fields(std::string_view message, std::initializer_list<Field> fields);

}  // namespace halvora::log
