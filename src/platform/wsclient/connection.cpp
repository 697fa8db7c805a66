/*
 * Runs one WebSocket client connection, over plain TCP or TLS, on the caller's executor. Dialling
 * goes through name resolution, connecting, the TLS handshake if there is one and the HTTP
 * upgrade, all under one deadline, and ends in the dial callback. Later calls post to the executor
 * and touch the connection's state only there, without a lock, so the executor must run one
 * handler at a time. Messages and pings go out through one queue, while reads run beside it.
 * Pending handlers hold a shared pointer to the connection, which keeps it alive until they have
 * run.
 */
#include "platform/wsclient/connection.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdlib>
#include <deque>
#include <optional>
#include <type_traits>

#include "platform/wsclient/url.h"

namespace wsclient {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// A long message goes out in frames of this size, so that progress shows every few kilobytes
// even on a slow link.
constexpr size_t kWriteChunk = 8 * 1024;
// An oversized message is read past in pieces of this size.
constexpr size_t kReadPiece = 64 * 1024;

// A declined upgrade comes with a response, so its status is added, for example " (HTTP status
// 403)".
std::string Describe(const beast::error_code& ec, const websocket::response_type& res) {
  if (ec == websocket::error::upgrade_declined && res.result_int() != 0)
    return ec.message() + " (HTTP status " + std::to_string(res.result_int()) + ")";
  return ec.message();
}

base::Result<std::unique_ptr<ssl::context>> MakeTlsContext(std::string ca) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  // Whatever the system's OpenSSL configuration allows: nothing older than TLS 1.2.
  if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1)
    return base::Error("setting the lowest TLS version");
  ctx->set_verify_mode(ssl::verify_peer);
  // The caller's file wins over the environment variable. Either one takes the place of the
  // system's default roots instead of adding to them.
  if (const char* env = std::getenv("EDGESEED_CA_FILE"); ca.empty() && env != nullptr) ca = env;
  boost::system::error_code ec;
  if (ca.empty())
    ctx->set_default_verify_paths(ec);
  else
    ctx->load_verify_file(ca, ec);
  if (ec) return base::Error("loading trusted roots " + ca + ": " + ec.message());
  return ctx;
}

// One body serves both transports; the steps that differ are chosen at compile time through kTls.
// Objects must be owned by a shared_ptr before Start, because the methods call shared_from_this.
template <class Next>
class Impl final : public Connection, public std::enable_shared_from_this<Impl<Next>> {
 public:
  static constexpr bool kTls = std::is_same_v<Next, TlsStream>;

  Impl(Executor ex, std::unique_ptr<ssl::context> tls, Options opts)
      : ex_(ex),
        tls_(std::move(tls)),
        opts_(std::move(opts)),
        resolver_(ex),
        dial_timer_(ex),
        write_timer_(ex) {
    if constexpr (kTls)
      ws_.emplace(ex, *tls_);
    else
      ws_.emplace(ex);
    // Captures a bare `this`, since a shared pointer stored in the object's own stream would be a
    // cycle and keep it from being freed. Beast runs this callback only from within a read, so
    // pongs go unnoticed while no Read is pending.
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong && on_pong_) on_pong_();
    });
  }

  void Start(const UrlParts& u, Dialed done) {
    net::post(ex_, [self = this->shared_from_this(), u, done = std::move(done)]() mutable {
      self->Begin(u, std::move(done));
    });
  }

  // Only one Read may be pending at a time: both paths fill read_buf_, and Beast allows a single
  // read at once.
  void Read(std::function<void(base::Result<Message>)> done) override {
    net::post(ex_, [self = this->shared_from_this(), done = std::move(done)]() mutable {
      self->read_buf_.clear();
      if (self->opts_.skip_oversized) return self->ReadPiece(0, std::move(done));
      self->ws_->async_read(self->read_buf_, [self, done = std::move(done)](beast::error_code ec,
                                                                            size_t) {
        if (ec) return done(base::Error(ec.message()));
        // 1 stands for text and 2 for binary, the same numbers as the WebSocket opcodes.
        Message m{self->ws_->got_text() ? 1 : 2, beast::buffers_to_string(self->read_buf_.data())};
        self->read_buf_.clear();
        done(std::move(m));
      });
    });
  }

  void WriteText(std::string text, std::function<void(base::Error)> done) override {
    Enqueue(Pending{false, std::move(text), 0, std::move(done)});
  }

  void Ping(std::function<void(base::Error)> done) override {
    Enqueue(Pending{true, {}, 0, std::move(done)});
  }

  void SetPongHandler(std::function<void()> on_pong) override {
    net::post(ex_, [self = this->shared_from_this(), f = std::move(on_pong)]() mutable {
      self->on_pong_ = std::move(f);
    });
  }

  void Close() override {
    net::post(ex_, [self = this->shared_from_this()] { self->CloseNow(); });
  }

 private:
  struct Pending {
    bool ping = false;
    std::string text;
    size_t sent = 0;
    std::function<void(base::Error)> done;
  };

  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(*ws_); }

  // One piece of the message being read; `total` counts what came before. Past the limit the
  // buffer is emptied after every piece, so what is held stays under the limit plus one piece.
  void ReadPiece(uint64_t total, std::function<void(base::Result<Message>)> done) {
    ws_->async_read_some(read_buf_, kReadPiece,
                         [self = this->shared_from_this(), total, done = std::move(done)](
                             beast::error_code ec, size_t n) mutable {
                           if (ec) return done(base::Error(ec.message()));
                           uint64_t now = total + n;
                           // `now` only grows, so once over the limit a message stays over. With a
                           // limit of 100000 and two pieces of 65536 bytes, the first is kept; the
                           // second brings `now` to 131072 and empties the buffer. If the message
                           // ends there, it is delivered without data and with dropped = 131072.
                           bool over = now > self->opts_.read_limit;
                           if (over) self->read_buf_.clear();
                           if (!self->ws_->is_message_done())
                             return self->ReadPiece(now, std::move(done));
                           Message m{self->ws_->got_text() ? 1 : 2, {}, 0};
                           if (over)
                             m.dropped = now;
                           else
                             m.data = beast::buffers_to_string(self->read_buf_.data());
                           self->read_buf_.clear();
                           // Clearing keeps the memory. A buffer that has grown past 4 * 64 KB =
                           // 256 KB is given back, so that one long message does not hold it for
                           // the life of the connection.
                           if (self->read_buf_.capacity() > 4 * kReadPiece)
                             self->read_buf_.shrink_to_fit();
                           done(std::move(m));
                         });
  }

  void Begin(const UrlParts& u, Dialed done) {
    u_ = u;
    dialed_ = std::move(done);
    // Fixed once for all steps: time spent on resolving is no longer there for connecting or the
    // handshakes.
    deadline_ = Clock::now() + opts_.handshake_limit;
    auto self = this->shared_from_this();
    // Name resolution has no deadline of its own.
    dial_timer_.expires_at(deadline_);
    dial_timer_.async_wait([self](beast::error_code ec) {
      // A cancelled timer also calls back, with an error set; only a real expiry stops the
      // resolver.
      if (!ec) self->resolver_.cancel();
    });
    beast::error_code not_ip;
    auto addr = net::ip::make_address(u.host, not_ip);
    // An address literal needs no lookup and connects directly.
    if (!not_ip) {
      Lowest().expires_at(deadline_);
      Lowest().async_connect(tcp::endpoint(addr, u.port_number),
                             [self](beast::error_code ec) { self->OnConnected(ec); });
      return;
    }
    resolver_.async_resolve(
        u.host, u.port, [self](beast::error_code ec, tcp::resolver::results_type r) {
          if (ec) {
            // The timer's cancel reaches this handler as an aborted operation, so past the
            // deadline it is reported as the timeout it is.
            if (Clock::now() >= self->deadline_) ec = beast::error::timeout;
            return self->Fail(ec);
          }
          self->Lowest().expires_at(self->deadline_);
          self->Lowest().async_connect(
              r, [self](beast::error_code ec2, const tcp::endpoint&) { self->OnConnected(ec2); });
        });
  }

  void OnConnected(beast::error_code ec) {
    if (ec) return Fail(ec);
    if constexpr (kTls) {
      // Has to precede the handshake, which sends the server name and checks the certificate
      // against what is set here.
      if (auto err = PrepareTls(u_.host)) return Fail(err);
      Lowest().expires_at(deadline_);
      ws_->next_layer().async_handshake(ssl::stream_base::client,
                                        [self = this->shared_from_this()](beast::error_code ec2) {
                                          if (ec2) return self->Fail(ec2);
                                          self->Upgrade();
                                        });
    } else {
      Upgrade();
    }
  }

  void Upgrade() {
    // Only the headers the protocol needs.
    ws_->set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
    // Skipping oversized messages means reading them: the stream itself then sets no limit.
    ws_->read_message_max(opts_.skip_oversized ? 0 : opts_.read_limit);
    // WriteNext chooses the frame sizes; with Beast's own splitting off, each async_write_some
    // sends one frame of just that size.
    ws_->auto_fragment(false);
    Lowest().expires_at(deadline_);
    ws_->async_handshake(res_, u_.host_port, u_.target,
                         [self = this->shared_from_this()](beast::error_code ec) {
                           if (ec) return self->Fail(ec);
                           // Silence is allowed from here on: keep-alive is the caller's.
                           self->Lowest().expires_never();
                           self->dial_timer_.cancel();
                           // Moved out of the object first, so that whatever the callback captured
                           // is released after the call and not held for the life of the
                           // connection.
                           auto done = std::move(self->dialed_);
                           done(std::shared_ptr<Connection>(self));
                         });
  }

  // The certificate must name the host dialled: a DNS name (also sent as SNI) or an address.
  beast::error_code PrepareTls(const std::string& host) {
    SSL* ssl = ws_->next_layer().native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    beast::error_code not_ip;
    net::ip::make_address(host, not_ip);
    bool ok = true;
    // SNI carries names only, so for an address just the expected certificate address is set.
    if (not_ip) {
      ok = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
      // A wildcard must fill its whole label: *.example.com can match, w*.example.com cannot.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ok = ok && X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
    } else {
      ok = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    }
    if (!ok)
      return beast::error_code(static_cast<int>(::ERR_get_error()), net::error::get_ssl_category());
    return {};
  }

  // Ends a dial at whichever step failed. The socket is closed before the callback runs, and res_
  // adds a status only if the server had answered the upgrade.
  void Fail(beast::error_code ec) {
    dial_timer_.cancel();
    Lowest().close();
    auto done = std::move(dialed_);
    done(base::Error(Describe(ec, res_)));
  }

  void Enqueue(Pending p) {
    net::post(ex_, [self = this->shared_from_this(), p = std::move(p)]() mutable {
      self->queue_.push_back(std::move(p));
      // With a write under way the entry just waits, since OnWritten goes on with the queue.
      // Starting a second data write beside the first is not allowed by Beast.
      if (!self->writing_) self->WriteNext();
    });
  }

  void WriteNext() {
    if (queue_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    // The entry stays at the front while it is being written, because the buffer points into its
    // text. Adding to the end of a deque leaves references to its other elements valid.
    Pending& p = queue_.front();
    auto self = this->shared_from_this();
    WatchWrite();
    if (p.ping) {
      ws_->async_ping({}, [self](beast::error_code ec) { self->OnWritten(ec, 0); });
      return;
    }
    // A text of 20000 bytes goes out in frames of 8192, 8192 and 3616 bytes, the last with `fin`
    // set. An empty text still gives one frame, as 0 + 0 equals its size.
    size_t n = std::min(kWriteChunk, p.text.size() - p.sent);
    bool fin = p.sent + n == p.text.size();
    if (p.sent == 0) ws_->text(true);
    ws_->async_write_some(
        fin, net::buffer(p.text.data() + p.sent, n),
        [self](beast::error_code ec, size_t written) { self->OnWritten(ec, written); });
  }

  void OnWritten(beast::error_code ec, size_t written) {
    // Cancelling cannot call back a timer handler that is already queued; the new number makes
    // such a handler do nothing.
    ++write_seq_;
    write_timer_.cancel();
    Pending& p = queue_.front();
    if (!ec && !p.ping) {
      p.sent += written;
      // The rest of a message goes out before the queue moves on, so a queued ping waits for the
      // whole message and not just for one frame.
      if (p.sent < p.text.size()) return WriteNext();
    }
    auto done = std::move(p.done);
    queue_.pop_front();
    base::Error err;
    // After a stall the write ends with an error that only reflects the closed socket, so the
    // timeout is named instead.
    if (ec) err = base::Error(stalled_ ? "i/o timeout" : ec.message());
    if (done) done(err);
    // Goes on after an error too, so that the entries still waiting are tried and get their
    // callbacks instead of being left without an answer.
    WriteNext();
  }

  // A write that moves no byte for the limit will not recover: nothing else can be sent on a
  // half-written stream, so the connection is closed.
  void WatchWrite() {
    // The first write is watched under number 1, and its end raises the counter to 2, so a late
    // handler finds 1 != 2 and leaves the connection open.
    uint64_t seq = ++write_seq_;
    // The limit applies to each frame or ping, not to the whole message: the three frames of a
    // 20000-byte text get it afresh each time.
    write_timer_.expires_after(opts_.write_limit);
    write_timer_.async_wait([self = this->shared_from_this(), seq](beast::error_code ec) {
      if (ec || seq != self->write_seq_) return;
      self->stalled_ = true;
      self->CloseNow();
    });
  }

  // Pending operations end with an error and their handlers still run, which is how waiting
  // readers and writers learn of the close. It can run again on a closed connection, as when Close
  // follows a stall.
  void CloseNow() {
    resolver_.cancel();
    dial_timer_.cancel();
    write_timer_.cancel();
    Lowest().close();
  }

  Executor ex_;
  std::unique_ptr<ssl::context> tls_;  // outlives the stream that uses it
  Options opts_;
  // Optional because its constructor arguments depend on the transport and are picked in the
  // constructor's body.
  std::optional<websocket::stream<Next>> ws_;
  tcp::resolver resolver_;
  net::steady_timer dial_timer_;
  net::steady_timer write_timer_;
  UrlParts u_;
  Dialed dialed_;
  Clock::time_point deadline_;
  websocket::response_type res_;
  beast::flat_buffer read_buf_;
  std::deque<Pending> queue_;
  bool writing_ = false;
  // Set just before a stalled write closes the connection, and not reset, so later writes report
  // the timeout as well.
  bool stalled_ = false;
  uint64_t write_seq_ = 0;
  std::function<void()> on_pong_;
};

}  // namespace

// Failures found here, such as a malformed URL, are posted to the executor like the rest, so
// `done` does not run inside this call.
void Connection::Dial(Executor ex, const std::string& url, const Options& opts, Dialed done) {
  auto fail = [&](base::Error err) {
    net::post(ex, [done = std::move(done), err = std::move(err)] { done(err); });
  };
  auto parts = ParseUrl(url);
  if (!parts.ok()) return fail(parts.err);
  try {
    if (!parts.value.tls) {
      auto c = std::make_shared<Impl<beast::tcp_stream>>(ex, nullptr, opts);
      // The handler that Start posts holds the object, which therefore outlives `c`.
      c->Start(parts.value, std::move(done));
      return;
    }
    auto tls = MakeTlsContext(opts.ca_file);
    if (!tls.ok()) return fail(tls.err);
    auto c = std::make_shared<Impl<TlsStream>>(ex, std::move(tls.value), opts);
    c->Start(parts.value, std::move(done));
  } catch (const std::exception& e) {
    fail(base::Error(e.what()));
  }
}

}  // namespace wsclient
