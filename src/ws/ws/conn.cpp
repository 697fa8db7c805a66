/*
 * Offers blocking WebSocket calls on top of Boost.Beast's asynchronous ones. Dial parses the URL,
 * picks a TLS or plain stream type, and runs lookup, connect and handshakes on the calling thread.
 * After that one I/O thread runs the io_context, and reads, writes, pings and closes are posted to
 * it, so the stream needs no lock while callers block on futures. One read and one write or ping
 * may overlap, but two reads or two writes must not.
 */
#include "ws/ws/conn.h"

#include <pthread.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "ws/ws/url.h"

namespace ws {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// A server that refuses the upgrade has still answered over HTTP, so its status is added, as in
// "(HTTP status 403)". Other errors keep their plain message.
std::string Describe(const beast::error_code& ec, const websocket::response_type& res) {
  if (ec == websocket::error::upgrade_declined && res.result_int() != 0)
    return ec.message() + " (HTTP status " + std::to_string(res.result_int()) + ")";
  return ec.message();
}

template <class Next>
class BeastConn final : public WsConn {
 public:
  static constexpr bool kTls = std::is_same_v<Next, TlsStream>;

  explicit BeastConn(std::unique_ptr<ssl::context> tls) : tls_(std::move(tls)) {
    if constexpr (kTls)
      ws_.emplace(ioc_, *tls_);
    else
      ws_.emplace(ioc_);
    // Beast calls this while a read is in progress, so pongs go unnoticed unless somebody keeps
    // calling ReadMessage.
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      std::function<void()> f;
      {
        // The handler is copied under the lock and run outside it, so it may itself call
        // SetPongHandler without a deadlock.
        std::lock_guard lock(mu_);
        f = on_pong_;
      }
      if (f) f();
    });
  }

  ~BeastConn() override {
    // The order matters: the close makes pending operations finish, dropping the guard lets run()
    // return once nothing is left, and then the join can end. With the guard still held, the join
    // would wait forever.
    Close();
    guard_.reset();
    if (io_thread_.joinable()) io_thread_.join();
  }

  // Runs the whole dial on the calling thread; on success the I/O thread takes over.
  base::Error Open(const UrlParts& u, const DialOptions& o) {
    beast::error_code result;
    websocket::response_type res;
    tcp::resolver resolver(ioc_);
    std::function<void()> ws_handshake = [&] {
      // The TCP stream's own timer is switched off here because the WebSocket stream brings its
      // own time-outs, and the two must not run together. There is no idle limit and no automatic
      // ping; keeping the connection alive is left to the caller.
      beast::get_lowest_layer(*ws_).expires_never();
      websocket::stream_base::timeout t{};
      t.handshake_timeout = o.handshake_limit;
      t.idle_timeout = websocket::stream_base::none();
      t.keep_alive_pings = false;
      ws_->set_option(t);
      // A plain handshake: only the headers the protocol needs.
      ws_->set_option(websocket::stream_base::decorator(
          [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
      ws_->async_handshake(res, u.host_port, u.target,
                           [&](beast::error_code ec) { result = ec; });
    };
    resolver.async_resolve(u.host, u.port, [&](beast::error_code ec, tcp::resolver::results_type r) {
      if (ec) {
        result = ec;
        return;
      }
      // This one deadline covers both the TCP connect and the TLS handshake; the WebSocket
      // handshake then gets a limit of its own.
      beast::get_lowest_layer(*ws_).expires_after(o.handshake_limit);
      beast::get_lowest_layer(*ws_).async_connect(r, [&](beast::error_code ec2, tcp::endpoint) {
        if (ec2) {
          result = ec2;
          return;
        }
        if constexpr (kTls) {
          if (auto err = PrepareTls(u.host)) {
            result = err;
            return;
          }
          ws_->next_layer().async_handshake(ssl::stream_base::client, [&](beast::error_code ec3) {
            if (ec3) {
              result = ec3;
              return;
            }
            ws_handshake();
          });
        } else {
          ws_handshake();
        }
      });
    });
    // Returns when the chain of handlers has ended, in success or at its first failure. The
    // handlers hold references to this function's locals, which is sound because they all run
    // inside this call.
    ioc_.run();
    if (result) return base::Error(Describe(result, res));
    // A context that ran out of work stays stopped; without the restart, run() on the I/O thread
    // would return at once.
    ioc_.restart();
    write_limit_ = o.write_limit;
    // Keeps run() from returning while no read or write is pending.
    guard_.emplace(net::make_work_guard(ioc_));
    io_thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "ws-io");
      ioc_.run();
    });
    return {};
  }

  void SetPongHandler(std::function<void()> on_pong) override {
    std::lock_guard lock(mu_);
    on_pong_ = std::move(on_pong);
  }

  base::Result<WsMessage> ReadMessage() override {
    // The promise may live on the stack and be captured by reference, since f.get() does not
    // return before the handler has set it. `read_buf_` is shared between calls, hence one reader
    // at a time.
    std::promise<base::Result<WsMessage>> done;
    auto f = done.get_future();
    net::post(ioc_, [&] {
      read_buf_.clear();
      ws_->async_read(read_buf_, [&](beast::error_code ec, size_t) {
        if (ec) return done.set_value(base::Error(ec.message()));
        // The type is the WebSocket opcode: 1 for text, 2 for binary.
        done.set_value(WsMessage{ws_->got_text() ? 1 : 2,
                                 beast::buffers_to_string(read_buf_.data())});
      });
    });
    return f.get();
  }

  base::Error WriteText(const std::string& text) override {
    return Write([&](auto handler) {
      ws_->text(true);
      // The buffer refers to the caller's `text` without copying it, so Write must not return
      // before this handler has run.
      ws_->async_write(net::buffer(text), [h = std::move(handler)](beast::error_code ec, size_t) {
        h(ec);
      });
    });
  }

  base::Error Ping() override {
    return Write([&](auto handler) { ws_->async_ping({}, std::move(handler)); });
  }

  void Close() override {
    // Posted, because the socket may be in use on the I/O thread. Closing it makes a blocked
    // ReadMessage or Write return with an error.
    net::post(ioc_, [this] {
      beast::error_code ec;
      beast::get_lowest_layer(*ws_).socket().close(ec);
    });
  }

 private:
  // Starts a write on the I/O thread and waits at most the write limit; a write that overruns
  // it closes the connection, as nothing else can be sent on a half-written stream.
  template <class Start>
  base::Error Write(Start start) {
    auto done = std::make_shared<std::promise<beast::error_code>>();
    auto f = done->get_future();
    net::post(ioc_, [start, done] { start([done](beast::error_code ec) { done->set_value(ec); }); });
    if (f.wait_for(write_limit_) == std::future_status::timeout) {
      Close();
      // The close makes the pending write finish with an error. Waiting for that keeps the
      // caller's buffer alive until the stream has let go of it.
      f.wait();
      return base::Error("i/o timeout");
    }
    beast::error_code ec = f.get();
    return ec ? base::Error(ec.message()) : base::Error();
  }

  // Sets which name or address the server certificate must match, and has to run before the TLS
  // handshake. A host that does not parse as an IP address is a name: it is also sent as SNI, and
  // a wildcard must stand for a whole label. An IP address is matched as such and gets no SNI.
  beast::error_code PrepareTls(const std::string& host) {
    SSL* ssl = ws_->next_layer().native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    boost::system::error_code not_ip;
    net::ip::make_address(host, not_ip);
    bool ok = true;
    if (not_ip) {
      ok = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ok = ok && X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
    } else {
      ok = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    }
    if (!ok) return beast::error_code(static_cast<int>(::ERR_get_error()), net::error::get_ssl_category());
    return {};
  }

  // Members are destroyed in reverse order, so `ws_` goes before the TLS context and the
  // io_context it refers to. Keep it declared after both.
  net::io_context ioc_;
  std::unique_ptr<ssl::context> tls_;
  std::optional<websocket::stream<Next>> ws_;
  beast::flat_buffer read_buf_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard_;
  std::thread io_thread_;
  std::chrono::milliseconds write_limit_{10000};
  std::mutex mu_;
  std::function<void()> on_pong_;
};

// The peer's certificate must verify, against the system's CA paths or, when a CA file is given,
// against that file instead.
std::unique_ptr<ssl::context> MakeTlsContext(const DialOptions& o) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  ctx->set_verify_mode(ssl::verify_peer);
  if (o.ca_file.empty())
    ctx->set_default_verify_paths();
  else
    ctx->load_verify_file(o.ca_file);
  return ctx;
}

template <class Next>
base::Result<std::unique_ptr<WsConn>> Open(std::unique_ptr<ssl::context> tls, const UrlParts& u,
                                           const DialOptions& o) {
  auto conn = std::make_unique<BeastConn<Next>>(std::move(tls));
  if (auto err = conn->Open(u, o)) return err;
  return std::unique_ptr<WsConn>(std::move(conn));
}

}  // namespace

// Setting up TLS, loading the CA file and starting the thread can throw; callers see those
// failures as ordinary errors too.
base::Result<std::unique_ptr<WsConn>> Dial(const std::string& url, const DialOptions& opts) {
  auto parts = ParseWsUrl(url);
  if (!parts.ok()) return parts.err;
  try {
    if (parts.value.tls) return Open<TlsStream>(MakeTlsContext(opts), parts.value, opts);
    return Open<beast::tcp_stream>(nullptr, parts.value, opts);
  } catch (const std::exception& e) {
    return base::Error(e.what());
  }
}

}  // namespace ws
