// The gateway SD card commands: the pinned OS image in the cache, the disks that may be written, the
// image picker and the card writer with its contract (checks, confirmation, one write at a time).
#include <array>
#include <atomic>
#include <filesystem>

#include <boost/asio/steady_timer.hpp>

#include "core/gateway/gateway_image.hpp"
#include "core/gateway/gateway_sd.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/confirm.hpp"
#include "platform/disks/disks.hpp"
#include "platform/paths/data_dir.hpp"

namespace halvora::desktop::commands {

namespace {

namespace fs = std::filesystem;
namespace gw = core::gateway;
namespace disks = platform::disks;

// Held by the one ensure_gateway_image call that is working in the image folder. Later calls wait
// for it, then check the cache themselves, so they can find the copy the first one fetched.
std::atomic<bool> g_image_busy{false};
// Held during a card write. Unlike the image flag, a second caller is refused at once instead of
// waiting.
std::atomic<bool> g_card_busy{false};

// Clears a process-wide flag when the call ends by any road, also when its task is dropped.
struct FlagGuard {
  // Null means this guard holds no flag and its destructor does nothing.
  std::atomic<bool>* flag = nullptr;
  FlagGuard() = default;
  explicit FlagGuard(std::atomic<bool>* f) : flag(f) {}
  // The source gives up its pointer, so only one guard ever clears the flag. Clearing it twice
  // could release a flag that another call has taken in between.
  FlagGuard(FlagGuard&& o) noexcept : flag(std::exchange(o.flag, nullptr)) {}
  // Assigning over a guard would have to settle what happens to the flag it already holds, so it
  // is ruled out.
  FlagGuard& operator=(FlagGuard&&) = delete;
  ~FlagGuard() {
    if (flag) flag->store(false);
  }
};

Json image_progress(const char* phase, std::uint64_t done, std::uint64_t total) {
  return Json{{"phase", phase}, {"bytesDownloaded", done}, {"bytesTotal", total}};
}

// Bytes that are not UTF-8 become U+FFFD, so that any path can be answered as JSON text.
std::string valid_utf8(const std::string& s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The top bits of the lead byte give the sequence length: 0xE2 >> 4 is 14, so three bytes are
    // expected. A stray continuation byte such as 0x80 fits no pattern and gives 0.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The length is checked against the end of the string before the loop reads the following
    // bytes, so a sequence cut off at the end is replaced and not read past.
    bool ok = n > 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 2;
    // Lead bytes 0xC0 and 0xC1 could only encode values below 0x80, which already have a one-byte
    // form.
    if (ok && n == 2 && c < 0xC2) ok = false;
    if (ok) {
      out.append(s, i, n);
      i += n;
    } else {
      // Only one byte is skipped, so valid text right after a bad byte survives: 0xC3 followed by
      // "A" becomes U+FFFD and then "A".
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

Json image_answer(const gw::PinnedGatewayImage& image, const fs::path& file) {
  return Json{{"version", image.version}, {"path", valid_utf8(file.string())}, {"sizeBytes", image.size_bytes}};
}

Json disk_json(const disks::DiskInfo& d) {
  // A missing value is written as null, so the key is present in every answer.
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json parts = Json::array();
  for (const auto& p : d.partitions)
    parts.push_back(Json{{"id", p.id},
                         {"devicePath", p.device_path},
                         {"sizeBytes", p.size_bytes},
                         {"content", opt(p.content)},
                         {"label", opt(p.label)},
                         {"mountPoint", opt(p.mount_point)}});
  return Json{{"id", d.id},         {"devicePath", d.device_path}, {"sizeBytes", d.size_bytes}, {"model", d.model},
              {"bus", opt(d.bus)}, {"partitions", parts},        {"identity", d.identity}};
}

void wipe(std::string& s) {
  // Writing through a volatile pointer keeps the compiler from dropping the zeroing as a useless
  // store. It must come before clear(), which sets the size to 0.
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// Owns the settings text while the command runs and wipes it at the end.
struct WipedText {
  std::string text;
  ~WipedText() { wipe(text); }
};

}  // namespace

async::Task<Reply> ensure_gateway_image(Invocation inv) {
  App* app = inv.app;
  // exchange returns the old value, so false means this call has just taken the flag. The wait
  // uses a timer and not a lock, so the thread stays free for other work.
  while (g_image_busy.exchange(true)) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(
        static_cast<long long>(static_cast<double>(gw::kImageBusyPoll.count()) * gw::gateway_time_scale())));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  // Made only once the flag is ours. A guard made before the loop would clear the other call's
  // flag if this wait were dropped.
  FlagGuard guard(&g_image_busy);
  // Shared rather than captured by value in the blocking functions, and each blocking job is made
  // before it is awaited: g++ 12 copies class-type captures of a lambda temporary inside a co_await
  // expression bytewise.
  auto image_ptr = std::make_shared<const gw::PinnedGatewayImage>(gw::pinned_gateway_image());
  const gw::PinnedGatewayImage& image = *image_ptr;
  auto cache = platform::desktop_cache_dir();
  if (!cache) co_return fail(Json("Cannot find the app cache folder: " + cache.error()));
  const fs::path folder = *cache / gw::kImageFolderName;
  std::error_code ec;
  // A folder that already exists is not an error here.
  fs::create_directories(folder, ec);
  if (ec) co_return fail(Json("Cannot make the image folder: " + ec.message()));
  auto folder_ptr = std::make_shared<const fs::path>(folder);
  const fs::path file = folder / image.file_name;
  auto file_ptr = std::make_shared<const fs::path>(file);
  app->emit("gateway-image-progress", image_progress("checking", 0, image.size_bytes));
  bool valid = false;
  try {
    auto job = app->runtime->blocking([file_ptr, image_ptr] { return gw::cached_copy_valid(*file_ptr, *image_ptr); });
    valid = co_await std::move(job);
  } catch (...) {
    // A check that throws counts as no valid copy, so the command goes on to a fresh download
    // instead of failing.
    valid = false;
  }
  if (valid) {
    app->emit("gateway-image-progress", image_progress("done", image.size_bytes, image.size_bytes));
    co_return image_answer(image, file);
  }
  // Only a starting value: either the finished job or the catch block replaces it before it is
  // read.
  Status got = fail(std::string());
  try {
    auto job = app->runtime->blocking([app, folder_ptr, image_ptr] {
      // Clearing and downloading share one blocking job, so they run in this order, both under the
      // busy flag.
      gw::clear_image_folder(*folder_ptr, *image_ptr);
      return gw::download_gateway_image(*folder_ptr, *image_ptr, [app](const char* phase, std::uint64_t done, std::uint64_t total) {
        app->emit("gateway-image-progress", image_progress(phase, done, total));
      });
    });
    got = co_await std::move(job);
  } catch (const std::exception& e) {
    got = fail(std::string("Cannot download the gateway image. Check the internet connection, then try again. (") +
               e.what() + ")");
  }
  if (!got) co_return fail(Json(got.error()));
  app->emit("gateway-image-progress", image_progress("done", image.size_bytes, image.size_bytes));
  // The download returns only a status, so this path relies on the image being left in the folder
  // under image.file_name.
  co_return image_answer(image, file);
}

Reply gateway_image_download_status(const Invocation&) {
  // A reason is present only when the download is unavailable, so "downloadable" is true exactly
  // when "reason" is null.
  auto reason = gw::download_unavailable_reason(gw::pinned_gateway_image());
  return Json{{"downloadable", !reason}, {"reason", reason ? Json(*reason) : Json(nullptr)}};
}

async::Task<Reply> list_removable_disks(Invocation inv) {
  Result<Json> listed = fail(std::string());
  try {
    auto job = inv.app->runtime->blocking([]() -> Result<Json> {
      auto all = disks::list_disks();
      if (!all) return fail(all.error());
      Json out = Json::array();
      // Disks that fail the suitability check are left out silently; if none pass, the answer is
      // an empty array and not an error.
      for (const auto& d : *all)
        if (gw::check_disk_suitable(d)) out.push_back(disk_json(d));
      return out;
    });
    listed = co_await std::move(job);
  } catch (const std::exception& e) {
    co_return fail(Json(std::string("disk list task failed: ") + e.what()));
  }
  if (!listed) co_return fail(Json(listed.error()));
  co_return std::move(*listed);
}

async::Task<Reply> pick_gateway_image(Invocation inv) {
  FileOpenRequest request;
  request.title = "Select the gateway image";
  request.filters = {{"Gateway image", {"*.img", "*.wic", "*.gz"}}, {"All files", {"*"}}};
  auto picked = co_await open_file_dialog(*inv.app, std::move(request), "image file picker closed unexpectedly");
  if (!picked) co_return fail(Json(picked.error()));
  // The outer result tells whether the dialog worked, the inner optional whether a file was
  // chosen. No choice is answered with null, not as a failure.
  if (!*picked) co_return Json(nullptr);
  co_return Json(valid_utf8(**picked));
}

async::Task<Reply> flash_gateway_sd(Invocation inv) {
  App* app = inv.app;
  const auto args = inv.arg();
  const std::string device = args.str("device");
  const std::string identity = args.str("identity");
  const std::string image_path = args.str("imagePath");
  // Lives in the coroutine frame, so the text is wiped on each early return below as well.
  WipedText config;
  config.text = args.str("configJson");
  // The argument's own copy goes too.
  if (auto it = inv.args.find("configJson"); it != inv.args.end() && it->is_string()) wipe(it->get_ref<std::string&>());
  const auto reset_pin = args.opt_u64("resetPin");

  // 1, 2: the settings.
  auto settings = std::make_shared<WipedText>();
  {
    auto prepared = gw::prepare_settings(config.text, reset_pin);
    if (!prepared) co_return fail(Json(prepared.error()));
    settings->text = std::move(*prepared);
  }
  // Besides checking the text, this yields the gateway EUI that goes into the write request.
  auto eui = gw::check_settings(settings->text);
  if (!eui) co_return fail(Json(eui.error()));

  // 3: the image file.
  auto kind = gw::classify_image_name(image_path);
  if (!kind) co_return fail(Json(kind.error()));
  std::error_code ec;
  const auto status = fs::status(image_path, ec);
  if (ec) co_return fail(Json("Cannot read the image: " + ec.message()));
  // Asked before file_size, whose result for a directory depends on the implementation.
  if (fs::is_directory(status)) co_return fail(Json("The image is not a file."));
  const std::uint64_t image_size = fs::file_size(image_path, ec);
  if (ec) co_return fail(Json("Cannot read the image: " + ec.message()));
  const bool compressed = kind->compressed;
  // Index 0 is the device, 1 the identity and 2 the image path; the jobs below read them by
  // position.
  auto named = std::make_shared<const std::array<std::string, 3>>(std::array<std::string, 3>{device, identity, image_path});

  // The settings go into the image's FAT partition: find it before anyone confirms anything.
  Result<disks::FatPartition> fat = fail(std::string());
  try {
    auto job = app->runtime->blocking(
        [named, compressed] { return disks::read_image_fat_partition((*named)[2], compressed); });
    fat = co_await std::move(job);
  } catch (const std::exception& e) {
    co_return fail(Json(std::string("Cannot read the image: ") + e.what()));
  }
  if (!fat) co_return fail(Json(fat.error()));

  // 4: the disk, as listed now.
  Result<gw::DiskInfo> chosen = fail(std::string());
  try {
    auto job = app->runtime->blocking([named]() -> Result<gw::DiskInfo> {
      auto all = disks::list_disks();
      if (!all) return fail(all.error());
      // Device path and identity are both passed, since a path alone may come to name another
      // card.
      return gw::resolve_listed_disk(*all, (*named)[0], (*named)[1]);
    });
    chosen = co_await std::move(job);
  } catch (const std::exception& e) {
    co_return fail(Json(std::string("disk check failed: ") + e.what()));
  }
  if (!chosen) co_return fail(Json(chosen.error()));

  // 5: the person confirms the erase.
  auto confirmed = co_await confirm_native_dialog(
      *app, "Erase SD Card",
      "Erase " + gw::disk_label(*chosen) + " at " + chosen->device_path +
          " and write Halvora Gateway OS to it? Everything on this disk will be lost.",
      "Erase and Write");
  if (!confirmed) co_return fail(Json(confirmed.error()));

  // 6: one card at a time.
  if (g_card_busy.exchange(true)) co_return fail(Json("An SD card is already being written."));
  // The flag is taken only after the confirmation, so an open dialog does not block another write.
  // If two dialogs are confirmed, the second is refused while the first write runs.
  FlagGuard guard(&g_card_busy);

  // 7 to 9: look again, check the size, write.
  auto request = std::make_shared<disks::WriteRequest>();
  request->device = device;
  request->identity = identity;
  request->image_path = image_path;
  request->compressed = compressed;
  request->image_size = image_size;
  request->gateway_eui = *eui;
  request->fat = *fat;
  Result<disks::FlashResult> flashed = fail(std::string());
  try {
    auto job = app->runtime->blocking([app, request, settings]() -> Result<disks::FlashResult> {
      // The card may have been changed while the dialog was open, so the disks are listed again
      // and the write uses this fresh entry, not the one shown to the person.
      auto all = disks::list_disks();
      if (!all) return fail(all.error());
      auto disk = gw::resolve_listed_disk(*all, request->device, request->identity);
      if (!disk) return fail(disk.error());
      // Only for an uncompressed image is the file size the number of bytes to write. A 2 GB
      // compressed file may unpack to far more, so it is not judged here.
      if (!request->compressed && request->image_size > disk->size_bytes)
        return fail("The image is larger than the SD card.");
      // Copied in only just before the write, so the refusals above leave no extra copy of the
      // settings to wipe.
      request->settings = settings->text;
      auto result = disks::write_disk(*disk, *request, [app](disks::Phase phase, std::uint64_t done, std::uint64_t total) {
        app->emit("gateway-sd-progress",
                  Json{{"phase", disks::phase_name(phase)}, {"bytesDone", done}, {"bytesTotal", total}});
      });
      wipe(request->settings);
      return result;
    });
    flashed = co_await std::move(job);
  } catch (const std::exception& e) {
    // An exception from the write skips the wipe inside the job, so the request's copy is wiped
    // here too.
    wipe(request->settings);
    co_return fail(Json(std::string("flash task failed: ") + e.what()));
  }
  if (!flashed) co_return fail(Json(flashed.error()));
  co_return Json{{"devicePath", flashed->device_path},
                 {"bytesWritten", flashed->bytes_written},
                 {"ejected", flashed->ejected}};
}

}  // namespace halvora::desktop::commands
