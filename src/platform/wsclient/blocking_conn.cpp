/*
 * Turns the callback interface of a connection into blocking calls. One I/O thread runs the
 * connection; a read, write or ping hands it a callback that fulfils a promise, and the calling
 * thread waits on the future. These calls must not be made on the I/O thread, for example from the
 * pong handler, since they would wait for work that only that thread can do.
 */
#include "platform/wsclient/blocking_conn.h"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <optional>
#include <system_error>
#include <thread>

#include "base/thread_start.h"

namespace wsclient {

struct BlockingConn::Io {
  boost::asio::io_context ioc;
  // Keeps run() from returning while nothing is queued; the thread starts before the dial gives it
  // any work.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
      ioc.get_executor()};
  std::thread thread;
  std::shared_ptr<Connection> conn;

  ~Io() {
    // The order matters: closing makes pending operations finish, dropping the guard then lets
    // run() return, and the join comes before `ioc` is destroyed under the thread.
    if (conn) conn->Close();
    work.reset();
    if (thread.joinable()) thread.join();
  }
};

base::Result<std::unique_ptr<BlockingConn>> BlockingConn::Dial(const std::string& url,
                                                               const Options& opts) {
  auto io = std::make_unique<Io>();
  auto started = base::StartThread("ws-io", [ioc = &io->ioc] { ioc->run(); });
  if (!started.ok()) return started.err;
  io->thread = std::move(started.value);
  std::promise<base::Result<std::shared_ptr<Connection>>> dialed;
  auto f = dialed.get_future();
  Connection::Dial(
      io->ioc.get_executor(), url, opts,
      [&dialed](base::Result<std::shared_ptr<Connection>> r) { dialed.set_value(std::move(r)); });
  auto r = f.get();
  if (!r.ok()) return r.err;
  io->conn = std::move(r.value);
  return std::unique_ptr<BlockingConn>(new BlockingConn(std::move(io)));
}

BlockingConn::BlockingConn(std::unique_ptr<Io> io) : io_(std::move(io)) {}

BlockingConn::~BlockingConn() = default;

void BlockingConn::SetPongHandler(std::function<void()> on_pong) {
  io_->conn->SetPongHandler(std::move(on_pong));
}

base::Result<Message> BlockingConn::ReadMessage() {
  // The callback shares the promise, which therefore lives until set_value has returned, even when
  // the waiting thread wakes first and leaves.
  auto done = std::make_shared<std::promise<base::Result<Message>>>();
  auto f = done->get_future();
  io_->conn->Read([done](base::Result<Message> m) { done->set_value(std::move(m)); });
  return f.get();
}

base::Error BlockingConn::WriteText(const std::string& text) {
  auto done = std::make_shared<std::promise<base::Error>>();
  auto f = done->get_future();
  io_->conn->WriteText(text, [done](base::Error err) { done->set_value(std::move(err)); });
  return f.get();
}

base::Error BlockingConn::Ping() {
  auto done = std::make_shared<std::promise<base::Error>>();
  auto f = done->get_future();
  io_->conn->Ping([done](base::Error err) { done->set_value(std::move(err)); });
  return f.get();
}

void BlockingConn::Close() {
  io_->conn->Close();
}

}  // namespace wsclient
