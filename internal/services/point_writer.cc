/*
 * Runs a fixed set of threads, each draining its own bounded queue into one shared sink. Submit
 * picks the queue by hashing the first point's ID and blocks while it is full; Run takes one job
 * at a time, so a queue's jobs reach the sink in order. With several lanes the sink can be running
 * on several threads at once.
 */
#include "internal/services/point_writer.h"

#include <functional>

namespace internal::services {

PointWriter::PointWriter(int lanes, size_t perLane, Sink sink)
    : perLane_(perLane == 0 ? 1 : perLane), sink_(std::move(sink)) {
  if (lanes < 1) lanes = 1;
  for (int i = 0; i < lanes; ++i) lanes_.push_back(std::make_unique<Lane>());
  for (auto& l : lanes_) {
    Lane* lane = l.get();
    lane->thread = std::jthread([this, lane] { Run(*lane); });
  }
}

PointWriter::~PointWriter() {
  // Each lane is told to stop before the first join, so they drain side by side and not one after
  // another.
  for (auto& l : lanes_) {
    {
      std::lock_guard lock(l->mu);
      l->stop = true;
    }
    l->notEmpty.notify_all();
    l->notFull.notify_all();
  }
  for (auto& l : lanes_) {
    if (l->thread.joinable()) l->thread.join();
  }
}

void PointWriter::Submit(const base::Context& ctx,
                         std::vector<sdk::driver::entity::Point> points) {
  if (points.empty()) return;
  Lane& lane = *lanes_[std::hash<std::string>{}(points.front().ID) % lanes_.size()];
  {
    std::unique_lock lock(lane.mu);
    lane.notFull.wait(lock, [&] { return lane.jobs.size() < perLane_ || lane.stop; });
    lane.jobs.push_back(Job{ctx, std::move(points)});
  }
  lane.notEmpty.notify_one();
}

void PointWriter::Run(Lane& lane) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(lane.mu);
      lane.notEmpty.wait(lock, [&] { return !lane.jobs.empty() || lane.stop; });
      // Stopping still writes what was handed over: those points were parsed already.
      if (lane.jobs.empty()) return;
      job = std::move(lane.jobs.front());
      lane.jobs.pop_front();
    }
    lane.notFull.notify_one();
    // Outside the lock, so that Submit can queue more while the sink waits.
    sink_(job.ctx, job.points);
  }
}

}  // namespace internal::services
