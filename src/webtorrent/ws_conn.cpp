/*
 * Dials a tracker over ws or wss and offers blocking reads, writes and pings on top of
 * asynchronous Beast operations. Each connection owns an I/O context and one thread that runs it;
 * callers post work there and wait for the result. Dialling resolves, connects, does the TLS
 * handshake if needed and then the WebSocket handshake. Boost system errors thrown along the way
 * are turned into returned errors.
 */
#include "webtorrent/ws_conn.h"

#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdlib>
#include <future>
#include <thread>

#include "ws/ws/url.h"

namespace webtorrent {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The stream runs on its own I/O thread; callers wait on futures for each operation.
template <class Stream>
class BeastWsConn : public WsConn {
 public:
  // `tls` (none for plain ws) outlives the stream that uses it.
  template <class... Args>
  explicit BeastWsConn(std::unique_ptr<asio::ssl::context> tls, Args&&... args)
      : tls_(std::move(tls)), ws_(ioc_, std::forward<Args>(args)...) {
    // Started in the constructor body, when all other members exist; the work guard keeps run()
    // from returning while nothing is pending.
    io_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "tracker-io");
      ioc_.run();
    });
  }
  ~BeastWsConn() override {
    // The close is itself posted to the I/O thread and waited for, so it has to come before the
    // context is stopped. The join must precede the destruction of the members the thread uses.
    CloseNetConn();
    work_.reset();
    ioc_.stop();
    io_.join();
  }

  Stream& ws() { return ws_; }

  // Starts `op` on the I/O thread and waits for the future it returns.
  template <class Op>
  auto OnIo(Op op) {
    using Fut = decltype(op());
    // Two waits are chained: the first get() yields the operation's future once it has been
    // started, the second its result, rethrowing any failure. The caller stays blocked throughout,
    // so buffers and captures on its stack remain valid. Calling this on the I/O thread would
    // deadlock, as the thread would wait for itself.
    std::promise<Fut> started;
    asio::post(ioc_, [&] { started.set_value(op()); });
    return started.get_future().get().get();
  }

  // Returns one whole message, however many frames it came in. A write from another thread may
  // overlap, since both are started on the I/O thread, but Beast allows only one outstanding read
  // and one outstanding write.
  base::Result<std::string> ReadMessage() override {
    try {
      beast::flat_buffer buf;
      OnIo([&] { return ws_.async_read(buf, asio::use_future); });
      return beast::buffers_to_string(buf.data());
    } catch (const boost::system::system_error& e) {
      return base::Error(e.code().message());
    }
  }
  base::Error WriteText(const std::string& text) override {
    try {
      OnIo([&] {
        ws_.text(true);
        return ws_.async_write(asio::buffer(text), asio::use_future);
      });
      return {};
    } catch (const boost::system::system_error& e) {
      return base::Error(e.code().message());
    }
  }
  base::Error Ping() override {
    try {
      OnIo([&] { return ws_.async_ping({}, asio::use_future); });
      return {};
    } catch (const boost::system::system_error& e) {
      return base::Error(e.code().message());
    }
  }
  // Drops the TCP connection without a WebSocket close frame, which makes a blocked ReadMessage
  // return an error. Socket errors are ignored, so closing again, as the destructor does, is
  // harmless.
  void CloseNetConn() override {
    std::promise<void> done;
    asio::post(ioc_, [&] {
      beast::error_code ec;
      auto& sock = beast::get_lowest_layer(ws_).socket();
      sock.shutdown(tcp::socket::shutdown_both, ec);
      sock.close(ec);
      done.set_value();
    });
    done.get_future().wait();
  }

  asio::io_context& ioc() { return ioc_; }

 private:
  // Members are destroyed in reverse order, so the context must stay declared ahead of the guard
  // and the stream that use it.
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::unique_ptr<asio::ssl::context> tls_;
  Stream ws_;
  std::thread io_;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Made per dial: dials are rare (one per tracker and reconnection) and the roots may change.
std::unique_ptr<asio::ssl::context> MakeTlsContext(std::string ca) {
  auto c = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  c->set_verify_mode(asio::ssl::verify_peer);
  // An explicit file wins over the environment variable, and the system's default roots serve only
  // when both are absent or empty. A file that cannot be loaded throws, which DialWebSocket
  // reports as an error.
  if (const char* env = std::getenv("EDGESEED_CA_FILE"); ca.empty() && env != nullptr) ca = env;
  if (ca.empty())
    c->set_default_verify_paths();
  else
    c->load_verify_file(ca);
  return c;
}

bool IsIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

template <class Conn>
void WsHandshake(Conn& conn, const ws::UrlParts& u, std::chrono::steady_clock::time_point deadline) {
  auto& ws = conn.ws();
  // This timeout belongs to the TCP layer and would also cut off later reads, hence its removal
  // after the handshake.
  beast::get_lowest_layer(ws).expires_at(deadline);
  conn.OnIo([&] { return ws.async_handshake(u.host_port, u.target, asio::use_future); });
  // From here the tracker may stay silent for as long as it likes.
  beast::get_lowest_layer(ws).expires_never();
  // Set after the opening handshake, which the dial deadline bounds, so the 45 seconds do not
  // apply to it. With no idle timeout and no automatic pings, Beast never ends a quiet connection
  // itself; pings go out only through Ping.
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(45);
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
}

}  // namespace

base::Result<std::unique_ptr<WsConn>> DialWebSocket(const std::string& url, std::chrono::milliseconds handshakeTimeout,
                                                    const std::string& caFile) {
  auto parsed = ws::ParseWsUrl(url);
  if (!parsed.ok()) return parsed.err;
  const ws::UrlParts& u = parsed.value;
  // One absolute deadline is shared by all steps rather than restarted: with a 10-second timeout,
  // 3 seconds spent resolving leave 7 for connecting and the handshakes.
  auto deadline = std::chrono::steady_clock::now() + handshakeTimeout;
  try {
    if (!u.tls) {
      auto conn = std::make_unique<BeastWsConn<PlainWs>>(nullptr);
      tcp::resolver resolver(conn->ioc());
      auto endpoints = conn->OnIo([&] { return resolver.async_resolve(u.host, u.port, asio::use_future); });
      auto& lowest = beast::get_lowest_layer(conn->ws());
      lowest.expires_at(deadline);
      conn->OnIo([&] { return lowest.async_connect(endpoints, asio::use_future); });
      WsHandshake(*conn, u, deadline);
      return std::unique_ptr<WsConn>(std::move(conn));
    }
    auto tlsContext = MakeTlsContext(caFile);
    // The reference is taken before the pointer is moved; the context itself stays in place on the
    // heap, so it remains valid for building the stream.
    asio::ssl::context& ctx = *tlsContext;
    auto conn = std::make_unique<BeastWsConn<TlsWs>>(std::move(tlsContext), ctx);
    tcp::resolver resolver(conn->ioc());
    auto endpoints = conn->OnIo([&] { return resolver.async_resolve(u.host, u.port, asio::use_future); });
    auto& ws = conn->ws();
    auto& lowest = beast::get_lowest_layer(ws);
    lowest.expires_at(deadline);
    conn->OnIo([&] { return lowest.async_connect(endpoints, asio::use_future); });
    auto* ssl = ws.next_layer().native_handle();
    // SNI carries host names only; the certificate must name the host either way.
    if (!IsIpLiteral(u.host) && !SSL_set_tlsext_host_name(ssl, u.host.c_str()))
      return base::Error(fmt::format("setting TLS server name for {} failed", u.host));
    // Chain verification alone would accept a valid certificate issued for another host. The
    // callback must be in place before the TLS handshake, where it is consulted.
    ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(u.host));
    lowest.expires_at(deadline);
    conn->OnIo([&] { return ws.next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_future); });
    WsHandshake(*conn, u, deadline);
    return std::unique_ptr<WsConn>(std::move(conn));
  } catch (const boost::system::system_error& e) {
    // An expired deadline also ends up here as a timeout error. By then unwinding has destroyed
    // the connection, closing its socket and joining its thread.
    return base::Error(e.code().message());
  }
}

}  // namespace webtorrent
