// The loopback command server: one I/O thread reads and writes every connection with deadlines,
// and two small fixed lanes of handler threads run the commands. A command that may take long
// (a "commReq" delete waits for a download to stop, a resource list of thousands of entries, a
// report while the control server does not read) runs on the slow lane; what answers from memory
// at once (getStat, the settings, the metrics page) runs on the quick lane, so that an operator
// can still look while the slow lane is busy. Nothing grows with the number of clients:
// connections beyond the limit wait in the kernel's backlog until one ends, and a request that
// finds its lane full is answered "busy" at once.
//
// The server, its lanes and its io_context live as long as the process: a handler that finishes
// after every connection has gone still posts its answer to a live io_context.
#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/bounded_queue.h"
#include "base/hex.h"
#include "base/thread_start.h"
#include "base/timescale.h"
#include "binfo/binfo.h"
#include "logger/logger.h"
#include "rest/rest.h"

namespace rest {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

constexpr std::string_view kCmdPrefix = "/api/v1/cmd/";
constexpr size_t kBodyLimit = 16 * 1024 * 1024;

// The request target's path, percent-decoded, without the query.
std::string DecodedPath(std::string_view target) {
  auto q = target.find('?');
  if (q != std::string_view::npos) target = target.substr(0, q);
  std::string out;
  for (size_t i = 0; i < target.size(); ++i) {
    auto byte = target[i] == '%' ? base::HexDecode(target.substr(i + 1, 2)) : std::nullopt;
    if (byte && byte->size() == 1) {
      out += static_cast<char>((*byte)[0]);
      i += 2;
    } else {
      out += target[i];
    }
  }
  return out;
}

Response PlainText(unsigned version, bool keep_alive, http::status status, std::string body) {
  Response res{status, version};
  res.keep_alive(keep_alive);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

constexpr std::string_view kMetricsPath = "/metrics";

// Where a request runs: answered on the I/O thread itself (fixed texts), on the quick lane, or
// on the slow lane.
enum class Lane { Inline, Quick, Slow };

Lane LaneOf(const std::string& path, const std::string& body) {
  if (path.rfind(kCmdPrefix, 0) == 0)
    return IsQuickCommand(path.substr(kCmdPrefix.size()), body) ? Lane::Quick : Lane::Slow;
  if (path == kMetricsPath) return Lane::Quick;
  return Lane::Inline;
}

Response Route(const Request& req, const std::string& path) {
  if (path.rfind(kCmdPrefix, 0) == 0) {
    return PlainText(req.version(), req.keep_alive(), http::status::ok,
                     cmdHandle(path.substr(kCmdPrefix.size()), req.body()));
  }
  if (path == "/buildinfo") {
    return PlainText(req.version(), req.keep_alive(), http::status::ok, binfo::Json() + "\n");
  }
  if (path == kMetricsPath) {
    Response res{http::status::ok, req.version()};
    res.keep_alive(req.keep_alive());
    res.set(http::field::content_type, kMetricsContentType);
    res.body() = MetricsText();
    res.prepare_payload();
    return res;
  }
  return PlainText(req.version(), req.keep_alive(), http::status::not_found,
                   "404 page not found\n");
}

// One lane of handler threads: started once with the server, fed through a bounded queue.
class HandlerPool {
 public:
  using Job = std::function<void()>;

  HandlerPool(const char* name, size_t threads, size_t queued) : jobs_(queued) {
    std::string failure;
    for (size_t i = 0; i < threads; ++i) {
      if (base::Error err = base::StartDetachedThread(name, [this, name] { run(name); }))
        failure = err.text();
      else
        ++started_;
    }
    if (!failure.empty())
      logger::Error("[restApi] start handler task failed ({} of {} started): {}", started_, threads,
                    failure);
  }
  // False when no handler can take the job now (none started, or all busy with a full queue).
  bool TryRun(Job job) { return started_ > 0 && jobs_.TryPut(std::move(job)); }

 private:
  void run(const char* name) {
    pthread_setname_np(pthread_self(), name);
    while (auto job = jobs_.Get()) (*job)();
  }
  base::BoundedQueue<Job> jobs_;
  size_t started_ = 0;
};

class Server;

// One client connection: requests are read, answered and written in turn until the client
// closes, a read or write overruns its time limit, or an error ends it.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Server& server);
  ~Connection();
  void Start() { doRead(); }

 private:
  void doRead();
  void onRead(beast::error_code ec);
  void doWrite(std::shared_ptr<Response> res);
  void onWrite(std::shared_ptr<Response> res, beast::error_code ec);
  void close();

  beast::tcp_stream stream_;
  Server& server_;
  beast::flat_buffer buffer_;
  std::unique_ptr<http::request_parser<http::string_body>> parser_;
};

class Server {
 public:
  Server(asio::io_context& ioc, tcp::acceptor acceptor, int port)
      : ioc_(ioc),
        acceptor_(std::move(acceptor)),
        retry_(ioc),
        port_(port),
        quick_("rest-quick", kQuickHandlers, kQuickQueued),
        slow_("rest-slow", kSlowHandlers, kSlowQueued) {}

  void Accept() {
    if (accepting_ || connections_ >= kMaxConnections) return;
    accepting_ = true;
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      accepting_ = false;
      if (ec) {
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
            ec == asio::error::connection_aborted) {
          retry_.expires_after(std::chrono::milliseconds(100));
          retry_.async_wait([this](beast::error_code) { Accept(); });
          return;
        }
        logger::Fatal("ListenAndServe: accept tcp 127.0.0.1:{}: {}", port_, ec.message());
        return;
      }
      ++connections_;
      std::make_shared<Connection>(std::move(socket), *this)->Start();
      Accept();
    });
  }

  // Called from a connection's destructor, on any thread.
  void Released() {
    asio::post(ioc_, [this] {
      --connections_;
      Accept();
    });
  }

  asio::io_context& ioc() { return ioc_; }
  HandlerPool& quick() { return quick_; }
  HandlerPool& slow() { return slow_; }

  // Each request must arrive whole within this time, and each answer leave within it.
  static std::chrono::milliseconds IoLimit() { return base::ScaledSeconds(10); }

 private:
  // More connections than the slow lane holds, so that a quick request is read and answered
  // while slow ones wait or are refused.
  static constexpr int kMaxConnections = 32;
  static constexpr size_t kQuickHandlers = 2;
  static constexpr size_t kQuickQueued = 16;
  static constexpr size_t kSlowHandlers = 2;
  static constexpr size_t kSlowQueued = 14;

  asio::io_context& ioc_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  int port_;
  HandlerPool quick_;
  HandlerPool slow_;
  int connections_ = 0;  // touched on the I/O thread only
  bool accepting_ = false;
};

Connection::Connection(tcp::socket socket, Server& server)
    : stream_(std::move(socket)), server_(server) {}

Connection::~Connection() {
  server_.Released();
}

void Connection::doRead() {
  parser_ = std::make_unique<http::request_parser<http::string_body>>();
  parser_->body_limit(kBodyLimit);
  stream_.expires_after(Server::IoLimit());
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
}

void Connection::onRead(beast::error_code ec) {
  if (ec == http::error::body_limit) {
    doWrite(std::make_shared<Response>(PlainText(11, false, http::status::ok, "read failed\n")));
    return;
  }
  if (ec) return close();
  auto req = std::make_shared<Request>(parser_->release());
  std::string path = DecodedPath(std::string_view(req->target().data(), req->target().size()));
  Lane lane = LaneOf(path, req->body());
  if (lane == Lane::Inline) return doWrite(std::make_shared<Response>(Route(*req, path)));
  auto self = shared_from_this();
  // The handler runs on its lane; the answer goes back to the I/O thread to be written.
  HandlerPool& pool = lane == Lane::Quick ? server_.quick() : server_.slow();
  bool queued = pool.TryRun([self, req, path] {
    auto res = std::make_shared<Response>(Route(*req, path));
    asio::post(self->server_.ioc(), [self, res] { self->doWrite(res); });
  });
  if (!queued) {
    logger::Error("[restApi] no handler free for {}", path);
    doWrite(std::make_shared<Response>(
        PlainText(req->version(), false, http::status::service_unavailable, "busy, try again\n")));
  }
}

void Connection::doWrite(std::shared_ptr<Response> res) {
  stream_.expires_after(Server::IoLimit());
  http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
    self->onWrite(res, ec);
  });
}

void Connection::onWrite(std::shared_ptr<Response> res, beast::error_code ec) {
  if (ec || !res->keep_alive()) return close();
  doRead();
}

void Connection::close() {
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream_.socket().close(ec);
}

}  // namespace

base::Error CheckPort(int port) {
  if (port >= kMinPort && port <= kMaxPort) return {};
  return base::Error("restapi.port " + std::to_string(port) + " is out of range " +
                     std::to_string(kMinPort) + "-" + std::to_string(kMaxPort));
}

void restApi(const config::restApiConfig& settings) {
  if (!settings.Enabled) return;
  logger::Debug("[restApi] listen port {}", settings.Port);
  std::string where = "listen tcp 127.0.0.1:" + std::to_string(settings.Port) + ": ";
  if (base::Error err = CheckPort(settings.Port)) {
    logger::Fatal("ListenAndServe: {}{}", where, err.text());
    return;
  }
  auto* ioc = new asio::io_context(1);
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"),
                   static_cast<unsigned short>(settings.Port));
  tcp::acceptor acceptor(*ioc);
  // Each step is checked before the next: listen() on a socket that failed to bind would take
  // a random port on every address.
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) {
    logger::Fatal("ListenAndServe: {}socket: {}", where, ec.message());
    return;
  }
  acceptor.bind(ep, ec);
  if (ec) {
    logger::Fatal("ListenAndServe: {}bind: {}", where, ec.message());
    return;
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    logger::Fatal("ListenAndServe: {}{}", where, ec.message());
    return;
  }
  // Never destroyed: handlers may still be running for connections that have gone.
  auto* server = new Server(*ioc, std::move(acceptor), settings.Port);
  server->Accept();
  // The server is always waiting for something (a connection, a retry), but the io_context must
  // not run out of work while every connection is with a handler.
  auto keep = asio::make_work_guard(*ioc);
  std::string why = "server stopped";
  try {
    ioc->run();
  } catch (const std::exception& e) {
    why = e.what();
  }
  logger::Fatal("ListenAndServe: {}{}", where, why);
}

}  // namespace rest
