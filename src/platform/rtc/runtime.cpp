// The stack's process-wide threads and the handle table.
//
// One loop thread ("rtc-loop") does every protocol step of every connection: ICE, DTLS, SCTP
// input and output and usrsctp's timers. It drives the stack's own GLib context and the small
// contexts the ICE agents are spread over (LoopRunner). Handlers run elsewhere: through the
// connection's post, or by default on a small fixed pool ("rtc-events") that runs each connection's
// events in order and never makes the loop wait.
#include <pthread.h>
#include <usrsctp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/thread_start.h"
#include "platform/rtc/internal.h"
#include "platform/rtc/loop_runner.h"

namespace rtc::detail {
namespace {

struct Loop {
  GMainContext* context = nullptr;
  LoopRunner* runner = nullptr;  // loop thread only
};

void AttachTaskSource(GMainContext* context);

Loop& TheLoop() {
  static Loop* loop = [] {
    auto* l = new Loop;
    // Sources attached from the loop thread outside this context's dispatch (by a call into
    // the stack made on the loop) must wake it as well.
    l->context = g_main_context_new_with_flags(G_MAIN_CONTEXT_FLAGS_OWNERLESS_POLLING);
    l->runner = new LoopRunner;
    AttachTaskSource(l->context);
    base::Error err = base::StartDetachedThread("rtc-loop", [l] {
      l->runner->Add(l->context);
      g_main_context_push_thread_default(l->context);
      for (;;) l->runner->RunOnce(-1);
    });
    // Below the logger: standard error reaches the journal.
    if (err) std::fprintf(stderr, "[rtc] %s\n", err.text().c_str());
    return l;
  }();
  return *loop;
}

// Runs queued jobs on a fixed set of threads; Submit never waits.
class EventPool {
 public:
  explicit EventPool(int threads) {
    for (int i = 0; i < threads; ++i) {
      if (base::Error err = base::StartDetachedThread("rtc-events", [this] { Run(); }))
        std::fprintf(stderr, "[rtc] %s\n", err.text().c_str());
    }
  }
  void Submit(std::function<void()> job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    cv_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !jobs_.empty(); });
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

// Two threads: one slow handler leaves the other connections a thread to run on.
EventPool& Pool() {
  static auto* pool = new EventPool(2);
  return *pool;
}

// One connection's events, in order, one at a time, on the pool.
class EventStrand : public std::enable_shared_from_this<EventStrand> {
 public:
  void Post(std::function<void()> task) {
    bool start;
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
      start = !running_;
      running_ = true;
    }
    if (start) Pool().Submit([self = shared_from_this()] { self->Run(); });
  }

 private:
  // A bounded batch per turn, so a busy connection leaves room for the others.
  static constexpr int kBatch = 32;
  void Run() {
    for (int i = 0; i < kBatch; ++i) {
      std::function<void()> task;
      {
        std::lock_guard lock(mu_);
        if (tasks_.empty()) {
          running_ = false;
          return;
        }
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
    Pool().Submit([self = shared_from_this()] { self->Run(); });
  }
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
  bool running_ = false;
};

std::mutex table_mu;
uintptr_t next_id = 1;
std::map<uintptr_t, std::weak_ptr<Layers>>& Table() {
  static auto* table = new std::map<uintptr_t, std::weak_ptr<Layers>>;
  return *table;
}

gboolean InvokeBoxed(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void DeleteBoxed(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

// usrsctp's clock: it is told how much time passed, at its own timer thread's tick. The tick runs
// while associations exist and a while after the last one, for usrsctp's teardown timers.
constexpr guint kSctpTickMs = 10;
constexpr gint64 kSctpLingerUs = 10 * G_USEC_PER_SEC;
// Loop thread only.
gint64 last_tick_us = 0;
gint64 idle_since_us = 0;
int associations = 0;
GSource* tick_source = nullptr;

gboolean SctpTick(gpointer) {
  gint64 now = g_get_monotonic_time();
  usrsctp_handle_timers(static_cast<uint32_t>((now - last_tick_us) / 1000));
  last_tick_us = now - (now - last_tick_us) % 1000;
  if (associations == 0 && now - idle_since_us > kSctpLingerUs) {
    tick_source = nullptr;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

// Tasks handed to the loop. The queue is ours rather than GLib's, and so is the one source that
// runs it: made once, before the loop thread starts, it is never allocated, attached or freed by
// another thread. GLib's own locks are futexes ThreadSanitizer cannot see, so a source made on a
// caller's thread and freed on the loop looked like a race; here every hand-off is our mutex, and
// a caller only wakes the loop's poll.
struct LoopTasks {
  std::mutex mu;
  std::deque<std::function<void()>> tasks;
  // Set with the first task of a batch, cleared when the loop takes the batch.
  std::atomic<bool> pending{false};
};

LoopTasks& Tasks() {
  static auto* tasks = new LoopTasks;
  return *tasks;
}

gboolean TasksPending(GSource*, gint* timeout) {
  if (timeout) *timeout = -1;
  return Tasks().pending.load(std::memory_order_acquire);
}
gboolean TasksReady(GSource*) {
  return Tasks().pending.load(std::memory_order_acquire);
}
gboolean RunTasks(GSource*, GSourceFunc, gpointer) {
  std::deque<std::function<void()>> batch;
  {
    // Tasks queued while this batch runs wait for the next turn.
    std::lock_guard lock(Tasks().mu);
    batch.swap(Tasks().tasks);
    Tasks().pending.store(false, std::memory_order_release);
  }
  for (auto& task : batch) task();
  return G_SOURCE_CONTINUE;
}

GSourceFuncs task_source_funcs = {TasksPending, TasksReady, RunTasks, nullptr, nullptr, nullptr};

void AttachTaskSource(GMainContext* context) {
  GSource* source = g_source_new(&task_source_funcs, sizeof(GSource));
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_attach(source, context);
  g_source_unref(source);
}

void Enqueue(std::function<void()> task) {
  bool wake;
  {
    std::lock_guard lock(Tasks().mu);
    Tasks().tasks.push_back(std::move(task));
    wake = !Tasks().pending.exchange(true, std::memory_order_acq_rel);
  }
  // A sleeping loop needs the nudge; the loop itself takes the batch at the end of its turn.
  if (!wake) return;
  if (OnLoopThread())
    TheLoop().runner->Poke(LoopContext());
  else
    g_main_context_wakeup(LoopContext());
}

}  // namespace

GMainContext* LoopContext() {
  return TheLoop().context;
}

void RunOnLoop(std::function<void()> task) {
  if (OnLoopThread())
    task();
  else
    Enqueue(std::move(task));
}

bool OnLoopThread() {
  return g_main_context_is_owner(LoopContext());
}

void CallOnLoop(const std::function<void()>& task) {
  if (OnLoopThread()) {
    task();
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Enqueue([&] {
    task();
    std::lock_guard lock(mu);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
}

guint StartLoopTimer(std::chrono::milliseconds after, std::function<void()> fire) {
  GSource* timer = g_timeout_source_new(static_cast<guint>(std::max<int64_t>(after.count(), 0)));
  g_source_set_callback(timer, InvokeBoxed, new std::function<void()>(std::move(fire)),
                        DeleteBoxed);
  guint id = g_source_attach(timer, LoopContext());
  g_source_unref(timer);
  return id;
}

void CancelLoopTimer(guint& id) {
  if (id == 0) return;
  if (GSource* s = g_main_context_find_source_by_id(LoopContext(), id)) g_source_destroy(s);
  id = 0;
}

void DeferOnLoop(std::function<void()> task) {
  Enqueue(std::move(task));
}

Poster NewEventStrand() {
  auto strand = std::make_shared<EventStrand>();
  return [strand](std::function<void()> task) { strand->Post(std::move(task)); };
}

namespace {

// Each agent context holds this many agents at most: a wake-up iterates the sources of one
// context, so this bounds what a datagram pays for others, and each context costs one
// descriptor (GLib's wake-up).
constexpr int kAgentsPerContext = 32;

struct AgentContext {
  GMainContext* context;
  int agents;
};
// Loop thread only; never destroyed, as the loop may still run while the process exits.
std::vector<AgentContext>& AgentContexts() {
  static auto* contexts = new std::vector<AgentContext>;
  return *contexts;
}

}  // namespace

GMainContext* AcquireAgentContext() {
  auto& agent_contexts = AgentContexts();
  for (auto& c : agent_contexts)
    if (c.agents < kAgentsPerContext) {
      ++c.agents;
      return c.context;
    }
  // Sources attached from outside the context's own dispatch (by calls into an agent) must
  // wake it although this thread owns it.
  GMainContext* context = g_main_context_new_with_flags(G_MAIN_CONTEXT_FLAGS_OWNERLESS_POLLING);
  TheLoop().runner->Add(context);
  g_main_context_unref(context);  // the runner holds it
  agent_contexts.push_back({context, 1});
  return context;
}

void ReleaseAgentContext(GMainContext* context) {
  auto& agent_contexts = AgentContexts();
  auto it = std::find_if(agent_contexts.begin(), agent_contexts.end(),
                         [&](const AgentContext& c) { return c.context == context; });
  if (it == agent_contexts.end() || --it->agents > 0) return;
  agent_contexts.erase(it);
  TheLoop().runner->Remove(context);
}

void SctpClockAcquire() {
  if (associations++ > 0 || tick_source) return;
  last_tick_us = g_get_monotonic_time();
  tick_source = g_timeout_source_new(kSctpTickMs);
  g_source_set_callback(tick_source, SctpTick, nullptr, nullptr);
  g_source_attach(tick_source, LoopContext());
  g_source_unref(tick_source);
}

void SctpClockRelease() {
  if (--associations == 0) idle_since_us = g_get_monotonic_time();
}

uintptr_t RegisterPeer(std::weak_ptr<Layers> peer) {
  std::lock_guard lock(table_mu);
  uintptr_t id = next_id++;
  if (next_id == 0) next_id = 1;
  Table()[id] = std::move(peer);
  return id;
}

void UnregisterPeer(uintptr_t id) {
  std::lock_guard lock(table_mu);
  Table().erase(id);
}

std::shared_ptr<Layers> LookupPeer(uintptr_t id) {
  std::lock_guard lock(table_mu);
  auto it = Table().find(id);
  return it == Table().end() ? nullptr : it->second.lock();
}

}  // namespace rtc::detail
