#include "base/taskgroup.h"

#include <exception>
#include <optional>
#include <vector>

namespace tovra::base {

Status TaskGroup::Run(size_t n, const std::function<Status(size_t)>& task) {
  failed_.store(n, std::memory_order_relaxed);
  if (n == 0) return Ok();
  std::vector<std::optional<Error>> errors(n);
  std::vector<std::exception_ptr> thrown(n);
  std::atomic<size_t> next{0};
  // Lowers failed_ to i unless an earlier task failed already.
  auto fail = [this](size_t i) {
    size_t f = failed_.load(std::memory_order_relaxed);
    while (i < f && !failed_.compare_exchange_weak(f, i, std::memory_order_relaxed)) {
    }
  };
  pool_.Run([&](int) {
    for (;;) {
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      if (Cancelled(i)) continue;
      try {
        Status s = task(i);
        if (s.ok()) continue;
        errors[i] = s.error();
      } catch (...) {
        thrown[i] = std::current_exception();
      }
      fail(i);
    }
  });
  // Every task has ended (the pool's Run waits for all its workers).
  const size_t f = failed_.load(std::memory_order_relaxed);
  if (f >= n) return Ok();
  if (thrown[f]) std::rethrow_exception(thrown[f]);
  return *errors[f];
}

}  // namespace tovra::base
