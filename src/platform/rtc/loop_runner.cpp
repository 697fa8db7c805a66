#include "platform/rtc/loop_runner.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "svc/progress.h"

namespace rtc::detail {

// GLib's condition bits are poll(2)'s, which epoll shares.
static_assert(int{G_IO_IN} == int{EPOLLIN} && int{G_IO_PRI} == int{EPOLLPRI} &&
              int{G_IO_OUT} == int{EPOLLOUT} && int{G_IO_ERR} == int{EPOLLERR} &&
              int{G_IO_HUP} == int{EPOLLHUP});

struct LoopRunner::Driven {
  GMainContext* context = nullptr;
  int wakeupFd = -1;                     // the context's own wake-up descriptor
  std::vector<GPollFD> fds;              // as the last query gave them
  std::vector<Registration> registered;  // sorted by descriptor
  std::vector<Registration> ready;       // this turn's events
  gint priority = 0;
  bool prepared = false;
  bool inTurn = false;
  bool poked = false;
  bool gone = false;
  bool hasDue = false;
  std::multimap<gint64, Driven*>::iterator due;
};

LoopRunner::LoopRunner() : epoll_(epoll_create1(EPOLL_CLOEXEC)) {
  if (epoll_ < 0) g_error("epoll_create1: %s", g_strerror(errno));
}

LoopRunner::~LoopRunner() {
  for (auto* list : {&driven_, &removed_})
    for (auto& d : *list) {
      g_main_context_release(d->context);
      g_main_context_unref(d->context);
    }
  close(epoll_);
}

void LoopRunner::Add(GMainContext* context) {
  if (!g_main_context_acquire(context)) g_error("a driven context is owned by another thread");
  auto d = std::make_unique<Driven>();
  d->context = g_main_context_ref(context);
  PrepareAndQuery(*d);
  // A fresh context polls only its wake-up descriptor. GLib writes to it whenever the context's
  // set of descriptors changes; that turn checks every registration again (below).
  if (d->fds.size() == 1) d->wakeupFd = d->fds[0].fd;
  Sync(*d, false);
  driven_.push_back(std::move(d));
}

void LoopRunner::Remove(GMainContext* context) {
  auto it = std::find_if(driven_.begin(), driven_.end(),
                         [&](const auto& d) { return d->context == context; });
  if (it == driven_.end()) return;
  Driven& d = **it;
  for (const auto& [fd, events] : d.registered) Unregister(d, fd);
  d.registered.clear();
  SetDue(d, -1);
  std::erase(poked_, &d);
  d.gone = true;
  removed_.push_back(std::move(*it));
  driven_.erase(it);
  if (!inTurn_) {
    g_main_context_release(context);
    g_main_context_unref(context);
    removed_.clear();
  }
}

void LoopRunner::Poke(GMainContext* context) {
  Driven* d = nullptr;
  for (auto& each : driven_)  // the stack pokes only its first context
    if (each->context == context) {
      d = each.get();
      break;
    }
  if (!d || d->poked) return;
  d->poked = true;
  poked_.push_back(d);
}

void LoopRunner::RunOnce(int timeoutMs) {
  epoll_event events[64];
  int n = epoll_wait(epoll_, events, 64, WaitMs(timeoutMs));
  svc::Turn turn(svc::Loop::kWebRtc);  // the wait above is unbounded and no stall
  inTurn_ = true;
  auto enter = [this](Driven* d) {
    if (d->inTurn) return;
    d->inTurn = true;
    turn_.push_back(d);
  };
  for (int i = 0; i < n; ++i) {
    int fd = events[i].data.fd;
    Driven* d = static_cast<size_t>(fd) < owner_.size() ? owner_[fd] : nullptr;
    if (!d) {  // nobody's any more
      epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
      continue;
    }
    uint32_t what = events[i].events;
    d->ready.emplace_back(fd, what);
    enter(d);
  }
  gint64 now = g_get_monotonic_time();
  for (auto it = due_.begin(); it != due_.end() && it->first <= now; ++it) enter(it->second);
  for (Driven* d : turn_) {
    d->inTurn = false;
    if (!d->gone) Iterate(*d);
  }
  turn_.clear();
  // What the dispatches above queued for the loop itself. Pokes made from here on are taken in
  // the next turn, which then does not wait.
  turn_.swap(poked_);
  for (Driven* d : turn_) {
    d->poked = false;
    if (!d->gone) Iterate(*d);
  }
  turn_.clear();
  inTurn_ = false;
  for (auto& d : removed_) {
    g_main_context_release(d->context);
    g_main_context_unref(d->context);
  }
  removed_.clear();
}

void LoopRunner::Iterate(Driven& d) {
  bool verify = false;
  if (d.prepared) {
    for (auto& p : d.fds) p.revents = 0;
    for (const auto& [fd, events] : d.ready) {
      if (fd == d.wakeupFd) verify = true;
      for (auto& p : d.fds)
        if (p.fd == fd)
          p.revents |= static_cast<gushort>(events & (p.events | G_IO_ERR | G_IO_HUP | G_IO_NVAL));
    }
    d.ready.clear();
    d.prepared = false;
    if (g_main_context_check(d.context, d.priority, d.fds.data(), static_cast<gint>(d.fds.size())))
      g_main_context_dispatch(d.context);
    if (d.gone) return;
  }
  PrepareAndQuery(d);
  Sync(d, verify);
}

void LoopRunner::PrepareAndQuery(Driven& d) {
  g_main_context_prepare(d.context, &d.priority);
  gint timeout = -1;
  for (;;) {
    gint room = static_cast<gint>(d.fds.size());
    gint n = g_main_context_query(d.context, d.priority, &timeout, d.fds.data(), room);
    d.fds.resize(static_cast<size_t>(n));  // keeps its capacity when it shrinks
    if (n <= room) break;
  }
  d.prepared = true;
  SetDue(d, timeout);
}

void LoopRunner::SetDue(Driven& d, gint timeoutMs) {
  if (timeoutMs < 0) {
    if (d.hasDue) due_.erase(d.due);
    d.hasDue = false;
    return;
  }
  gint64 at = g_get_monotonic_time() + gint64{timeoutMs} * 1000;
  if (d.hasDue) {
    auto node = due_.extract(d.due);  // moved, not allocated again
    node.key() = at;
    d.due = due_.insert(std::move(node));
  } else {
    d.due = due_.emplace(at, &d);
    d.hasDue = true;
  }
}

// Brings the epoll set in line with the context's descriptors. A descriptor closed and opened
// again between two queries looks unchanged; GLib signals the wake-up descriptor for every
// change of the set, and `verify` then re-registers each one.
void LoopRunner::Sync(Driven& d, bool verify) {
  scratch_.clear();
  for (const auto& p : d.fds)
    scratch_.emplace_back(p.fd, static_cast<uint32_t>(p.events & (EPOLLIN | EPOLLPRI | EPOLLOUT)));
  std::sort(scratch_.begin(), scratch_.end());
  size_t kept = 0;
  for (size_t i = 0; i < scratch_.size(); ++i) {  // one registration per descriptor
    if (kept > 0 && scratch_[kept - 1].first == scratch_[i].first)
      scratch_[kept - 1].second |= scratch_[i].second;
    else
      scratch_[kept++] = scratch_[i];
  }
  scratch_.resize(kept);
  const auto& have = d.registered;
  const auto& want = scratch_;
  size_t i = 0, j = 0;
  while (i < have.size() || j < want.size()) {
    if (j == want.size() || (i < have.size() && have[i].first < want[j].first)) {
      Unregister(d, have[i++].first);
    } else if (i == have.size() || want[j].first < have[i].first) {
      Register(d, want[j].first, want[j].second);
      ++j;
    } else {
      int fd = want[j].first;
      if (verify || have[i].second != want[j].second || owner_[fd] != &d)
        Register(d, fd, want[j].second);
      ++i;
      ++j;
    }
  }
  d.registered.swap(scratch_);
}

void LoopRunner::Register(Driven& d, int fd, uint32_t events) {
  if (fd < 0) return;
  if (static_cast<size_t>(fd) >= owner_.size()) owner_.resize(static_cast<size_t>(fd) + 1);
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  // What we believe registered may have been closed (epoll forgets it) and opened again, and
  // what we believe new may still be registered for another context: each case is mended.
  int op = owner_[fd] ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (epoll_ctl(epoll_, op, fd, &ev) != 0) {
    if (errno == ENOENT)
      epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    else if (errno == EEXIST)
      epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
  }
  owner_[fd] = &d;
}

void LoopRunner::Unregister(Driven& d, int fd) {
  // Another context's registration of a descriptor number reused since stays.
  if (fd < 0 || static_cast<size_t>(fd) >= owner_.size() || owner_[fd] != &d) return;
  epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  owner_[fd] = nullptr;
}

int LoopRunner::WaitMs(int timeoutMs) const {
  if (!poked_.empty()) return 0;
  if (due_.empty()) return timeoutMs;
  gint64 left = due_.begin()->first - g_get_monotonic_time();
  int ms = left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
  return timeoutMs < 0 ? ms : std::min(ms, timeoutMs);
}

}  // namespace rtc::detail
