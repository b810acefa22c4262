#include "base/task_queue.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread_name.h"

namespace base {

namespace {

struct Task {
  std::function<void()> run;
  std::function<void()> dropped;
};

}  // namespace

// Shared by the queue and its workers: a worker may outlive the TaskQueue object when that
// object is destroyed by one of its own tasks.
struct TaskQueue::State {
  explicit State(Options o) : options(o) {}

  const Options options;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Task> tasks;            // guarded by mu
  std::vector<std::thread> workers;  // guarded by mu
  size_t idle = 0;                   // guarded by mu: workers waiting for a task
  bool stopped = false;              // guarded by mu

  static void Work(const std::shared_ptr<State>& s) {
    if (!s->options.name.empty()) NameThisThread(s->options.name);
    std::unique_lock lock(s->mu);
    for (;;) {
      ++s->idle;
      const auto ready = [&] { return s->stopped || !s->tasks.empty(); };
      bool woken = true;
      if (s->options.idle_timeout.count() > 0) {
        woken = s->cv.wait_for(lock, s->options.idle_timeout, ready);
      } else {
        s->cv.wait(lock, ready);
      }
      --s->idle;
      if (!woken) {
        // Idle too long: this worker leaves the queue. Detached, as nobody joins a worker
        // that is gone; all it does after this is return, holding nothing but the state.
        const auto self = std::this_thread::get_id();
        auto it = std::find_if(s->workers.begin(), s->workers.end(),
                               [&](const std::thread& t) { return t.get_id() == self; });
        if (it != s->workers.end()) {
          it->detach();
          s->workers.erase(it);
        }
        return;
      }
      if (s->tasks.empty()) return;  // stopped
      Task task = std::move(s->tasks.front());
      s->tasks.pop_front();
      lock.unlock();
      task.run();
      // What the task holds is released before Join can return.
      task = Task{};
      lock.lock();
    }
  }
};

TaskQueue::TaskQueue(Options options) : state_(std::make_shared<State>(options)) {
  state_->workers.reserve(options.threads);
}

TaskQueue::~TaskQueue() { Join(); }

bool TaskQueue::Push(std::function<void()> run, std::function<void()> dropped) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.stopped || s.tasks.size() >= s.options.capacity) return false;
  s.tasks.push_back(Task{std::move(run), std::move(dropped)});
  if (s.idle >= s.tasks.size() || s.workers.size() >= s.options.threads) {
    s.cv.notify_one();
    return true;
  }
  try {
    s.workers.emplace_back([state = state_] { State::Work(state); });
  } catch (const std::exception&) {
    if (s.workers.empty()) {  // nobody would ever take it
      s.tasks.pop_back();
      return false;
    }
    s.cv.notify_one();
  }
  return true;
}

size_t TaskQueue::Workers() const {
  std::lock_guard lock(state_->mu);
  return state_->workers.size();
}

void TaskQueue::Stop() {
  State& s = *state_;
  std::deque<Task> left;
  {
    std::lock_guard lock(s.mu);
    s.stopped = true;
    left.swap(s.tasks);
  }
  s.cv.notify_all();
  for (Task& task : left) {
    if (task.dropped) task.dropped();
  }
}

void TaskQueue::Join() {
  Stop();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(state_->mu);
    workers.swap(state_->workers);
  }
  for (std::thread& t : workers) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // the caller's own worker: it ends when this task returns
    } else {
      t.join();
    }
  }
}

}  // namespace base
