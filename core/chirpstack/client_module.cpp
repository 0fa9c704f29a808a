// The network server client module: login and API key creation with gRPC++ over plain HTTP/2. The
// program loads it on first use (see chirpstack.cpp); it exports the one entry of client_module.h.
#include "core/chirpstack/client_module.h"

#include <grpcpp/grpcpp.h>
#include <string.h>

#include <chrono>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "network_server_api.grpc.pb.h"

namespace {

// Wipes a copy of a secret; explicit_bzero is not dropped as a dead store.
void wipe(std::string& s) {
  if (!s.empty()) ::explicit_bzero(s.data(), s.size());
}

// Wipes a message's copy of a secret however the call ends.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string* s) : s_(s) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { wipe(*s_); }

 private:
  std::string* s_;
};

std::string to_string(halvora_ns_text t) { return t.data ? std::string(t.data, t.size) : std::string(); }

std::chrono::system_clock::time_point after(std::int64_t ms) {
  return std::chrono::system_clock::now() + std::chrono::milliseconds(ms);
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
// at once, so it is not waited for until the time-out. Returns the reason it failed, or nothing.
std::string connect(grpc::Channel& channel, std::int64_t timeout_ms) {
  const auto deadline = after(timeout_ms);
  auto state = channel.GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) return "the connection failed";
    if (!channel.WaitForStateChange(state, deadline)) return "no connection within " + std::to_string(timeout_ms) + " ms";
    state = channel.GetState(true);
  }
  return {};
}

int fail(const halvora_ns_request_v1& r, int outcome, const std::string& reason) {
  if (r.on_reason) r.on_reason(r.context, reason.data(), reason.size());
  return outcome;
}

int create_admin_api_key(const halvora_ns_request_v1& r) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);  // the network server is reached directly
  // A channel of its own for every attempt: no connection state is shared with an earlier one.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = grpc::CreateCustomChannel(to_string(r.target), grpc::InsecureChannelCredentials(), args);
  if (auto why = connect(*channel, r.connect_timeout_ms); !why.empty()) return fail(r, HALVORA_NS_UNREACHABLE, why);
  auto stub = api::InternalService::NewStub(channel);

  api::LoginRequest login_req;
  login_req.set_email(to_string(r.email));
  WipeOnExit password(login_req.mutable_password());
  login_req.mutable_password()->assign(r.password.data ? r.password.data : "", r.password.size);
  api::LoginResponse login_resp;
  grpc::ClientContext login_ctx;
  login_ctx.set_deadline(after(r.call_timeout_ms));
  grpc::Status s = stub->Login(&login_ctx, login_req, &login_resp);
  WipeOnExit jwt(login_resp.mutable_jwt());
  // The request's copy of the password is wiped at once (and on an exception by its guard).
  wipe(*login_req.mutable_password());
  if (!s.ok()) return fail(r, HALVORA_NS_LOGIN_FAILED, status_message(s));
  if (login_resp.jwt().empty()) return HALVORA_NS_LOGIN_EMPTY;
  if (r.on_authenticated) r.on_authenticated(r.context);

  api::CreateApiKeyRequest key_req;
  key_req.mutable_api_key()->set_name(to_string(r.key_name));
  key_req.mutable_api_key()->set_is_admin(true);
  api::CreateApiKeyResponse key_resp;
  grpc::ClientContext key_ctx;
  key_ctx.set_deadline(after(r.call_timeout_ms));
  {
    std::string bearer = "Bearer " + login_resp.jwt();
    WipeOnExit wipe_bearer(&bearer);
    wipe(*login_resp.mutable_jwt());
    if (valid_metadata_value(bearer)) key_ctx.AddMetadata("authorization", bearer);
  }
  s = stub->CreateApiKey(&key_ctx, key_req, &key_resp);
  WipeOnExit token(key_resp.mutable_token());
  if (!s.ok()) return fail(r, HALVORA_NS_KEY_FAILED, status_message(s));
  if (key_resp.token().empty()) return HALVORA_NS_KEY_EMPTY;
  if (r.on_token) r.on_token(r.context, key_resp.token().data(), key_resp.token().size());
  return HALVORA_NS_OK;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int halvora_network_server_create_admin_api_key_v1(
    const halvora_ns_request_v1* request) {
  static_assert(std::is_same_v<decltype(&halvora_network_server_create_admin_api_key_v1),
                               halvora_ns_create_admin_api_key_v1_fn>);
  if (!request) return HALVORA_NS_INTERNAL;
  // No exception leaves the module: out of memory and the like come back as an outcome.
  try {
    return create_admin_api_key(*request);
  } catch (const std::exception& e) {
    try {
      return fail(*request, HALVORA_NS_INTERNAL, e.what());
    } catch (...) {
      return HALVORA_NS_INTERNAL;
    }
  } catch (...) {
    return HALVORA_NS_INTERNAL;
  }
}
