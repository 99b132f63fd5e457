#include "core/run/specieslist.h"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>

#include "base/fatal.h"
#include "base/text.h"

namespace tovra {

const double* SpeciesList::zeros() {
  static const double kZeroRow[kMaxShared] = {};
  return kZeroRow;
}

bool SpeciesList::equal(const SpeciesList& a, const double* b, size_t n) {
  if (a.size() != n) return false;
  const double* x = a.data();
  for (size_t i = 0; i < n; ++i) {
    if (!(x[i] == b[i])) return false;
  }
  return true;
}

void SpeciesList::materialize() {
  double* own = new double[n_]();
  p_ = own;
  flip_ = nullptr;
  mode_ = kOwned;
}

void SpeciesList::assign(const double* first, const double* last) {
  const size_t n = static_cast<size_t>(last - first);
  if (n == n_ && mode_ != kZeros) {
    // Same size: the values go where the list keeps them. The source may be
    // this very list.
    if (n > 0) std::memmove(data(), first, n * sizeof(double));
    return;
  }
  if (mode_ == kBound) {
    base::Fatal("tovra: the species list of a cell in a domain holds " + std::to_string(n_) +
                " values and cannot take " + std::to_string(n));
  }
  double* own = n > 0 ? new double[n] : nullptr;
  if (n > 0) std::memcpy(own, first, n * sizeof(double));
  release();
  p_ = own;
  n_ = static_cast<uint32_t>(n);
}

void SpeciesList::assign(size_t n, double v) {
  if (n == n_ && mode_ != kZeros) {
    std::fill(data(), data() + n, v);
    return;
  }
  if (mode_ == kBound) {
    base::Fatal("tovra: the species list of a cell in a domain holds " + std::to_string(n_) +
                " values and cannot take " + std::to_string(n));
  }
  release();
  if (n > 0) {
    p_ = new double[n];
    std::fill(p_, p_ + n, v);
  }
  n_ = static_cast<uint32_t>(n);
}

void SpeciesList::assignZeros(size_t n) {
  if (mode_ == kBound || n == 0 || n > kMaxShared) {
    assign(n, 0.0);
    return;
  }
  release();
  n_ = static_cast<uint32_t>(n);
  mode_ = kZeros;
}

std::ostream& operator<<(std::ostream& os, const SpeciesList& l) {
  os << "[";
  for (size_t i = 0; i < l.size(); ++i) os << (i > 0 ? " " : "") << base::FormatG(l[i]);
  return os << "]";
}

}  // namespace tovra
