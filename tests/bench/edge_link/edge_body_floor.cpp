// The floor of the edge_fetch memory check: a bare Beast client that fetches one HTTPS answer
// (no certificate check), holds its body, prints its size and ends. Its peak resident memory is what
// a process holding that body needs; halvora-invoke edge_fetch of the same URL is measured against it.
//
//   edge_body_floor https://127.0.0.1:PORT/PATH
#include <cstdio>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

int main(int argc, char** argv) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  if (argc != 2) {
    std::fprintf(stderr, "usage: edge_body_floor https://HOST:PORT/PATH\n");
    return 2;
  }
  const std::string url = argv[1];
  const auto rest = url.substr(url.find("://") + 3);
  const auto authority = rest.substr(0, rest.find('/'));
  const auto target = rest.substr(authority.size());
  const auto colon = authority.rfind(':');
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  beast::ssl_stream<asio::ip::tcp::socket> stream(io, ctx);
  asio::ip::tcp::resolver resolver(io);
  asio::connect(stream.next_layer(), resolver.resolve(authority.substr(0, colon), authority.substr(colon + 1)));
  stream.handshake(asio::ssl::stream_base::client);
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, authority);
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(std::uint64_t{64} << 20);
  http::read(stream, buffer, parser);
  const auto& body = parser.get().body();
  std::printf("%u %zu\n", parser.get().result_int(), body.size());
  return parser.get().result_int() == 200 ? 0 : 1;
}
