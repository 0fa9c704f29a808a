// The Edge daemon's answers as the desktop reads them: the three strict records and the failure
// texts of both commission forms, from any bytes and status. No crash, and a record that reads is
// read the same way again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/edge_link/daemon_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace el = halvora::core::edge_link;
  if (size < 2) return 0;
  const unsigned status = 100u + ((unsigned(data[0]) << 8 | data[1]) % 500u);
  const std::string body(reinterpret_cast<const char*>(data + 2), size - 2);
  const el::DaemonAnswer answer{status, std::to_string(status), body};
  auto controller = el::controller_commission_outcome(answer);
  auto sensor = el::sensor_commission_outcome(answer, (data[0] & 1) != 0);
  if (status == 202 && controller.ok() != el::parse_daemon_body(body).ok()) std::abort();
  if (status != 202 && (controller.ok() || sensor.ok())) std::abort();
  if (auto join = el::parse_join_status_body(body); join.ok()) {
    auto again = el::parse_join_status_body(body);
    if (!again.ok() || again->joined != join->joined || again->dev_addr != join->dev_addr) std::abort();
  }
  return 0;
}
