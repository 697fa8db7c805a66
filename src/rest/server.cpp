#include <pthread.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <thread>

#include "binfo/binfo.h"
#include "logger/logger.h"
#include "rest/rest.h"

namespace rest {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kCmdPrefix = "/api/v1/cmd/";

// The request target's path, percent-decoded, without the query.
std::string DecodedPath(std::string_view target) {
  auto q = target.find('?');
  if (q != std::string_view::npos) target = target.substr(0, q);
  std::string out;
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] == '%' && i + 2 < target.size() && std::isxdigit(static_cast<unsigned char>(target[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(target[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(target.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += target[i];
    }
  }
  return out;
}

http::response<http::string_body> Route(const http::request<http::string_body>& req) {
  http::response<http::string_body> res{http::status::ok, req.version()};
  res.keep_alive(req.keep_alive());
  std::string path = DecodedPath(std::string_view(req.target().data(), req.target().size()));
  if (path.rfind(kCmdPrefix, 0) == 0) {
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = cmdHandle(path.substr(kCmdPrefix.size()), req.body());
  } else if (path == "/buildinfo") {
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = binfo::Json() + "\n";
  } else {
    res.result(http::status::not_found);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "404 page not found\n";
  }
  res.prepare_payload();
  return res;
}

// One connection, one task: requests are answered in order until the peer closes.
void Serve(tcp::socket socket) {
  pthread_setname_np(pthread_self(), "rest-conn");
  beast::flat_buffer buffer;
  beast::error_code ec;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(16 * 1024 * 1024);
    http::read(socket, buffer, parser, ec);
    if (ec == http::error::body_limit) {
      http::response<http::string_body> res{http::status::ok, 11};
      res.body() = "read failed\n";
      res.prepare_payload();
      http::write(socket, res, ec);
      break;
    }
    if (ec) break;
    auto res = Route(parser.get());
    http::write(socket, res, ec);
    if (ec || !res.keep_alive()) break;
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

void restApi(const config::restApiConfig& settings) {
  if (!settings.Enabled) return;
  logger::Debug("[restApi] listen port {}", settings.Port);
  asio::io_context ioc;
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(settings.Port));
  tcp::acceptor acceptor(ioc);
  std::string where = "listen tcp 127.0.0.1:" + std::to_string(settings.Port) + ": ";
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (ec) logger::Fatal("ListenAndServe: {}bind: {}", where, ec.message());
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) logger::Fatal("ListenAndServe: {}{}", where, ec.message());
  for (;;) {
    tcp::socket socket(ioc);
    acceptor.accept(socket, ec);
    if (ec) {
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      logger::Fatal("ListenAndServe: accept tcp 127.0.0.1:{}: {}", settings.Port, ec.message());
    }
    std::thread(Serve, std::move(socket)).detach();
  }
}

}  // namespace rest
