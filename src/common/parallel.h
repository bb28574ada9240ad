#pragma once

// Splitting a long run of independent work over the machine's threads.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/error.h"

namespace velmora::parallel {

namespace detail {

// How many threads `count` items deserve at `minPerThread` each, at most the
// machine's.
inline size_t threadsFor(size_t count, size_t minPerThread) {
  return std::clamp<size_t>(count / std::max<size_t>(minPerThread, 1), 1,
                            std::max(1u, std::thread::hardware_concurrency()));
}

// Runs `work` over [0, count) in a few chunks for each of `threads` threads:
// `helpers(run)` must have `run` called on threads - 1 other threads and
// return once they are done; the caller's thread runs it too. Chunks are taken
// in turn by whichever thread is free, so that a thread the machine holds back
// delays the others little. The answer is the failure of the lowest chunk
// that failed, so that the first failing item in order is the one reported.
template <class Work, class Helpers>
Status runChunks(size_t count, size_t minPerThread, size_t threads, Work& work, Helpers helpers) {
  constexpr size_t kChunksPerThread = 4;
  const size_t chunks = std::clamp<size_t>(count / std::max<size_t>(minPerThread, 1), threads,
                                           threads * kChunksPerThread);
  std::vector<Status> results(chunks);
  std::atomic<size_t> next{0};
  const std::function<void()> run = [&] {
    for (size_t c; (c = next.fetch_add(1)) < chunks;) {
      // A chunk that throws fails like one that returns its failure, so that
      // no thread ends with the exception and every chunk is waited for.
      try {
        results[c] = work(count * c / chunks, count * (c + 1) / chunks);
      } catch (const std::exception& e) {
        results[c] = Fail(e.what());
      } catch (...) {
        results[c] = Fail("unexpected failure");
      }
    }
  };
  helpers(run);
  for (Status& r : results) {
    if (!r) return r;
  }
  return Ok();
}

}  // namespace detail

// Runs `work(first, last)` over [0, count) in contiguous chunks, on several
// threads started for the purpose when there are at least `minPerThread`
// items for each (else on the caller's thread alone), and returns when every
// chunk is done. The answer is the failure of the lowest chunk that failed.
template <class Work>
Status ForEachChunk(size_t count, size_t minPerThread, Work work) {
  const size_t threads = detail::threadsFor(count, minPerThread);
  if (threads == 1) return work(size_t{0}, count);
  return detail::runChunks(count, minPerThread, threads, work,
                           [threads](const std::function<void()>& run) {
                             std::vector<std::jthread> others;
                             others.reserve(threads - 1);
                             for (size_t t = 1; t < threads; ++t) others.emplace_back(run);
                             run();
                           });
}

// Threads kept for many rounds of work, so that short rounds do not each start
// threads of their own (which costs more than the work of a small round).
// Rounds are run one at a time from one thread; the threads are started with
// the first round that needs them and stopped when the pool goes.
class Pool {
 public:
  Pool() = default;
  ~Pool() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // As parallel::ForEachChunk, on the pool's threads and the caller's.
  template <class Work>
  Status ForEachChunk(size_t count, size_t minPerThread, Work work) {
    const size_t threads = detail::threadsFor(count, minPerThread);
    if (threads == 1) return work(size_t{0}, count);
    return detail::runChunks(
        count, minPerThread, threads, work,
        [this, threads](const std::function<void()>& run) { runRound(threads - 1, run); });
  }

 private:
  // Has `run` called on `helpers` of the pool's threads and on this one.
  void runRound(size_t helpers, const std::function<void()>& run) {
    while (threads_.size() < helpers) {
      threads_.emplace_back([this, seen = round_] { serve(seen); });
    }
    {
      std::lock_guard lock(mu_);
      job_ = &run;
      wanted_ = helpers;
      busy_ = helpers;
      ++round_;
    }
    wake_.notify_all();
    run();
    std::unique_lock lock(mu_);
    done_.wait(lock, [this] { return busy_ == 0; });
    job_ = nullptr;
  }

  void serve(uint64_t seen) {
    const size_t index = [this] {
      std::lock_guard lock(mu_);
      return started_++;
    }();
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || round_ != seen; });
      if (stopping_) return;
      seen = round_;
      if (index >= wanted_) continue;
      const std::function<void()>* job = job_;
      lock.unlock();
      (*job)();
      lock.lock();
      if (--busy_ == 0) done_.notify_one();
    }
  }

  // Guards the fields below; the threads wait on wake_, the round's caller on
  // done_.
  std::mutex mu_;
  std::condition_variable wake_, done_;
  uint64_t round_ = 0;
  const std::function<void()>* job_ = nullptr;
  size_t wanted_ = 0;  // threads that take part in the round
  size_t busy_ = 0;    // of those, the ones not done yet
  size_t started_ = 0;
  bool stopping_ = false;
  // Declared last: destroyed (joined) first, while the state above lives.
  std::vector<std::jthread> threads_;
};

}  // namespace velmora::parallel
