// Loggers of the BLE foundation.
#include "core/ble/log.hpp"

#include <mutex>

#include <spdlog/spdlog.h>

namespace halvora::core::ble {

std::shared_ptr<spdlog::logger> ble_log(const char* target) {
  static std::mutex m;
  std::lock_guard lk(m);
  if (auto existing = spdlog::get(target)) return existing;
  auto def = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>(target, def->sinks().begin(), def->sinks().end());
  logger->set_level(def->level());
  spdlog::register_logger(logger);
  return logger;
}

std::string field(std::string_view name, std::string_view value) {
  std::string out = " ";
  out.append(name).append("=");
  // Quote values with blanks so that the line still splits into fields.
  if (value.find(' ') != std::string_view::npos) {
    out.append("\"").append(value).append("\"");
  } else {
    out.append(value);
  }
  return out;
}

std::string field(std::string_view name, long long value) { return field(name, std::to_string(value)); }

}  // namespace halvora::core::ble
