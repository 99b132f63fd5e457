#pragma once
// A fixed-size pool of persistent worker threads. Run(f) calls f(k) for
// k = 0 .. size()-1, each on its own worker, and returns when all are done;
// the calling thread takes share 0, so a pool of size 1 starts no thread.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tovra::base {

class WorkerPool {
 public:
  explicit WorkerPool(int size);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  int size() const { return size_; }

  // Runs job(k) for every worker k concurrently; not reentrant.
  void Run(const std::function<void(int)>& job);

 private:
  void Loop(int k);

  int size_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable start_cv_, done_cv_;
  const std::function<void(int)>* job_ = nullptr;
  uint64_t generation_ = 0;
  int pending_ = 0;
  bool stop_ = false;
};

// The number of processors the calling thread may run on (its CPU
// affinity; all processors when that cannot be read).
int NumProcessors();

}  // namespace tovra::base
