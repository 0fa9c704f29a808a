// The Cloud enrollment revocation with its rollback.
#include "edge/cloud_transition/revocation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include <toml++/toml.h>

#include "base/files.hpp"
#include "base/state_file.hpp"
#include "core/async/own_thread.hpp"
#include "core/edge_link/url.hpp"
#include "core/net/http_client.hpp"
#include "edge/cloud_transition/edge_credential.hpp"
#include "edge/config/edge_config.hpp"
#include "edge/timing/edge_timing.hpp"

namespace halvora::edge::cloud_transition {

namespace {

// Follows links, so a link to a regular file passes. A missing path, a folder or a failed stat all
// answer false.
bool regular_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "config.toml" -> "config.toml.staging".
std::filesystem::path staging_path(std::filesystem::path p) { return p.replace_extension("toml.staging"); }

// Writes the text to the staging file (0600), syncs it and renames it over the configuration; the
// staging file is removed when that fails. The error is the system's text.
Status write_through_staging(const std::filesystem::path& config, const std::string& text) {
  const auto staging = staging_path(config);
  // The staging name is fixed, so two writers would share one file: the caller must hold the
  // configuration's writer lock. O_TRUNC reuses a file left by an interrupted run, and O_NOFOLLOW
  // refuses a link planted under that name.
  int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(os_error_text(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is kept first, because close and unlink may overwrite it before the message is
      // built.
      int e = errno;
      ::close(fd);
      ::unlink(staging.c_str());
      return fail(os_error_text(e));
    }
    // write may take only part of the text; the loop goes on from the bytes already done.
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(staging.c_str());
    return fail(os_error_text(e));
  }
  // Both files are in one folder, so the rename swaps them in one step: a reader sees the old
  // configuration or the new one, never a partial one. It comes after the sync so that the new
  // name does not point at unwritten data.
  if (::rename(staging.c_str(), config.c_str()) != 0) {
    int e = errno;
    ::unlink(staging.c_str());
    return fail(os_error_text(e));
  }
  // A bare "config.toml" has an empty parent path, hence ".". Syncing the folder makes the rename
  // itself durable; a failure here is ignored, since the new configuration is already in place.
  auto folder = config.parent_path().empty() ? std::filesystem::path(".") : config.parent_path();
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// The callers add their own period and a further sentence, so "timed out." must become "timed out"
// to avoid a double period.
std::string without_final_period(std::string s) {
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// The outcome of the rollback as the answer's last sentence.
std::string rollback_sentence(const std::filesystem::path& config, const std::string& previous,
                              const char* when_restored) {
  // Writes back the exact text read before the change, comments and layout included. Both outcomes
  // begin with a space because they are appended after a finished sentence.
  if (auto restored = write_through_staging(config, previous); !restored)
    return " Configuration rollback also failed (" + restored.error() +
           "); restore config.toml before restarting Halvora.";
  return when_restored;
}

// Sends the revocation request. Empty on success, else the failure's sentence.
Status send_revocation(const std::string& ingest_url, const SecretString& token) {
  std::string url = ingest_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  // The request carries the bearer credential: it is never sent over plain HTTP.
  auto parsed = core::edge_link::Url::parse(url);
  if (!parsed || parsed->scheme() != "https") return fail("The Cloud ingest address must use HTTPS");

  net::HttpClientOptions options;
  options.connect_timeout = timing::scaled(kRevocationConnectTimeout);
  options.total_timeout = timing::scaled(kRevocationTimeout);
  auto client = net::HttpClient::create(options);
  if (!client) return fail("Could not initialize secure HTTP client: " + client.error());

  net::HttpRequest req(net::Sender::Program);
  req.method = "POST";
  req.url = url;
  req.parsed_url = *parsed;
  req.headers = {{"Authorization", "Bearer " + std::string(token.view())}, {"Content-Type", "application/json"}};
  req.body = R"({"op":"revoke_credential"})";
  req.max_response_body = 1 << 20;
  auto answer = (*client)->send_blocking(std::move(req));
  // An oversized body is still an answer when its status arrived: a 200 with a 2 MiB body exceeds
  // the 1 MiB limit but counts as revoked. Status 0 means that no status came, which stays a
  // network error.
  if (!answer) {
    // A large body still brought the status: the body is not read.
    if (answer.error().kind != net::HttpErrorKind::BodyTooLarge || answer.error().status == 0)
      return fail("Credential revocation network error: " + answer.error().message);
    net::HttpResponse head;
    head.status = answer.error().status;
    answer = std::move(head);
  }
  const unsigned status = answer->status;
  // Any 2xx is acceptance, so 204 succeeds as well as 200. Everything else becomes a failure,
  // which makes the caller put the configuration back.
  if (status >= 200 && status <= 299) return {};
  if (status == 401)
    return fail(
        "The cloud rejected this credential. It may already be revoked; local enrollment was kept so an administrator "
        "can verify it.");
  auto phrase = net::standard_reason_phrase(status);
  return fail("Cloud credential revocation failed with HTTP " + std::to_string(status) + " " +
              (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase)) +
              "; local enrollment was kept.");
}

}  // namespace

// Order matters: forwarding is switched off on disk first, then the cloud is asked, and the
// credential file is deleted last. The file is thus still there for another attempt whenever the
// cloud has not accepted.
Result<std::optional<std::string>> revoke_cloud_enrollment(const std::filesystem::path& config_path) {
  // Held until return, across the network request too, so no other writer that takes this lock can
  // slip in between the change and a rollback. load_edge_config takes no lock, so calling it here
  // cannot deadlock.
  auto lock = config::lock_edge_config(config_path);
  auto settings = config::load_edge_config(config_path);
  if (!settings) return fail(settings.error());

  // The raw text is kept beside the parsed table, because rendering the table loses comments and
  // layout and could not serve as the rollback.
  auto previous = read_utf8_file(config_path, config::kConfigMaxBytes, Links::Refuse);
  if (!previous) return fail("Could not read " + config_path.string() + ": " + previous.error());
  toml::table root;
  try {
    root = toml::parse(*previous);
  } catch (const toml::parse_error& e) {
    return fail("Could not parse " + config_path.string() + ": " + std::string(e.description()));
  }
  // A missing table is added so that the switch is recorded explicitly. It must say false: the
  // loader reads a [cloud] table without "enabled" as enabled.
  if (!root.contains("cloud")) root.insert("cloud", toml::table{});
  toml::table* cloud = root.get("cloud")->as_table();
  if (cloud == nullptr) return fail("[cloud] must be a TOML table");
  cloud->insert_or_assign("enabled", false);

  std::string rendered;
  try {
    std::ostringstream os;
    os << toml::toml_formatter(root, toml::toml_formatter::default_flags & ~toml::format_flags::indentation);
    rendered = os.str();
  } catch (const std::exception& e) {
    return fail(std::string("Could not serialize Edge configuration: ") + e.what());
  }
  if (!rendered.empty() && rendered.back() != '\n') rendered.push_back('\n');
  if (auto staged = write_through_staging(config_path, rendered); !staged)
    return fail("Could not stage Edge configuration: " + staged.error());

  const auto& credential_path = settings->credential_path;
  // Without a credential there is nothing to send, and the configuration stays switched off: this
  // path is a success with a note, not a rollback.
  if (!regular_file(credential_path)) return std::optional<std::string>(kNoCredentialNote);

  auto credential = load_edge_credential(credential_path);
  if (!credential) {
    return fail("Could not load the Cloud installation credential at " + credential_path.string() + ": " +
                without_final_period(credential.error()) + "." +
                rollback_sentence(config_path, *previous, " Cloud mode was left unchanged."));
  }
  // Loading has already applied these rules; they are applied again with the current time, so a
  // credential that expires in between is not sent.
  Status sent = check_edge_credential(*credential, std::chrono::system_clock::now());
  if (!sent) {
    sent = fail("The local Edge credential is invalid: " + sent.error());
  } else {
    sent = send_revocation(settings->ingest_url, credential->token);
  }
  if (!sent) {
    return fail("Could not revoke Cloud credential " + credential->credential_id + ": " +
                without_final_period(sent.error()) + "." +
                rollback_sentence(config_path, *previous, " The previous Cloud configuration was restored."));
  }

  // From here on nothing is rolled back, since the cloud no longer accepts the credential. A file
  // that is already gone counts as deleted; another error becomes a note within a successful
  // result.
  if (::unlink(credential_path.c_str()) != 0 && errno != ENOENT) {
    return std::optional<std::string>("Cloud access was revoked, but " + credential_path.string() +
                                      " could not be removed: " + os_error_text(errno));
  }
  return std::optional<std::string>();
}

async::Task<Result<std::optional<std::string>>> revoke_cloud_before_install(std::filesystem::path config_path) {
  auto enrollment = config::read_cloud_enrollment(config_path);
  if (!enrollment) co_return fail(enrollment.error());
  // Either sign is enough: a credential left behind while forwarding is off still has to be
  // revoked. With neither, the empty note is returned and no thread is started.
  if (!enrollment->cloud_enabled && !enrollment->credential_present) co_return std::optional<std::string>();
  // The revocation blocks on the lock and the network, so it runs on its own thread. Capturing the
  // path by reference works because the coroutine holds its own copy and stays suspended until
  // that thread is done.
  co_return co_await async::on_own_thread([&config_path] { return revoke_cloud_enrollment(config_path); });
}

}  // namespace halvora::edge::cloud_transition
