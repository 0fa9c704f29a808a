// The floor of the upgrade's network server step: a bare gRPC++ stub that signs in to the network
// server on localhost:8080 and creates an admin API key, on a new channel each time, as the
// upgrade does. A process of its own, since the program's network server client (a module it
// loads) registers the same protocol descriptions, which one process can hold only once. Driven
// one line at a time: each line is the administrator's password, answered by "ok" or "failed".
#include <grpcpp/grpcpp.h>

#include <iostream>
#include <string>

#include "network_server_api.grpc.pb.h"

namespace {

bool login_and_create_key(const std::string& password) {
  auto channel = grpc::CreateChannel("localhost:8080", grpc::InsecureChannelCredentials());
  auto stub = api::InternalService::NewStub(channel);
  api::LoginRequest login;
  login.set_email("admin");
  login.set_password(password);
  api::LoginResponse jwt;
  grpc::ClientContext c1;
  if (!stub->Login(&c1, login, &jwt).ok()) return false;
  api::CreateApiKeyRequest create;
  create.mutable_api_key()->set_name("halvora-edge");
  create.mutable_api_key()->set_is_admin(true);
  api::CreateApiKeyResponse key;
  grpc::ClientContext c2;
  c2.AddMetadata("authorization", "Bearer " + jwt.jwt());
  return stub->CreateApiKey(&c2, create, &key).ok();
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) std::cout << (login_and_create_key(line) ? "ok" : "failed") << std::endl;
  return 0;
}
