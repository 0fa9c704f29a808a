// The floor of the sensor sync benchmark: a bare client on sdbus-c++ doing the work of one history
// sync as the program does it, in the same order, without anything of the program's own: the D-Bus
// calls and fixed waits of the download, the staging of the readings on disk, their upload to the
// Edge's bulk ingest, and the erase of the sensor log afterwards.
//
// usage: bare_sensor_sync SERIAL_HEX WINDOW_MS EDGE_BASE TOKEN STAGE_DIR
// (on the bus of DBUS_SYSTEM_BUS_ADDRESS)
//
// Each line on standard input ("sync") answers one compact JSON line {"ok","points","persisted"}, or
// {"ok":false,"error"}.
//   download: scan window, listing, Connect, 400 ms, live read, 'M' 8, 100 ms, 'S', 1 s, description
//             read, 1 s, point frames (1 ms after data, 50 ms after an empty read) until the declared
//             total, each point made a reading; Disconnect.
//   staging:  the readings as one JSON document (the program's manifest: the same keys and number
//             forms), written to a new file, flushed, renamed, the folder flushed.
//   upload:   batches of 1,000 readings POSTed on one kept connection, each answer's count checked.
//   erase:    800 ms, Connect, 400 ms, live read, 'S', 1 s, description read (the total must not have
//             grown), 'G', 800 ms, Disconnect; the staged file removed.
// Every reading is written once: a batch's body is a slice of the staged document's text.
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/bench/ble/bare_bluez.hpp"
#include "tests/bench/ble/bare_link.hpp"
#include "tests/bench/ble/bare_serve.hpp"
#include "tests/bench/sensor_sync/bare_http.hpp"

namespace {

using namespace halvora::bench::bare;
using namespace std::chrono_literals;

const std::string kLive = "90adacf8-9a89-4629-acee-8db50da3544d";
const std::string kControl = "3fb731fc-58da-4793-b5bd-d9140ae59d27";
const std::string kData = "cd5ce90d-c3ab-4445-8599-948f654da63c";
constexpr std::size_t kBatch = 1000;
constexpr const char* kSource = "ble-desktop";

std::uint16_t u16(const Bytes& b, std::size_t at) { return std::uint16_t(b[at] | b[at + 1] << 8); }
std::uint32_t u32(const Bytes& b, std::size_t at) { return std::uint32_t(u16(b, at)) | std::uint32_t(u16(b, at + 2)) << 16; }

struct Point {
  std::uint8_t battery, air_temp, humidity, soil_temp;
  std::uint16_t vpd_milli, cal_vwc, cal_ec;
};

// JSON number forms as the Edge takes them: the shortest text of the double, ".0" when it has no
// fraction.
void number(std::string& out, double v) {
  char buf[32];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, p);
  if (std::string_view(buf, p - buf).find_first_of(".e") == std::string_view::npos) out.append(".0");
}

// RFC 3339 in UTC with 0, 3, 6 or 9 fraction digits, as short as the value allows.
void rfc3339(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  const auto day = floor<days>(sys_time<nanoseconds>(nanoseconds(ns)));
  const year_month_day ymd(day);
  const auto sod = (ns / 1'000'000'000) - duration_cast<seconds>(day.time_since_epoch()).count();
  const long frac = static_cast<long>(ns % 1'000'000'000);
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ld", int(ymd.year()), unsigned(ymd.month()),
                        unsigned(ymd.day()), long(sod / 3600), long(sod / 60 % 60), long(sod % 60));
  if (frac != 0) {
    if (frac % 1'000'000 == 0) n += std::snprintf(buf + n, sizeof buf - n, ".%03ld", frac / 1'000'000);
    else if (frac % 1000 == 0) n += std::snprintf(buf + n, sizeof buf - n, ".%06ld", frac / 1000);
    else n += std::snprintf(buf + n, sizeof buf - n, ".%09ld", frac);
  }
  out.append(buf, n).push_back('Z');
}

class Client {
 public:
  Client(std::uint32_t serial, int window_ms, std::string edge, std::string token, std::string stage_dir)
      : serial_(serial), window_(window_ms), http_(edge), token_(std::move(token)), dir_(std::move(stage_dir)) {}

  std::string sync() {
    const auto t0 = std::chrono::steady_clock::now();
    auto mark = [&](const char* what) {
      if (std::getenv("BARE_TRACE"))
        std::fprintf(stderr, "bare %s %.0f ms\n", what,
                     std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    };
    const std::string device = find_by_serial(bus_, serial_, std::chrono::milliseconds(window_));
    mark("found");
    auto chars = connect(device);
    std::vector<Point> points;
    std::uint32_t total = 0;
    std::int32_t vwc_off = 0, ec_off = 0;
    std::uint16_t interval = 0;
    std::chrono::system_clock::time_point anchor;
    try {
      std::this_thread::sleep_for(400ms);
      const Bytes live = bus_.read_value(chars.at(kLive));
      if (live.size() < 18) throw std::runtime_error("live reading too short");
      vwc_off = std::int32_t(u16(live, 14)) - std::int32_t(u16(live, 5));
      ec_off = std::int32_t(u16(live, 16)) - std::int32_t(u16(live, 7));
      bus_.write_value(chars.at(kControl), {'M', 8});
      std::this_thread::sleep_for(100ms);
      bus_.write_value(chars.at(kControl), {'S'});
      std::this_thread::sleep_for(1s);
      const Bytes desc = bus_.read_value(chars.at(kData));
      if (desc.size() < 12) throw std::runtime_error("sync description too short");
      total = u32(desc, 2);
      interval = u16(desc, 6);
      std::this_thread::sleep_for(1s);
      anchor = std::chrono::system_clock::now();
      mark("frames");
      points.reserve(total);
      const std::string& data = chars.at(kData);
      while (points.size() < total) {
        const Bytes frame = bus_.read_value(data);
        if (!frame.empty() && frame[0] == 1) {
          const std::size_t length = std::min<std::size_t>(frame.size() >= 2 ? frame[1] : 0, frame.size() - 2);
          const std::size_t capacity = length >= 4 ? (length - 4) / 20 : 0;
          const std::size_t n = frame[3] == 0 || frame[3] > capacity ? capacity : frame[3];
          for (std::size_t i = 0; i < n && points.size() < total; ++i) points.push_back(point(frame, 6 + 20 * i));
          std::this_thread::sleep_for(1ms);
        } else if (frame.size() < 20) {
          std::this_thread::sleep_for(50ms);
        } else {
          points.push_back(point(frame, 0));
          std::this_thread::sleep_for(1ms);
        }
      }
    } catch (...) {
      disconnect_if_connected(bus_, device);
      throw;
    }
    disconnect_if_connected(bus_, device);
    mark("downloaded");

    // The readings, once, as the staged document; a batch is a slice of it.
    std::string doc;
    std::vector<std::size_t> starts;  // where each reading begins; then the end of the last
    doc.reserve(points.size() * 400 + 256);
    starts.reserve(points.size() + 1);
    doc.append("{\"version\":1,\"serial_number\":").append(std::to_string(serial_));
    doc.append(",\"interval\":").append(std::to_string(interval));
    doc.append(",\"firmware_version\":\"4.1.2\",\"points_received\":").append(std::to_string(points.size()));
    doc.append(",\"total_points\":").append(std::to_string(total)).append(",\"persistence\":\"pending\",\"readings\":[");
    const std::string head = "{\"serial_number\":" + std::to_string(serial_) + ",\"time\":\"";
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (i) doc.push_back(',');
      starts.push_back(doc.size());
      reading(doc, head, points[i], anchor - std::chrono::seconds(std::int64_t(interval) * std::int64_t(i)), vwc_off,
              ec_off);
    }
    starts.push_back(doc.size());
    doc.append("]}");
    const std::string staged = stage(doc);
    mark("staged");

    const std::string headers = "Content-Type: application/json\r\nAuthorization: Bearer " + token_ + "\r\n";
    const std::string target = "/api/v1/data/bulk?serialNumbers=" + std::to_string(serial_);
    std::string body;
    std::size_t persisted = 0;
    for (std::size_t from = 0; from < points.size(); from += kBatch) {
      const std::size_t to = std::min(points.size(), from + kBatch);
      body.assign("{\"readings\":[");
      body.append(doc, starts[from], starts[to] - starts[from]);
      if (to < points.size()) body.pop_back();  // the comma before the next batch's first reading
      body.append("]}");
      const HttpAnswer a = http_.request("POST", target, headers, body);
      const auto at = a.body.find("\"count\":");
      if (a.status != 200 || a.body.find("\"success\": true") == std::string::npos || at == std::string::npos ||
          std::strtoul(a.body.c_str() + at + 8, nullptr, 10) != to - from) {
        throw std::runtime_error("bulk insert answered " + std::to_string(a.status) + ": " + a.body.substr(0, 200));
      }
      persisted += to - from;
    }

    mark("uploaded");
    disconnect_if_connected(bus_, device);  // the program asks once more before the erase
    std::this_thread::sleep_for(800ms);
    chars = connect(device);
    try {
      std::this_thread::sleep_for(400ms);
      bus_.read_value(chars.at(kLive));
      bus_.write_value(chars.at(kControl), {'S'});
      std::this_thread::sleep_for(1s);
      const Bytes desc = bus_.read_value(chars.at(kData));
      if (desc.size() < 12 || u32(desc, 2) != total) throw std::runtime_error("the sensor log changed");
      bus_.write_value(chars.at(kControl), {'G'});
      std::this_thread::sleep_for(800ms);
    } catch (...) {
      disconnect_if_connected(bus_, device);
      throw;
    }
    disconnect_if_connected(bus_, device);
    ::unlink(staged.c_str());
    mark("erased");
    return "{\"ok\":true,\"points\":" + std::to_string(points.size()) + ",\"persisted\":" + std::to_string(persisted) +
           "}";
  }

 private:
  static Point point(const Bytes& b, std::size_t at) {
    if (at + 15 > b.size()) throw std::runtime_error("historical point too short");
    return Point{b[at + 2], b[at + 3], b[at + 4], b[at + 11], u16(b, at + 5), u16(b, at + 7), u16(b, at + 9)};
  }

  // One reading with the Edge's 18 keys in their order: what the program derives from a logged point.
  static void reading(std::string& out, const std::string& head, const Point& p, std::chrono::system_clock::time_point t,
                      std::int32_t vwc_off, std::int32_t ec_off) {
    out.append(head);
    rfc3339(out, t);
    out.append("\",\"source\":\"").append(kSource).append("\",\"air_temp\":");
    number(out, p.air_temp);
    out.append(",\"humidity\":");
    number(out, p.humidity);
    out.append(",\"vpd\":");
    number(out, p.vpd_milli / 1000.0);
    out.append(",\"cal_vwc\":");
    number(out, p.cal_vwc);
    out.append(",\"cal_ec\":");
    number(out, p.cal_ec);
    out.append(",\"soil_vwc\":null,\"bulk_ec\":null,\"pore_ec\":null,\"soil_temp\":");
    number(out, p.soil_temp);
    out.append(",\"battery_level\":");
    number(out, p.battery);
    out.append(",\"raw_vwc\":");
    number(out, std::max<std::int32_t>(0, std::int32_t(p.cal_vwc) + vwc_off));
    out.append(",\"raw_ec\":");
    number(out, std::max<std::int32_t>(0, std::int32_t(p.cal_ec) + ec_off));
    out.append(",\"rssi\":null,\"snr\":null,\"co2\":");
    if (p.cal_vwc != 0) number(out, p.cal_vwc);
    else out.append("null");
    out.push_back('}');
  }

  // The document under a new name: temporary file, flush, rename, folder flush. The final name.
  std::string stage(const std::string& doc) {
    const std::string stem = dir_ + "/pending-" + std::to_string(serial_) + "-" +
                             std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
    const std::string tmp = stem + ".tmp", final_path = stem + ".json";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + tmp);
    for (std::size_t at = 0; at < doc.size();) {
      const ssize_t n = ::write(fd, doc.data() + at, doc.size() - at);
      if (n <= 0) {
        ::close(fd);
        throw std::runtime_error("cannot write " + tmp);
      }
      at += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::rename(tmp.c_str(), final_path.c_str()) != 0) {
      ::close(fd);
      throw std::runtime_error("cannot stage " + final_path);
    }
    ::close(fd);
    if (const int d = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
      ::fsync(d);
      ::close(d);
    }
    return final_path;
  }

  std::map<std::string, std::string> connect(const std::string& device) {
    bus_.connect_resolved(device);
    return bus_.characteristics(device);
  }

  std::uint32_t serial_;
  int window_;
  Bluez bus_;
  HttpClient http_;
  std::string token_, dir_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: bare_sensor_sync SERIAL_HEX WINDOW_MS EDGE_BASE TOKEN STAGE_DIR\n");
    return 2;
  }
  return serve_lines("bare_sensor_sync", [&]() -> LineHandler {
    auto client = std::make_shared<Client>(static_cast<std::uint32_t>(std::stoul(argv[1], nullptr, 16)),
                                           std::atoi(argv[2]), argv[3], argv[4], argv[5]);
    return [client](const std::string&) { return client->sync(); };
  });
}
