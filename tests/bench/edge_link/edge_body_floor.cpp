// The floor of the edge_fetch memory check: curl (libcurl) fetches one HTTPS answer (no certificate
// check) and its body is turned into base64, the text the page gets, as it arrives, so that the
// process holds the text and never the whole body: the least memory the work needs. It prints the
// status and both sizes and ends. Its peak resident memory is measured against halvora-invoke
// edge_fetch of the same URL.
//
//   edge_body_floor https://127.0.0.1:PORT/PATH
#include <curl/curl.h>
#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

struct Fetch {
  CURL* easy = nullptr;
  std::unique_ptr<char[]> text;  // sized by the announced length, never zero-filled
  std::size_t capacity = 0, size = 0, body = 0;
  unsigned char carry[2] = {0, 0};
  std::size_t carried = 0;

  // Encodes `n` bytes (a multiple of 3 unless it is the last piece) at the end of the text.
  bool encode(const unsigned char* in, std::size_t n) {
    const std::size_t need = (n + 2) / 3 * 4 + 1;
    if (size + need > capacity) return false;
    size += static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.get() + size), in, static_cast<int>(n)));
    return true;
  }
};

std::size_t keep_piece(char* data, std::size_t, std::size_t n, void* fetch_ptr) {
  auto* f = static_cast<Fetch*>(fetch_ptr);
  if (!f->text) {
    curl_off_t length = -1;
    curl_easy_getinfo(f->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length < 0) return 0;  // the benchmark's server always announces the length
    f->capacity = (static_cast<std::size_t>(length) + 2) / 3 * 4 + 1;
    f->text.reset(new char[f->capacity]);
  }
  f->body += n;
  auto* in = reinterpret_cast<const unsigned char*>(data);
  std::size_t left = n;
  while (f->carried > 0 && f->carried < 3 && left > 0) {
    if (f->carried == 2) {
      const unsigned char group[3] = {f->carry[0], f->carry[1], *in};
      if (!f->encode(group, 3)) return 0;
      f->carried = 0;
    } else {
      f->carry[f->carried++] = *in;
    }
    ++in;
    --left;
  }
  const std::size_t whole = left / 3 * 3;
  if (whole > 0 && !f->encode(in, whole)) return 0;
  for (std::size_t i = whole; i < left; ++i) f->carry[f->carried++] = in[i];
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: edge_body_floor https://HOST:PORT/PATH\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Fetch fetch;
  fetch.easy = curl_easy_init();
  curl_easy_setopt(fetch.easy, CURLOPT_URL, argv[1]);
  curl_easy_setopt(fetch.easy, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(fetch.easy, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(fetch.easy, CURLOPT_WRITEFUNCTION, &keep_piece);
  curl_easy_setopt(fetch.easy, CURLOPT_WRITEDATA, &fetch);
  const CURLcode done = curl_easy_perform(fetch.easy);
  long status = 0;
  curl_easy_getinfo(fetch.easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(fetch.easy);
  if (done != CURLE_OK) {
    std::fprintf(stderr, "edge_body_floor: %s\n", curl_easy_strerror(done));
    return 1;
  }
  if (fetch.carried > 0 && !fetch.encode(fetch.carry, fetch.carried)) return 1;
  std::printf("%ld %zu %zu\n", status, fetch.body, fetch.size);
  return status == 200 && fetch.size == (fetch.body + 2) / 3 * 4 ? 0 : 1;
}
