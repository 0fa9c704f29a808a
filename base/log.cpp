/*
 * Sets up one shared console sink and hands out named loggers that write to it. Installation reads
 * the environment once, under the mutex, and replaces spdlog's default logger. A target created
 * afterwards writes to that sink; one created earlier keeps the sinks the default logger had then,
 * and installation changes only its level.
 */
#include "base/log.hpp"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace halvora::log {

namespace {
std::mutex g_mutex;
spdlog::sink_ptr g_sink;
// Atomic so that current_level can read it without taking the mutex.
std::atomic<spdlog::level::level_enum> g_level{spdlog::level::warn};
// The Z is plain text, true only because the formatter is built with UTC time. The level is padded
// to five characters and is the only coloured part.
constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v";
}  // namespace

bool colours_enabled(const char* v) { return v == nullptr || *v == '\0'; }

spdlog::level::level_enum level_from(const char* v) {
  if (v == nullptr) return spdlog::level::warn;
  std::string word(v);
  // std::tolower is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char.
  for (auto& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (word == "error") return spdlog::level::err;
  if (word == "info") return spdlog::level::info;
  if (word == "debug") return spdlog::level::debug;
  return spdlog::level::warn;
}

spdlog::level::level_enum current_level() { return g_level.load(); }

bool install_console_subscriber(Stream stream) {
  std::lock_guard lk(g_mutex);
  if (g_sink) return false;
  const auto level = level_from(std::getenv(kLevelEnv));
  g_level = level;
  // automatic: colour codes only when the stream is a terminal that shows colours.
  auto mode = colours_enabled(std::getenv("NO_COLOR")) ? spdlog::color_mode::automatic : spdlog::color_mode::never;
  spdlog::sink_ptr sink;
  if (stream == Stream::Stderr) {
    sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
  } else {
    sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(mode);
  }
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(kPattern, spdlog::pattern_time_type::utc));
  g_sink = sink;
  auto root = std::make_shared<spdlog::logger>("halvora_desktop_lib", g_sink);
  root->set_level(level);
  spdlog::set_default_logger(root);
  // Also reaches loggers registered before the installation, which took the earlier level.
  spdlog::set_level(level);
  return true;
}

std::shared_ptr<spdlog::logger> target(const std::string& name) {
  if (auto existing = spdlog::get(name)) return existing;
  std::lock_guard lk(g_mutex);
  // Looked up again under the lock: another thread may have registered the name since the first
  // lookup, and spdlog throws when a name is registered twice.
  if (auto existing = spdlog::get(name)) return existing;
  std::shared_ptr<spdlog::logger> l;
  if (g_sink) {
    l = std::make_shared<spdlog::logger>(name, g_sink);
  } else {
    // Before the subscriber exists (unit tests): share the default logger's sinks.
    auto def = spdlog::default_logger();
    l = std::make_shared<spdlog::logger>(name, def->sinks().begin(), def->sinks().end());
  }
  // A new spdlog logger starts at info, so without this it would ignore the chosen level.
  l->set_level(g_level.load());
  spdlog::register_logger(l);
  return l;
}

std::string with_fields(std::string_view message, std::initializer_list<Field> fields) {
  std::string out(message);
  // Values are written as they are, without quotes or escapes: "saved" with size 3 gives "saved
  // size=3".
  for (const auto& [k, v] : fields) {
    out.push_back(' ');
    out.append(k);
    out.push_back('=');
    out.append(v);
  }
  return out;
}

}  // namespace halvora::log
