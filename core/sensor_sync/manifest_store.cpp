/*
 * Keeps downloaded readings on disk as JSON manifests until the caller clears them, and merges a
 * new download with what an earlier sync left. A manifest is written to a temporary file, flushed,
 * renamed and made durable in its folder before older ones of that sensor are deleted. Reading
 * goes from newest to oldest and takes the first manifest that passes the checks. Reconciliation
 * touches no file: it lines two reading lists up by value and returns either one merged manifest
 * or both separately. Calls without a folder argument resolve the data folder and pass on to their
 * "_in" twins.
 */
#include "core/sensor_sync/manifest_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>

#include "base/files.hpp"
#include "base/state_file.hpp"
#include "base/text.hpp"
#include "platform/paths/data_dir.hpp"

namespace halvora::core::sensor_sync {

namespace fs = std::filesystem;

namespace {

std::string storage(const std::string& text) { return "storage error: " + text; }
std::string sys_text(int err) { return std::strerror(err); }

std::string prefix_of(const std::string& kind, std::int64_t serial) {
  // The closing dash is part of the match: without it, the prefix for serial 12 would also match
  // the files of serial 123.
  return kind + "-" + std::to_string(serial) + "-";
}

// A write may take only part of the text, so the loop moves on by what was accepted and repeats a
// call that a signal interrupted. On false, errno still holds the cause for the caller.
bool write_all(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// One hook for the whole process, called after each staging step; atomic because staging runs on
// pool threads. Null turns it off.
std::atomic<void (*)(detail::StageStep)> g_stage_hook{nullptr};

void reached(detail::StageStep step) {
  if (auto hook = g_stage_hook.load()) hook(step);
}

// The manifest folder is never reached through a link: manifests would be written, read and
// removed in whatever folder it points to.
Status refuse_linked_folder(const fs::path& folder) {
  struct stat st {};
  // lstat looks at the folder entry itself, where stat would follow the link. A folder that does
  // not exist passes, since the writer creates it and the readers treat it as empty.
  if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return fail(storage("BLE sync manifest folder " + symbolic_link_text(folder)));
  return {};
}

}  // namespace

void detail::set_stage_hook(void (*hook)(StageStep)) { g_stage_hook.store(hook); }

Result<ManifestDir> sync_manifest_dir() {
  auto data = platform::desktop_data_dir();
  if (!data) return fail(std::move(data).error());
  return ManifestDir{*data / kManifestDirName, kManifestKind};
}

Result<std::vector<fs::path>> list_sync_manifests(const fs::path& dir, const std::string& kind, std::int64_t serial) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // No folder means nothing was ever staged, which is an empty list and not an error.
    if (ec == std::errc::no_such_file_or_directory) return std::vector<fs::path>{};
    return fail(storage("cannot inspect BLE sync manifests: " + ec.message()));
  }
  const std::string prefix = prefix_of(kind, serial);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // an entry that cannot be read ends the walk; what was read counts
    const std::string name = it->path().filename().string();
    if (!is_valid_utf8(name)) continue;
    // At least one character must stand between the prefix and ".json". Temporary files begin with
    // a dot, so they fail the prefix test and are not taken for manifests.
    if (name.size() <= prefix.size() + 5 || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.compare(name.size() - 5, 5, ".json") != 0) continue;
    names.push_back(name);
  }
  // Descending name order is newest first, because the time stamp in the name has a fixed width.
  std::sort(names.begin(), names.end(), std::greater<>());
  std::vector<fs::path> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(dir / n);
  return out;
}

namespace {

// A download may bring more points than the sensor declared (its last frame overshoots); such a
// manifest is staged and uploaded like any other, it only never leads to an erase.
bool manifest_valid(const SyncManifest& m, std::int64_t serial) {
  // A single reading of another sensor rejects the whole manifest, and so does an empty list.
  return (m.version == 1 || m.version == 2) && m.serial_number == serial && !m.readings.empty() &&
         m.readings.size() <= kManifestMaxReadings &&
         std::all_of(m.readings.begin(), m.readings.end(),
                     [&](const SensorReading& r) { return r.serial_number == serial; });
}

constexpr const char* kInvalidManifestText = "BLE sync manifest failed validation";

}  // namespace

Result<SyncManifest> validate_sync_manifest(SyncManifest m, std::int64_t serial) {
  if (!manifest_valid(m, serial)) return fail(storage(kInvalidManifestText));
  // Both accepted versions leave here as 1, so callers deal with one version.
  m.version = 1;
  return m;
}

bool same_manifest_path(const fs::path& a, const fs::path& b) {
  if (a.native() == b.native()) return true;
  // Comparing by component treats "a//b" and "a/b" as the same path. The cleanup after staging
  // relies on this to spare the file it has just written.
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

Status persist_sync_manifest(const SyncManifest& manifest) {
  auto dir = sync_manifest_dir();
  if (!dir) return fail(std::move(dir).error());
  return persist_sync_manifest_in(*dir, manifest);
}

Status persist_sync_manifest_in(const ManifestDir& dir, const SyncManifest& manifest) {
  // Checked in place: a download's manifest holds up to 100,000 readings, not copied for this.
  if (!manifest_valid(manifest, manifest.serial_number)) return fail(storage(kInvalidManifestText));
  if (auto linked = refuse_linked_folder(dir.path); !linked) return linked;
  if (auto ec = create_private_directories(dir.path)) {
    return fail(storage("cannot create BLE sync manifest directory: " + ec.message()));
  }
  // What a writer killed while staging left (".pending-<serial>-<stamp>-<pid>.tmp", of any sensor)
  // goes before this one stages: such files are as large as the manifests themselves.
  const std::string staging_prefix = "." + dir.kind + "-";
  remove_stale_staging_files(dir.path, StagingNames{.prefix = staging_prefix, .fields = 3, .pid_field = 2});
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  if (now.count() < 0) return fail(storage("system clock is before Unix epoch"));
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  char stamp[32];
  // Padded to 20 digits so that sorting by name is sorting by time; without the zeros, "9" would
  // sort after "10".
  std::snprintf(stamp, sizeof stamp, "%020lld", static_cast<long long>(ns));
  const std::string stem = prefix_of(dir.kind, manifest.serial_number) + stamp + "-" + std::to_string(::getpid());
  const fs::path tmp = dir.path / ("." + stem + ".tmp");
  const fs::path final_path = dir.path / (stem + ".json");

  const std::string text = serialize_sync_manifest(manifest, 1);
  if (text.size() > kManifestMaxBytes) return fail(storage("BLE sync manifest exceeds the local size limit"));

  // O_EXCL refuses an existing name instead of writing into it, and mode 0600 keeps the readings
  // private to the user.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(storage("cannot stage BLE sync manifest: " + sys_text(errno)));
  if (!write_all(fd, text) || ::fsync(fd) != 0) {
    // Saved at once, because close and unlink may overwrite errno before the message is built.
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(storage("cannot persist BLE sync manifest: " + sys_text(err)));
  }
  reached(detail::StageStep::TempFlushed);
  // The rename stays within one folder and is atomic: a reader sees either no ".json" file or the
  // whole one. The content was flushed before, so the final name does not appear ahead of its
  // data.
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(storage("cannot activate BLE sync manifest: " + sys_text(err)));
  }
  ::close(fd);
  reached(detail::StageStep::Renamed);
  // The new name must be on the disk before the older manifests go: a crash in between then leaves
  // two manifests (the newest wins), never none.
  if (const int dfd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  reached(detail::StageStep::FolderFlushed);
  auto listed = list_sync_manifests(dir.path, dir.kind, manifest.serial_number);
  if (!listed) return fail(std::move(listed).error());
  for (const auto& p : *listed) {
    // A failed removal is ignored: the leftover sorts behind the new manifest, and
    // clear_sync_manifest_in tries it again.
    if (!same_manifest_path(p, final_path)) ::unlink(p.c_str());
  }
  return {};
}

Result<std::optional<SyncManifest>> inspect_sync_manifest(std::int64_t serial) {
  auto dir = sync_manifest_dir();
  if (!dir) return fail(std::move(dir).error());
  return inspect_sync_manifest_in(*dir, serial);
}

Result<std::optional<SyncManifest>> inspect_sync_manifest_in(const ManifestDir& dir, std::int64_t serial) {
  if (auto linked = refuse_linked_folder(dir.path); !linked) return fail(std::move(linked).error());
  auto listed = list_sync_manifests(dir.path, dir.kind, serial);
  if (!listed) return fail(std::move(listed).error());
  // Success without a value means nothing is pending, which callers must tell apart from the error
  // below.
  if (listed->empty()) return std::optional<SyncManifest>{};
  std::string last;
  // A manifest that cannot be used is skipped in favour of the next older one, and only the latest
  // reason is remembered.
  for (const auto& p : *listed) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      last = "cannot inspect BLE sync manifest: " + sys_text(errno);
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      last = "BLE sync manifest " + symbolic_link_text(p);
      continue;
    }
    if (static_cast<std::uint64_t>(st.st_size) > kManifestMaxBytes) {
      last = "BLE sync manifest exceeds the size limit";
      continue;
    }
    // The limit applies again while reading, since the file may have changed after lstat measured
    // it.
    auto bytes = read_file_limited(p, kManifestMaxBytes, Links::Refuse);
    if (!bytes) {
      last = storage(bytes.error());
      continue;
    }
    auto decoded = deserialize_sync_manifest(*bytes);
    if (!decoded) {
      last = storage(decoded.error());
      continue;
    }
    auto valid = validate_sync_manifest(std::move(decoded).value(), serial);
    if (!valid) {
      last = valid.error();
      continue;
    }
    return std::optional<SyncManifest>(std::move(valid).value());
  }
  // Reached when manifests exist but none is usable. Reporting this as "nothing pending" would let
  // the next staging delete them.
  return fail(storage("cannot recover BLE sync manifest: " + last));
}

Status clear_sync_manifest(std::int64_t serial) {
  auto dir = sync_manifest_dir();
  if (!dir) return fail(std::move(dir).error());
  return clear_sync_manifest_in(*dir, serial);
}

Status clear_sync_manifest_in(const ManifestDir& dir, std::int64_t serial) {
  if (auto linked = refuse_linked_folder(dir.path); !linked) return linked;
  auto listed = list_sync_manifests(dir.path, dir.kind, serial);
  if (!listed) return fail(std::move(listed).error());
  for (const auto& p : *listed) {
    // A file that is already gone is as good as removed. Any other failure stops here and leaves
    // the remaining files in place.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
      return fail(storage("cannot clear BLE sync manifest: " + sys_text(errno)));
    }
  }
  return {};
}

// --- reconciliation --------------------------------------------------------------------------------

namespace {

// What two downloads must agree on to be the same logged point: the values, not the times or the
// calibration-derived raw values (the live reading they come from changes between runs).
struct Fingerprint {
  std::int64_t serial = 0;
  std::array<std::uint64_t, 13> bits{};
  // One bit per value tells a missing value from a stored 0.0, as both have zero bits in the
  // array.
  std::uint16_t present = 0;

  bool operator==(const Fingerprint&) const = default;
};

Fingerprint fingerprint(const SensorReading& r) {
  Fingerprint f;
  f.serial = r.serial_number;
  const std::optional<double>* v[] = {&r.air_temp, &r.humidity,  &r.vpd,  &r.cal_vwc,      &r.cal_ec,
                                      &r.soil_vwc, &r.bulk_ec,   &r.pore_ec, &r.soil_temp, &r.battery_level,
                                      &r.rssi,     &r.snr,       &r.co2};
  for (std::size_t i = 0; i < 13; ++i) {
    if (*v[i]) {
      f.present |= static_cast<std::uint16_t>(1u << i);
      // Comparing bit patterns makes the match exact, without tolerance, and lets a NaN equal an
      // identical NaN.
      f.bits[i] = std::bit_cast<std::uint64_t>(**v[i]);
    }
  }
  return f;
}

using Prints = std::vector<Fingerprint>;

// For each position, the length of the longest proper prefix that also ends there: the sequence a
// a b a a gives 0 1 0 1 2. On a mismatch the search falls back by this table instead of starting
// over.
std::vector<std::size_t> prefix_table(const Prints& p) {
  std::vector<std::size_t> t(p.size(), 0);
  std::size_t k = 0;
  for (std::size_t i = 1; i < p.size(); ++i) {
    while (k > 0 && !(p[i] == p[k])) k = t[k - 1];
    if (p[i] == p[k]) ++k;
    t[i] = k;
  }
  return t;
}

struct Search {
  std::optional<std::size_t> first, last;  // start positions of whole occurrences
  std::size_t suffix_prefix = 0;            // longest end of the text that begins the pattern
};

// One pass of the pattern over the text.
Search kmp(const Prints& pattern, const Prints& text) {
  Search s;
  if (pattern.empty()) return s;
  const auto t = prefix_table(pattern);
  std::size_t q = 0;
  // After a whole match the fallback runs before the pattern is indexed again, which avoids
  // reading past its end and finds overlapping matches: "a a" in "a a a" starts at 0 and at 1.
  for (std::size_t i = 0; i < text.size(); ++i) {
    while (q > 0 && (q == pattern.size() || !(text[i] == pattern[q]))) q = t[q - 1];
    if (text[i] == pattern[q]) ++q;
    if (q == pattern.size()) {
      const std::size_t start = i + 1 - pattern.size();
      if (!s.first) s.first = start;
      s.last = start;
    }
  }
  // What is still matched when the text ends is the overlap of the text's end with the pattern's
  // start.
  s.suffix_prefix = q;
  return s;
}

SyncManifest fresh_manifest(std::int64_t serial, std::uint16_t interval, std::string firmware, std::uint32_t received,
                            std::uint32_t total, std::vector<SensorReading> readings) {
  SyncManifest m;
  m.version = 1;
  m.serial_number = serial;
  m.interval = interval;
  m.firmware_version = std::move(firmware);
  m.points_received = received;
  m.total_points = total;
  m.persistence = ManifestPersistence::Pending;
  m.readings = std::move(readings);
  return m;
}

}  // namespace

ManifestReconciliation reconcile_pending_readings(std::optional<SyncManifest> pending, std::int64_t serial,
                                                  std::uint16_t interval, std::string firmware_version,
                                                  std::uint32_t points_received, std::uint32_t total_points,
                                                  std::vector<SensorReading> readings) {
  if (!pending) {
    return ReconcileSingle{fresh_manifest(serial, interval, std::move(firmware_version), points_received,
                                          total_points, std::move(readings))};
  }
  const auto& P = pending->readings;
  const auto& C = readings;
  // This moves the pending manifest and the readings away, leaving P and C without their contents,
  // so it may only be used in a return.
  const auto diverged = [&]() -> ManifestReconciliation {
    return ReconcileDiverged{std::move(*pending), fresh_manifest(serial, interval, std::move(firmware_version),
                                                                 points_received, total_points,
                                                                 std::move(readings))};
  };
  const auto nP = static_cast<std::int64_t>(P.size());
  const auto nC = static_cast<std::int64_t>(C.size());
  Prints fp, fc;
  fp.reserve(P.size());
  fc.reserve(C.size());
  for (const auto& r : P) fp.push_back(fingerprint(r));
  for (const auto& r : C) fc.push_back(fingerprint(r));

  // The offset the point counts suggest. It only breaks ties and does not overrule a longer match
  // of the values.
  std::optional<std::int64_t> e;
  if (points_received >= pending->points_received && pending->points_received < pending->total_points &&
      total_points == pending->total_points) {
    // The log did not grow and the earlier download was partial, for example 30 of 100 then and 80
    // of 100 now: both begin at the same newest point.
    e = 0;
  } else if (pending->points_received == pending->total_points && total_points > pending->total_points) {
    // The earlier download was complete and the log grew since: 100 of 100 then and a total of 104
    // now put four newer points in front, so the offset is -4.
    e = -static_cast<std::int64_t>(total_points - pending->points_received);
  }

  // An offset is the place of the new download's first point in the pending list. Negative means
  // newer points come first: five pending points found from index 2 of seven downloaded give -2.
  // Occurrences between the first and the last need no entry, as their overlap would only tie with
  // those two.
  std::set<std::int64_t> candidates{0};
  const Search p_in_c = kmp(fp, fc);
  if (p_in_c.first) {
    candidates.insert(-static_cast<std::int64_t>(*p_in_c.first));
    candidates.insert(-static_cast<std::int64_t>(*p_in_c.last));
  }
  const Search c_in_p = kmp(fc, fp);
  if (c_in_p.first) {
    candidates.insert(static_cast<std::int64_t>(*c_in_p.first));
    candidates.insert(static_cast<std::int64_t>(*c_in_p.last));
  }
  // Partial overlaps: here the end of the download matches the start of the pending list, and on
  // the next line the other way round.
  if (const auto m = static_cast<std::int64_t>(p_in_c.suffix_prefix); m >= 1) candidates.insert(m - nC);
  if (const auto l = static_cast<std::int64_t>(c_in_p.suffix_prefix); l >= 1) candidates.insert(nP - l);
  if (e) candidates.insert(*e);

  std::vector<std::pair<std::int64_t, std::int64_t>> kept;  // offset, overlap
  for (const std::int64_t k : candidates) {
    const std::int64_t lo = std::max<std::int64_t>(k, 0);
    // The range both lists cover, in pending positions. With 5 pending, 4 downloaded and offset -2
    // it is 0 to 2, comparing P[0] and P[1] with C[2] and C[3].
    const std::int64_t hi = std::min<std::int64_t>(nP, k + nC);
    // Lists that share no point offer nothing to check, so such an offset is dropped, even the one
    // from the counts.
    if (lo >= hi) continue;
    bool same = true;
    for (std::int64_t i = lo; i < hi && same; ++i) same = fp[static_cast<std::size_t>(i)] == fc[static_cast<std::size_t>(i - k)];
    if (same) kept.emplace_back(k, hi - lo);
  }
  // No offset makes the shared points agree, so merging would mix two different logs.
  if (kept.empty()) return diverged();
  std::int64_t best = 0;
  for (const auto& [k, n] : kept) best = std::max(best, n);
  std::vector<std::int64_t> top;
  for (const auto& [k, n] : kept) {
    if (n == best) top.push_back(k);
  }
  std::int64_t k;
  // The longest overlap wins if it is the only one. Runs of equal values can tie: two pending and
  // three downloaded, all alike, fit at 0 and at -1. If the counts are 2 of 2 before and a total
  // of 3 now, they settle on -1; without such a hint the result is diverged.
  if (top.size() == 1) {
    k = top.front();
  } else if (e && std::find(top.begin(), top.end(), *e) != top.end()) {
    k = *e;
  } else {
    return diverged();
  }
  const std::int64_t from = std::min<std::int64_t>(k, 0);
  const std::int64_t to = std::max<std::int64_t>(k + nC, nP);
  // A merge over the limit would fail validation when staged, so the two lists are kept apart
  // instead.
  if (to - from > static_cast<std::int64_t>(kManifestMaxReadings)) return diverged();

  // An interval of zero would give all added points the same time, so one second is used.
  const std::int64_t step_s = interval == 0 ? 1 : interval;
  std::vector<SensorReading> merged;
  merged.reserve(static_cast<std::size_t>(to - from));
  for (std::int64_t j = from; j < to; ++j) {
    if (j >= 0 && j < nP) {
      // Points already staged keep their earlier version, times included, so a repeated upload
      // sends the same times as before.
      merged.push_back(P[static_cast<std::size_t>(j)]);
      continue;
    }
    SensorReading r = C[static_cast<std::size_t>(j - k)];
    if (j < 0) {
      // Added points are timed from the staged ends, not from their own download, so the series
      // stays evenly spaced. At an interval of 60, position -2 gets the newest staged time plus
      // 120 s.
      r.time = P.front().time + std::chrono::seconds(-j * step_s);
    } else {
      // Older points count back from the last staged one: with three staged and an interval of 60,
      // position 4 lies 120 s before it.
      r.time = P.back().time - std::chrono::seconds((j - nP + 1) * step_s);
    }
    merged.push_back(std::move(r));
  }
  // Only an unchanged repeat keeps the earlier persistence state; as soon as points or counts
  // differ, the manifest is pending again.
  const bool identical = k == 0 && nC == nP && points_received == pending->points_received &&
                         total_points == pending->total_points;
  SyncManifest out = fresh_manifest(serial, interval, std::move(firmware_version), points_received, total_points,
                                    std::move(merged));
  if (identical) out.persistence = pending->persistence;
  return ReconcileSingle{std::move(out)};
}

}  // namespace halvora::core::sensor_sync
