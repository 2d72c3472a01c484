#include "desktop/atk/atk_bridge.h"

#include <errno.h>  // program_invocation_short_name

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "desktop/atk/atk_library.h"
#include "desktop/atk/atk_objects.h"
#include "desktop/atk/atk_status.h"
#include "desktop/bus/session_bus.h"
#include "process/threads.h"

namespace desktop::atk {

// What the main thread and the accessibility thread share. The mutex
// guards every member below it; `connected` is read without it.
struct Accessibility::Shared {
  std::function<void()> wake;
  std::string address;  // the session bus
  std::optional<process::StopSignal> stop;  // raised once the thread should end
  std::atomic<bool> connected{false};
  std::thread thread;

  std::mutex mutex;
  std::condition_variable ended;
  bool stopping = false;  // once set, `wake` is called no more
  bool finished = false;  // the thread has done its last use of this
  GMainLoop* loop = nullptr;  // set while the GLib loop runs (or is about to)
  const atk::AtkLibrary* lib = nullptr;
  atk::ObjectTree* objects = nullptr;  // used on the accessibility thread only
  std::optional<ui::AccessibleTree> pending;
  bool applyQueued = false;
  std::vector<AccessibilityBridge::Press> presses;
  bool describe = false;
};

namespace {

using Shared = Accessibility::Shared;

// How long the owner waits for the thread to end before leaving it behind.
constexpr std::chrono::milliseconds leaveBehindAfter{300};

std::atomic<bool> threadLeftBehind{false};

// Sleeps until the desktop has accessibility on (true) or the thread should
// end, the bus is gone or refused us (false). Nothing is printed, so the
// reason of a refused connection goes no further.
bool waitUntilEnabled(Shared& shared) {
  const auto watch = atk::StatusWatch::open(shared.address);
  return watch && (*watch)->waitUntilEnabled(*shared.stop);
}

gboolean applyPending(gpointer data) {
  auto& shared = *static_cast<Shared*>(data);
  std::optional<ui::AccessibleTree> tree;
  {
    const std::lock_guard lock(shared.mutex);
    tree.swap(shared.pending);
    shared.applyQueued = false;
  }
  if (tree) shared.objects->apply(std::move(*tree));
  return G_SOURCE_REMOVE;
}

gboolean quitLoop(gpointer data) {
  auto& shared = *static_cast<Shared*>(data);
  shared.lib->g_main_loop_quit(shared.loop);
  return G_SOURCE_REMOVE;
}

// Stamped as it comes, before the lock: the main thread may hold it for a
// moment, and a press is judged by when it came, however long after that
// the loop takes it (a loop that slept takes it only when woken).
void requestPress(Shared& shared, std::uint64_t button) {
  const ui::Clock::time_point at = ui::Clock::now();
  const std::lock_guard lock(shared.mutex);
  if (shared.stopping) return;
  shared.presses.push_back({button, at});
  shared.wake();
}

void finish(Shared& shared) {
  {
    const std::lock_guard lock(shared.mutex);
    shared.finished = true;
  }
  shared.ended.notify_all();
}

// The accessibility thread.
void serve(Shared& shared) {
  if (!waitUntilEnabled(shared)) return;
  const auto& loaded = atk::atkLibrary();
  if (!loaded) return;  // without the libraries, no accessibility; nothing is printed
  const atk::AtkLibrary* const lib = *loaded;
  atk::ObjectTree objects(*lib, program_invocation_short_name,
                          [&shared](std::uint64_t button) { requestPress(shared, button); });
  // Registers the root with the accessibility bus; it runs its D-Bus
  // traffic on this thread's (the default) GLib main context.
  if (lib->atk_bridge_adaptor_init(nullptr, nullptr) != 0) return;
  GMainLoop* loop = lib->g_main_loop_new(nullptr, false);
  bool stopping = false;
  {
    const std::lock_guard lock(shared.mutex);
    stopping = shared.stopping;
    shared.lib = lib;
    shared.objects = &objects;
    shared.loop = loop;
    shared.describe = true;
  }
  if (!stopping) {
    {
      const std::lock_guard lock(shared.mutex);
      if (!shared.stopping) {
        shared.connected = true;
        shared.wake();
      }
    }
    lib->g_main_loop_run(loop);
  }
  shared.connected = false;
  {
    const std::lock_guard lock(shared.mutex);
    shared.objects = nullptr;
    shared.loop = nullptr;
  }
  lib->atk_bridge_adaptor_cleanup();
  lib->g_main_loop_unref(loop);
}

void run(Shared& shared) {
  serve(shared);
  finish(shared);
}

}  // namespace

std::expected<std::unique_ptr<Accessibility>, std::string> Accessibility::start(
    std::function<void()> wake) {
  auto shared = std::make_unique<Shared>();
  shared->address = bus::sessionAddress();
  if (shared->address.empty()) return std::unexpected("no session bus");
  shared->wake = std::move(wake);
  auto stop = process::StopSignal::make();
  if (!stop) return std::unexpected(std::move(stop.error()));
  shared->stop = std::move(*stop);
  Shared& s = *shared;
  auto started = process::startWithSignalsBlocked("the accessibility thread", [&s] { run(s); });
  if (!started) return std::unexpected(std::move(started.error()));
  shared->thread = std::move(*started);
  return std::unique_ptr<Accessibility>(new Accessibility(std::move(shared)));
}

Accessibility::Accessibility(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {}

Accessibility::~Accessibility() {
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    if (shared_->loop) shared_->lib->g_idle_add(quitLoop, shared_.get());
  }
  shared_->stop->raise();
  std::unique_lock lock(shared_->mutex);
  if (shared_->ended.wait_for(lock, leaveBehindAfter, [this] { return shared_->finished; })) {
    lock.unlock();
    shared_->thread.join();
    return;
  }
  // Stuck in a call of the bridge's own (libatk-bridge waits up to 25 s
  // for the accessibility bus): left behind, with what it uses, so that
  // closing the window still ends the process at once.
  lock.unlock();
  shared_->thread.detach();
  [[maybe_unused]] Shared* const stuck = shared_.release();
  threadLeftBehind = true;
}

bool Accessibility::leftBehind() { return threadLeftBehind; }

bool Accessibility::connected() const { return shared_->connected; }

void Accessibility::publish(ui::AccessibleTree tree) {
  if (!connected() || (last_ && *last_ == tree)) return;
  last_.emplace(tree);
  const std::lock_guard lock(shared_->mutex);
  shared_->pending.emplace(std::move(tree));
  if (shared_->loop && !shared_->applyQueued) {
    shared_->applyQueued = true;
    shared_->lib->g_idle_add(applyPending, shared_.get());
  }
}

Accessibility::Requests Accessibility::takeRequests() {
  const std::lock_guard lock(shared_->mutex);
  Requests requests;
  requests.presses.swap(shared_->presses);
  requests.describe = std::exchange(shared_->describe, false);
  return requests;
}

}  // namespace desktop::atk
