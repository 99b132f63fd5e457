#pragma once
// Test support for SR builds without model runs: a small layered grid, a
// calculator whose replies are known numbers, a runner whose replies arrive
// out of issuing order, and file helpers. Header-only; tests and benchmarks.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/run/domain.h"
#include "core/testing/testgrid.h"
#include "sr/build.h"

namespace tovra::sr::testing {

// A grid of nx × ny coarse cells of 1000 m from the origin, nz layers of
// 100 + 50 k m, the cells of the coarse column (0, 0) split 2 × 2 in the
// layers below refineLayers; meteorology that gives plumes no rise.
inline std::unique_ptr<Tovra> SmallGrid(const Mechanism& m, int nz = 4, int refineLayers = 1000,
                                        int nx = 3, int ny = 2) {
  auto d = std::make_unique<Tovra>();
  testgrid::Layout s;
  s.nx = nx;
  s.ny = ny;
  s.nz = nz;
  s.ri0 = 0;
  s.ri1 = 1;
  s.rj0 = 0;
  s.rj1 = 1;
  s.refine = 2;
  s.refineLayers = refineLayers;
  s.fill = [](Cell& c) {
    c.Temperature = 290 - 0.5 * c.Layer;
    c.WindSpeed = 3 + c.Layer;
    c.WindSpeedInverse = 1 / c.WindSpeed;
    c.WindSpeedMinusThird = std::pow(c.WindSpeed, -1.0 / 3);
    c.WindSpeedMinusOnePointFour = std::pow(c.WindSpeed, -1.4);
    c.Kzz = 1 + c.Layer;
  };
  testgrid::Build(*d, s, m.Len());
  return d;
}

// The value a stub reply holds for product k (position in kProducts) at
// receptor r of the run of row; exact in 32-bit floats.
inline double StubValue(int row, int k, int r) { return row * 100 + k * 10 + r * 0.25 + 0.5; }

// A calculator that replies StubValue for `receptors` receptors, or fails
// as told: fail(row) gives an error to return, or "" for none.
class StubCalculator final : public Calculator {
 public:
  explicit StubCalculator(int receptors) : receptors_(receptors) {}
  std::function<std::string(int row)> fail;
  std::function<int(int row)> length;   // values per product; receptors when null
  std::function<int(int row)> echoRow;  // the Row of the reply; the request's when null
  std::atomic<int> calls{0};

  Status Init() override { return Status(); }
  Status Calculate(const IOData& in, IOData& out) override {
    ++calls;
    if (fail) {
      const std::string e = fail(in.Row);
      if (!e.empty()) return Error(e);
    }
    out = Reply(in, length ? length(in.Row) : receptors_);
    if (echoRow) out.Row = echoRow(in.Row);
    return Status();
  }
  static IOData Reply(const IOData& in, int n) {
    IOData out;
    out.Row = in.Row;
    out.Layer = in.Layer;
    for (size_t k = 0; k < kProducts.size(); ++k) {
      std::vector<double>& v = out.Output[std::string(kProducts[k])];
      for (int r = 0; r < n; ++r) v.push_back(StubValue(in.Row, static_cast<int>(k), r));
    }
    return out;
  }

 private:
  int receptors_;
};

// A runner whose replies arrive late and out of issuing order: the reply of
// the i-th issued run comes after (2 - i % 3) × delay, each from a thread of
// its own; fail(row) makes a reply an error. Completion order is recorded.
class ShuffledRunner final : public Runner {
 public:
  ShuffledRunner(int receptors, int capacity, std::chrono::milliseconds delay)
      : receptors_(receptors), capacity_(capacity), delay_(delay) {}
  ~ShuffledRunner() override { Shutdown(); }
  std::function<std::string(int row)> fail;

  Result<std::shared_ptr<Resulter>> Issue(IOData payload) override {
    auto r = std::make_shared<Pending>();
    const int i = issued_++;
    threads_.emplace_back([this, r, payload = std::move(payload), i] {
      std::this_thread::sleep_for(delay_ * (2 - i % 3));
      const std::string e = fail ? fail(payload.Row) : "";
      {
        std::lock_guard<std::mutex> lock(mu_);
        completed_.push_back(payload.Row);
      }
      if (!e.empty()) {
        r->p.set_value(Error(e));
      } else {
        r->p.set_value(StubCalculator::Reply(payload, receptors_));
      }
    });
    return std::shared_ptr<Resulter>(r);
  }
  int QueueCapacity() const override { return capacity_; }
  void Shutdown() override {
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
    shutdowns_++;
  }
  std::vector<int> Completed() {
    std::lock_guard<std::mutex> lock(mu_);
    return completed_;
  }
  int Shutdowns() const { return shutdowns_; }

 private:
  struct Pending : Resulter {
    std::promise<tovra::Result<IOData>> p;
    std::shared_future<tovra::Result<IOData>> f = p.get_future().share();
    tovra::Result<IOData> Result() override { return f.get(); }
  };
  int receptors_, capacity_;
  std::chrono::milliseconds delay_;
  int issued_ = 0;
  std::atomic<int> shutdowns_{0};
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::vector<int> completed_;
};

// The bytes of a file.
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fresh scratch directory for the running test.
inline std::filesystem::path ScratchDir(const std::string& name) {
  const std::filesystem::path p = std::filesystem::temp_directory_path() /
                                  ("tovra_sr_" + name + "_" + std::to_string(::getpid()));
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

}  // namespace tovra::sr::testing
