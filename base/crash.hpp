// The process-wide crash-reporting hub. Code anywhere reports a failure message through it; when
// crash reporting was not started the call does nothing and costs nothing.
#pragma once

#include <functional>
#include <string>

namespace halvora::crash {

using MessageReporter = std::function<void(const std::string&)>;

// Binds the hub to a client (start-up does this once when a reporting address is configured).
void bind_reporter(MessageReporter reporter);
void unbind_reporter();
bool reporting_enabled();

// Sends `text` as a message event at warning level, without waiting.
void report_message(const std::string& text);

}  // namespace halvora::crash
