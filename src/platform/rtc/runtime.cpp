// The stack's process-wide threads and the handle table.
#include <pthread.h>

#include <map>
#include <mutex>
#include <thread>

#include "base/bounded_queue.h"
#include "platform/rtc/internal.h"

namespace rtc::detail {
namespace {

struct Loop {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
};

Loop& TheLoop() {
  static Loop* loop = [] {
    auto* l = new Loop;
    l->context = g_main_context_new();
    l->loop = g_main_loop_new(l->context, FALSE);
    l->thread = std::thread([l] {
      pthread_setname_np(pthread_self(), "rtc-glib");
      g_main_context_push_thread_default(l->context);
      g_main_loop_run(l->loop);
    });
    l->thread.detach();
    return l;
  }();
  return *loop;
}

// Large enough that the stack's threads never wait on a slow handler in practice; a full
// queue only slows the stack down, it loses nothing.
constexpr size_t kEventQueueCapacity = 4096;

base::BoundedQueue<std::function<void()>>& EventQueue() {
  static auto* queue = [] {
    auto* q = new base::BoundedQueue<std::function<void()>>(kEventQueueCapacity);
    std::thread([q] {
      pthread_setname_np(pthread_self(), "rtc-events");
      while (auto task = q->Get()) (*task)();
    }).detach();
    return q;
  }();
  return *queue;
}

std::mutex table_mu;
uintptr_t next_id = 1;
std::map<uintptr_t, std::weak_ptr<PeerImpl>>& Table() {
  static auto* table = new std::map<uintptr_t, std::weak_ptr<PeerImpl>>;
  return *table;
}

}  // namespace

GMainContext* LoopContext() { return TheLoop().context; }

void RunOnLoop(std::function<void()> task) {
  auto* boxed = new std::function<void()>(std::move(task));
  g_main_context_invoke_full(
      LoopContext(), G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void PostEvent(std::function<void()> task) { EventQueue().Put(std::move(task)); }

uintptr_t RegisterPeer(const std::shared_ptr<PeerImpl>& peer) {
  std::lock_guard lock(table_mu);
  uintptr_t id = next_id++;
  if (next_id == 0) next_id = 1;
  Table()[id] = peer;
  return id;
}

void UnregisterPeer(uintptr_t id) {
  std::lock_guard lock(table_mu);
  Table().erase(id);
}

std::shared_ptr<PeerImpl> LookupPeer(uintptr_t id) {
  std::lock_guard lock(table_mu);
  auto it = Table().find(id);
  return it == Table().end() ? nullptr : it->second.lock();
}

}  // namespace rtc::detail
