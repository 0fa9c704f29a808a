/* The network server client as a module that the program loads on its first use, so that gRPC,
 * protobuf and their libraries are mapped only by a process that talks to the network server.
 * Plain C: nothing of the C++ library, of gRPC or of an exception crosses between the two. The entry's
 * name carries the version of this interface; a changed request gets a new name. */
#ifndef HALVORA_CORE_CHIRPSTACK_CLIENT_MODULE_H
#define HALVORA_CORE_CHIRPSTACK_CLIENT_MODULE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HALVORA_NETWORK_SERVER_MODULE_FILE "libhalvora-network-server.so"
#define HALVORA_NETWORK_SERVER_ENTRY "halvora_network_server_create_admin_api_key_v1"

/* Text by pointer and length; not NUL-terminated, and only valid during the call. */
typedef struct halvora_ns_text {
  const char* data;
  size_t size;
} halvora_ns_text;

/* What a call ended with. The reason (on_reason) says more for the outcomes that name one; the
 * program turns both into its own text. */
enum halvora_ns_outcome {
  HALVORA_NS_OK = 0,
  HALVORA_NS_UNREACHABLE = 1,  /* reason: why no connection was made */
  HALVORA_NS_LOGIN_FAILED = 2, /* reason: the server's message */
  HALVORA_NS_LOGIN_EMPTY = 3,
  HALVORA_NS_KEY_FAILED = 4,   /* reason: the server's message */
  HALVORA_NS_KEY_EMPTY = 5,
  HALVORA_NS_INTERNAL = 6      /* reason: what failed inside the client (out of memory, ...) */
};

typedef struct halvora_ns_request_v1 {
  halvora_ns_text target;   /* gRPC channel target: "host:port" or "unix:/path/of/socket" */
  halvora_ns_text email;    /* the administrator's login */
  halvora_ns_text password; /* the module wipes every copy it makes */
  halvora_ns_text key_name;
  int64_t connect_timeout_ms;
  int64_t call_timeout_ms; /* each of the two calls */
  void* context;           /* handed back to each callback */
  /* Called once the login succeeded, before the key is asked for. May be null. */
  void (*on_authenticated)(void* context);
  /* Receives the new key (HALVORA_NS_OK only); the module wipes its own copies after the call. */
  void (*on_token)(void* context, const char* data, size_t size);
  /* Receives the reason of a failure, at most once. */
  void (*on_reason)(void* context, const char* data, size_t size);
} halvora_ns_request_v1;

/* One connection, one login, one key creation; returns a halvora_ns_outcome. Blocks, and may be
 * called from several threads at once. */
typedef int (*halvora_ns_create_admin_api_key_v1_fn)(const halvora_ns_request_v1* request);

#ifdef __cplusplus
}
#endif

#endif
