// Login and API key creation against the network server, with gRPC++ over plain HTTP/2.
#include "core/chirpstack/chirpstack.hpp"

#include <grpcpp/grpcpp.h>

#include "base/log.hpp"
#include "core/edge_link/url.hpp"
#include "network_server_api.grpc.pb.h"

namespace halvora::core::chirpstack {

namespace {

constexpr const char* kLogTarget = "halvora_core::chirpstack";

std::chrono::system_clock::time_point after(std::chrono::milliseconds d) { return std::chrono::system_clock::now() + d; }

// The channel target "host:port" of an http or https URL.
Result<std::string> channel_target(const std::string& url) {
  auto parsed = edge_link::Url::parse(url);
  if (!parsed) return fail(parsed.error());
  auto host = parsed->host();
  if (!host || host->empty()) return fail("the URL has no host");
  auto port = parsed->port_or_default();
  if (!port) return fail("the URL has no port and its scheme " + parsed->scheme() + " has no default");
  return *host + ":" + std::to_string(*port);
}

std::string status_message(const grpc::Status& s) {
  if (!s.error_message().empty()) return s.error_message();
  return "status code " + std::to_string(static_cast<int>(s.error_code()));
}

// Metadata values are visible ASCII and spaces; anything else cannot be sent as a header.
bool valid_metadata_value(std::string_view v) {
  for (unsigned char c : v)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

// Waits until the channel is connected. A refused or failed connection shows as a transient failure
// at once, so it is not waited for until the time-out.
Status connect(grpc::Channel& channel, std::chrono::milliseconds timeout) {
  const auto deadline = after(timeout);
  auto state = channel.GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN)
      return fail("the connection failed");
    if (!channel.WaitForStateChange(state, deadline))
      return fail("no connection within " + std::to_string(timeout.count()) + " ms");
    state = channel.GetState(true);
  }
  return {};
}

}  // namespace

Result<SecretString> create_admin_api_key(const std::string& url, const std::string& login,
                                          const SecretString& password, const std::string& key_name,
                                          ChirpstackTimeouts timeouts, const std::string& unix_socket) {
  auto target = channel_target(url);
  if (!target) return fail("invalid ChirpStack URL " + url + ": " + target.error());
  if (!unix_socket.empty()) target = "unix:" + unix_socket;

  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);  // the network server is reached directly
  // A channel of its own for every attempt: no connection state is shared with an earlier one.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = grpc::CreateCustomChannel(*target, grpc::InsecureChannelCredentials(), args);
  if (auto ok = connect(*channel, timeouts.connect); !ok)
    return fail("cannot reach ChirpStack at " + url + ": " + ok.error());
  auto stub = api::InternalService::NewStub(channel);

  api::LoginRequest login_req;
  login_req.set_email(login);
  login_req.set_password(std::string(password.view()));
  api::LoginResponse login_resp;
  grpc::ClientContext login_ctx;
  login_ctx.set_deadline(after(timeouts.call));
  grpc::Status s = stub->Login(&login_ctx, login_req, &login_resp);
  // The request's copy of the password is wiped with the message.
  secure_wipe(login_req.mutable_password()->data(), login_req.password().size());
  if (!s.ok()) return fail("ChirpStack login failed: " + status_message(s));
  SecretString jwt(login_resp.jwt());
  secure_wipe(login_resp.mutable_jwt()->data(), login_resp.jwt().size());
  if (jwt.empty()) return fail("ChirpStack login returned an empty token");
  log::target(kLogTarget)->info("authenticated to ChirpStack at {}", url);

  api::CreateApiKeyRequest key_req;
  key_req.mutable_api_key()->set_name(key_name);
  key_req.mutable_api_key()->set_is_admin(true);
  api::CreateApiKeyResponse key_resp;
  grpc::ClientContext key_ctx;
  key_ctx.set_deadline(after(timeouts.call));
  {
    SecretString bearer("Bearer " + std::string(jwt.view()));
    if (valid_metadata_value(bearer.view())) key_ctx.AddMetadata("authorization", std::string(bearer.view()));
  }
  s = stub->CreateApiKey(&key_ctx, key_req, &key_resp);
  if (!s.ok()) return fail("create API key failed: " + status_message(s));
  SecretString token(key_resp.token());
  secure_wipe(key_resp.mutable_token()->data(), key_resp.token().size());
  if (token.empty()) return fail("ChirpStack create_api_key returned an empty token");
  log::target(kLogTarget)->info(log::with_fields("created ChirpStack admin API key", {{"name", key_name}}));
  return token;
}

}  // namespace halvora::core::chirpstack
