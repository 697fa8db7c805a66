/*
 * Arms an Asio timer on a strand and lets its expiry and Stop race for one atomic flag; whichever
 * sets it first decides whether the callback runs. Pending handlers share ownership of the state,
 * so dropping the returned handle does not cancel the timer.
 */
#include "webtorrent/webrtc/deadline.h"

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "webtorrent/webrtc/webrtc.h"

namespace webtorrent {

struct OneShotTimer::State {
  explicit State(boost::asio::strand<boost::asio::any_io_executor> s) : strand(s), timer(s) {}
  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::steady_timer timer;  // only touched on `strand`
  std::function<void()> fire;       // only touched on `strand` once started
  std::atomic<bool> done{false};    // fired or stopped: whoever flips it first wins
};

base::Result<std::shared_ptr<OneShotTimer>> OneShotTimer::Start(std::chrono::milliseconds delay,
                                                                std::function<void()> fire) {
  auto executor = PeerServiceExecutor();
  if (!executor.ok()) return base::Error::Wrap("starting a deadline", executor.err);
  auto timer = std::make_shared<OneShotTimer>();
  auto state = std::make_shared<State>(boost::asio::make_strand(executor.value));
  state->fire = std::move(fire);
  timer->state_ = state;
  boost::asio::post(state->strand, [state, delay] {
    state->timer.expires_after(delay);
    state->timer.async_wait([state](boost::system::error_code) {
      // Cancellation arrives here too, so the error code is ignored. Moving the callback out
      // before testing the flag releases its captures even when it is not run.
      auto fire = std::move(state->fire);
      state->fire = nullptr;
      if (!state->done.exchange(true) && fire) fire();
    });
  });
  return timer;
}

bool OneShotTimer::Stop() {
  if (state_->done.exchange(true)) return false;
  // A strand runs posted work in order, so this cancel cannot overtake the arming posted by Start.
  boost::asio::post(state_->strand, [state = state_] { state->timer.cancel(); });
  return true;
}

}  // namespace webtorrent
