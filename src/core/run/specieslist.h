#pragma once
// The per-species values of a cell (Ci, Cf, EmisFlux), and its other lists
// of values (population, mortality, baseline): a list of 64-bit floats with
// the interface of a small vector.
//
// A cell made on its own keeps its values in storage of its own. A cell in a
// domain keeps Ci and Cf in the domain's cell store (core/run/cellstore.h),
// in rows laid out in the order of the cell passes: one row of Cf and two of
// Ci, the start-of-step values that a pass reads and the next step's start
// values that the folded emission step writes. Which of the two Ci rows is
// current is the store's: one switch between passes changes every cell's
// Ci. The size of a list in a store is the mechanism's species count and
// never changes.
//
// A list not in a store holding nothing but zeros may share one read-only
// row of zeros; the first access through a non-const reference (data(),
// operator[], begin()) gives it storage of its own first, so a shared list
// reads and writes like any other.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <vector>

namespace tovra {

class CellStore;

class SpeciesList {
 public:
  SpeciesList() = default;
  SpeciesList(std::initializer_list<double> v) { assign(v.begin(), v.end()); }
  // Copies the values into storage of its own (a copy of a list sharing the
  // row of zeros shares it too).
  SpeciesList(const SpeciesList& o) { copyFrom(o); }
  // Takes o's storage (or its place in a store); o is left empty.
  SpeciesList(SpeciesList&& o) noexcept { take(o); }
  ~SpeciesList() { release(); }

  // Value assignments: a list of the same size keeps its storage (its place
  // in a store included); another size gives it storage of its own, which a
  // list in a store may not take (that ends the run).
  SpeciesList& operator=(const SpeciesList& o) {
    if (this != &o) copyFrom(o);
    return *this;
  }
  SpeciesList& operator=(std::initializer_list<double> v) {
    assign(v.begin(), v.end());
    return *this;
  }
  SpeciesList& operator=(const std::vector<double>& v) {
    assign(v.data(), v.data() + v.size());
    return *this;
  }
  // Takes o's storage, as the move constructor does.
  SpeciesList& operator=(SpeciesList&& o) noexcept {
    if (this != &o) {
      release();
      take(o);
    }
    return *this;
  }
  void assign(size_t n, double v);
  // n zeros: a list not in a store, of at most kMaxShared values, shares the
  // row of zeros instead of taking storage of its own.
  void assignZeros(size_t n);
  void assign(const double* first, const double* last);

  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const double* data() const { return mode_ == kZeros ? zeros() : p_ + (flip_ ? *flip_ : 0); }
  double* data() {
    if (mode_ == kZeros) materialize();
    return p_ + (flip_ ? *flip_ : 0);
  }
  const double& operator[](size_t i) const { return data()[i]; }
  double& operator[](size_t i) { return data()[i]; }
  const double* begin() const { return data(); }
  const double* end() const { return data() + n_; }
  double* begin() { return data(); }
  double* end() { return data() + n_; }

  operator std::vector<double>() const { return std::vector<double>(begin(), end()); }
  // Whether the list shares the row of zeros.
  bool sharesZeros() const { return mode_ == kZeros; }

  friend bool operator==(const SpeciesList& a, const SpeciesList& b) {
    return equal(a, b.begin(), b.size());
  }
  friend bool operator==(const SpeciesList& a, const std::vector<double>& b) {
    return equal(a, b.data(), b.size());
  }

 private:
  friend class CellStore;
  enum Mode : uint8_t {
    kOwned,  // p_ is storage of its own (or null when empty)
    kBound,  // p_ is a row of a cell store (plus *flip_ for Ci)
    kZeros,  // the shared row of zeros
  };
  // The longest list that may share the row of zeros.
  static constexpr size_t kMaxShared = 64;
  static const double* zeros();
  static bool equal(const SpeciesList& a, const double* b, size_t n);
  void materialize();
  void copyFrom(const SpeciesList& o) {
    if (o.mode_ == kZeros && mode_ != kBound) {
      assignZeros(o.n_);
    } else {
      assign(o.begin(), o.end());
    }
  }
  void release() {
    if (mode_ == kOwned) delete[] p_;
    p_ = nullptr;
    flip_ = nullptr;
    n_ = 0;
    mode_ = kOwned;
  }
  void take(SpeciesList& o) {
    p_ = o.p_;
    flip_ = o.flip_;
    n_ = o.n_;
    mode_ = o.mode_;
    o.p_ = nullptr;
    o.flip_ = nullptr;
    o.n_ = 0;
    o.mode_ = kOwned;
  }

  double* p_ = nullptr;
  const std::ptrdiff_t* flip_ = nullptr;
  uint32_t n_ = 0;
  Mode mode_ = kOwned;
};

std::ostream& operator<<(std::ostream& os, const SpeciesList& l);

}  // namespace tovra
