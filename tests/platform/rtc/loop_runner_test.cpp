// The runner that drives many GLib contexts from one thread: what it must dispatch, and what it
// must leave alone.
#include "platform/rtc/loop_runner.h"

#include <glib-unix.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

using rtc::detail::LoopRunner;

// A context driven by the runner, as the stack makes them for its ICE agents.
GMainContext* NewContext() {
  return g_main_context_new_with_flags(G_MAIN_CONTEXT_FLAGS_OWNERLESS_POLLING);
}

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() { CloseBoth(); }
  void CloseBoth() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
    r = w = -1;
  }
  void Poke() const { EXPECT_EQ(write(w, "x", 1), 1); }
};

using Callback = std::function<void()>;

gboolean RunCallback(gint, GIOCondition, gpointer data) {
  (*static_cast<Callback*>(data))();
  return G_SOURCE_CONTINUE;
}
void DeleteCallback(gpointer data) {
  delete static_cast<Callback*>(data);
}

// Calls `on_readable` each time `fd` is readable (the callback must read it).
GSource* WatchFd(GMainContext* context, int fd, Callback on_readable) {
  GSource* s = g_unix_fd_source_new(fd, G_IO_IN);
  g_source_set_callback(s, G_SOURCE_FUNC(RunCallback), new Callback(std::move(on_readable)),
                        DeleteCallback);
  g_source_attach(s, context);
  return s;  // the caller holds a reference
}

// Reads what is waiting; returns how many bytes.
int Drain(int fd) {
  char buf[64];
  ssize_t n = read(fd, buf, sizeof buf);
  EXPECT_GT(n, 0);
  return n > 0 ? static_cast<int>(n) : 0;
}

// A source that counts how often its context was prepared: a measure of the work a turn spends
// on that context.
struct CountingSource {
  GSource base;
  int* prepared;
};
gboolean CountPrepare(GSource* s, gint* timeout) {
  ++*reinterpret_cast<CountingSource*>(s)->prepared;
  *timeout = -1;
  return FALSE;
}
gboolean NeverReady(GSource*) {
  return FALSE;
}
gboolean NoDispatch(GSource*, GSourceFunc, gpointer) {
  return G_SOURCE_CONTINUE;
}
GSourceFuncs counting_funcs = {CountPrepare, NeverReady, NoDispatch, nullptr, nullptr, nullptr};

void AttachCounter(GMainContext* context, int* prepared) {
  GSource* s = g_source_new(&counting_funcs, sizeof(CountingSource));
  reinterpret_cast<CountingSource*>(s)->prepared = prepared;
  g_source_attach(s, context);
  g_source_unref(s);
}

// Turns until `done` or `turns` ran out.
void TurnUntil(LoopRunner& runner, const std::function<bool()>& done, int turns = 200) {
  for (int i = 0; i < turns && !done(); ++i) runner.RunOnce(20);
}

TEST(LoopRunner, AWakeUpIteratesOnlyTheContextThatIsReady) {
  LoopRunner runner;
  constexpr int kIdle = 200;
  std::vector<int> prepared(kIdle, 0);
  std::vector<GMainContext*> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(NewContext());
    runner.Add(idle.back());
    AttachCounter(idle.back(), &prepared[i]);
  }
  GMainContext* busy = NewContext();
  runner.Add(busy);
  Pipe p;
  int got = 0;
  GSource* watch = WatchFd(busy, p.r, [&] { got += Drain(p.r); });
  for (int i = 0; i < 10; ++i) runner.RunOnce(0);  // every context sees its new source once
  std::vector<int> before = prepared;
  for (int i = 0; i < 100; ++i) {
    p.Poke();
    runner.RunOnce(1000);
  }
  TurnUntil(runner, [&] { return got == 100; });
  EXPECT_EQ(got, 100);
  EXPECT_EQ(prepared, before) << "an idle context was iterated for another's descriptor";
  g_source_destroy(watch);
  g_source_unref(watch);
  for (auto* c : idle) {
    runner.Remove(c);
    g_main_context_unref(c);
  }
  runner.Remove(busy);
  g_main_context_unref(busy);
}

TEST(LoopRunner, TimersOfEveryContextFireInTheirOrder) {
  LoopRunner runner;
  std::vector<GMainContext*> contexts;
  std::vector<int> fired;
  const int delays[] = {60, 5, 30, 0, 45};
  for (int i = 0; i < 5; ++i) {
    contexts.push_back(NewContext());
    runner.Add(contexts.back());
  }
  // Attached after Add, from outside any dispatch, as a call into an agent attaches its timers.
  for (int i = 0; i < 5; ++i) {
    GSource* t = g_timeout_source_new(static_cast<guint>(delays[i]));
    g_source_set_callback(
        t,
        [](gpointer data) -> gboolean {
          (*static_cast<Callback*>(data))();
          return G_SOURCE_REMOVE;
        },
        new Callback([&fired, i] { fired.push_back(i); }), DeleteCallback);
    g_source_attach(t, contexts[i]);
    g_source_unref(t);
  }
  TurnUntil(runner, [&] { return fired.size() == 5; });
  EXPECT_EQ(fired, (std::vector<int>{3, 1, 2, 4, 0}));
  for (auto* c : contexts) {
    runner.Remove(c);
    g_main_context_unref(c);
  }
}

// Descriptors come and go while the runner holds a registration for them: a source attached from
// another context's dispatch, a descriptor number closed and opened again for a new source in
// the same context between two turns, and one taken over by a different context.
TEST(LoopRunner, DescriptorsThatChangeBetweenTurnsAreWatched) {
  struct Case {
    const char* name;
    bool sameContext;  // the reopened descriptor is watched by the context that had it
  };
  for (const Case& c :
       {Case{"reused in the same context", true}, Case{"reused by another context", false}}) {
    SCOPED_TRACE(c.name);
    LoopRunner runner;
    GMainContext* a = NewContext();
    GMainContext* b = NewContext();
    runner.Add(a);
    runner.Add(b);
    auto first = std::make_unique<Pipe>();
    int gotFirst = 0;
    GSource* w1 = WatchFd(a, first->r, [&] {
      Drain(first->r);
      ++gotFirst;
    });
    first->Poke();
    TurnUntil(runner, [&] { return gotFirst == 1; });
    ASSERT_EQ(gotFirst, 1);
    // Close it and open a new pipe that gets the same numbers. In the same context the old
    // source goes first, within one stretch of code; for another context the new source is
    // registered there before the old context lets go of the number.
    int oldRead = first->r;
    if (c.sameContext) {
      g_source_destroy(w1);
      g_source_unref(w1);
    }
    first->CloseBoth();
    Pipe second;
    ASSERT_EQ(second.r, oldRead) << "the test needs the descriptor number reused";
    int gotSecond = 0;
    GSource* w2 = WatchFd(c.sameContext ? a : b, second.r, [&] { gotSecond += Drain(second.r); });
    second.Poke();
    TurnUntil(runner, [&] { return gotSecond == 1; });
    EXPECT_EQ(gotSecond, 1);
    if (!c.sameContext) {
      g_source_destroy(w1);
      g_source_unref(w1);
    }
    for (int i = 0; i < 3; ++i) runner.RunOnce(0);
    second.Poke();
    TurnUntil(runner, [&] { return gotSecond == 2; });
    EXPECT_EQ(gotSecond, 2) << "the old context's release took the new registration";
    g_source_destroy(w2);
    g_source_unref(w2);
    runner.Remove(a);
    runner.Remove(b);
    g_main_context_unref(a);
    g_main_context_unref(b);
  }
}

TEST(LoopRunner, AContextRemovedFromItsOwnDispatchIsReleasedAfterTheTurn) {
  LoopRunner runner;
  GMainContext* c = NewContext();
  runner.Add(c);
  Pipe p;
  int got = 0;
  GSource* w = WatchFd(c, p.r, [&] {
    Drain(p.r);
    ++got;
    runner.Remove(c);  // as an agent's last connection freed inside its own callback would
  });
  p.Poke();
  TurnUntil(runner, [&] { return got == 1; });
  EXPECT_EQ(got, 1);
  // No longer driven: a further event is not dispatched.
  p.Poke();
  for (int i = 0; i < 3; ++i) runner.RunOnce(5);
  EXPECT_EQ(got, 1);
  EXPECT_FALSE(g_main_context_is_owner(c)) << "the runner still holds the context";
  g_source_destroy(w);
  g_source_unref(w);
  g_main_context_unref(c);
}

}  // namespace
