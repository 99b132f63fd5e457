#include "core/run/cellstore.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "base/fatal.h"

namespace tovra {

namespace {

constexpr uint32_t kNone = UINT32_MAX;

size_t roundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

}  // namespace

CellStore::~CellStore() {
  for (Chunk& ch : chunks_) dropChunk(ch);
}

CellStore::CellStore(CellStore&& o) noexcept
    : chunks_(std::move(o.chunks_)),
      live_(std::move(o.live_)),
      free_(std::move(o.free_)),
      used_(o.used_),
      live_count_(o.live_count_),
      ns_(o.ns_),
      flip_(std::move(o.flip_)) {
  o.chunks_.clear();
  o.live_.clear();
  o.free_.clear();
  o.used_ = 0;
  o.live_count_ = 0;
  o.ns_ = -1;
  o.flip_ = std::make_unique<std::ptrdiff_t>(0);
}

CellStore& CellStore::operator=(CellStore&& o) noexcept {
  if (this != &o) {
    for (Chunk& ch : chunks_) dropChunk(ch);
    chunks_ = std::move(o.chunks_);
    live_ = std::move(o.live_);
    free_ = std::move(o.free_);
    used_ = o.used_;
    live_count_ = o.live_count_;
    ns_ = o.ns_;
    flip_ = std::move(o.flip_);
    o.chunks_.clear();
    o.live_.clear();
    o.free_.clear();
    o.used_ = 0;
    o.live_count_ = 0;
    o.ns_ = -1;
    o.flip_ = std::make_unique<std::ptrdiff_t>(0);
  }
  return *this;
}

void CellStore::setSpecies(int numSpecies) {
  if (ns_ < 0) {
    if (numSpecies < 0) base::Fatal("tovra: CellStore: negative species count");
    ns_ = numSpecies;
  } else if (numSpecies != ns_) {
    base::Fatal("tovra: CellStore: a cell of " + std::to_string(numSpecies) +
                " species in a domain of " + std::to_string(ns_));
  }
}

void CellStore::addChunk() {
  Chunk ch;
  const size_t cellBytes = roundUp(kChunk * sizeof(Cell), 64);
  const size_t rowBytes = 3 * kChunk * static_cast<size_t>(ns_) * sizeof(double);
  ch.bytes = cellBytes + rowBytes;
  ch.mem = mmap(nullptr, ch.bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (ch.mem == MAP_FAILED) throw std::bad_alloc();
  ch.cells = static_cast<Cell*>(ch.mem);
  for (size_t i = 0; i < kChunk; ++i) new (ch.cells + i) Cell();
  ch.rows = reinterpret_cast<double*>(static_cast<char*>(ch.mem) + cellBytes);
  chunks_.push_back(ch);
}

void CellStore::dropChunk(Chunk& ch) {
  if (ch.mem == nullptr) return;
  for (size_t i = 0; i < kChunk; ++i) ch.cells[i].~Cell();
  munmap(ch.mem, ch.bytes);
  ch = Chunk();
}

size_t CellStore::Bytes() const {
  size_t b = 0;
  for (const Chunk& ch : chunks_) b += ch.bytes;
  return b;
}

size_t CellStore::takeSlot() {
  size_t s;
  if (!free_.empty()) {
    s = free_.back();
    free_.pop_back();
  } else {
    if (used_ == chunks_.size() * kChunk) addChunk();
    s = used_++;
    live_.push_back(0);
  }
  live_[s] = 1;
  ++live_count_;
  return s;
}

void CellStore::bind(Cell& c, size_t s, bool copy) {
  const size_t ns = static_cast<size_t>(ns_);
  double* ci = ciRow(s);
  double* cf = cfRow(s);
  if (copy) {
    if (c.Ci.size() != ns || c.Cf.size() != ns) {
      base::Fatal("tovra: CellStore: cell " + c.String() + " holds " + std::to_string(c.Ci.size()) +
                  " and " + std::to_string(c.Cf.size()) +
                  " concentrations; the domain's cells hold " + std::to_string(ns));
    }
    const SpeciesList& cci = c.Ci;
    const SpeciesList& ccf = c.Cf;
    // The lists may be these rows already.
    if (ns > 0) {
      std::memmove(ci, cci.data(), ns * sizeof(double));
      std::memcpy(ci + kChunk * ns, ci, ns * sizeof(double));
      std::memmove(cf, ccf.data(), ns * sizeof(double));
    }
  }
  c.Ci.release();
  c.Ci.p_ = ci;
  c.Ci.flip_ = flip_.get();
  c.Ci.n_ = static_cast<uint32_t>(ns);
  c.Ci.mode_ = SpeciesList::kBound;
  c.Cf.release();
  c.Cf.p_ = cf;
  c.Cf.n_ = static_cast<uint32_t>(ns);
  c.Cf.mode_ = SpeciesList::kBound;
  c.slot_ = static_cast<uint32_t>(s);
}

Cell* CellStore::Adopt(std::unique_ptr<Cell> c, int numSpecies) {
  setSpecies(numSpecies);
  const size_t s = takeSlot();
  Cell* dst = slotCell(s);
  *dst = std::move(*c);
  c.reset();
  bind(*dst, s, true);
  return dst;
}

Cell* CellStore::Make(int numSpecies) {
  setSpecies(numSpecies);
  const size_t s = takeSlot();
  Cell* dst = slotCell(s);
  const size_t ns = static_cast<size_t>(ns_);
  std::fill(ciRow(s), ciRow(s) + ns, 0.0);
  std::fill(ciRow(s) + kChunk * ns, ciRow(s) + kChunk * ns + ns, 0.0);
  std::fill(cfRow(s), cfRow(s) + ns, 0.0);
  bind(*dst, s, false);
  return dst;
}

void CellStore::Bind(Cell* c) {
  if (!Holds(c)) base::Fatal("tovra: CellStore: binding a cell it does not hold");
  bind(*c, c->slot_, true);
}

bool CellStore::Holds(const Cell* c) const {
  if (c == nullptr) return false;
  const size_t s = c->slot_;
  return s < used_ && live_[s] && slotCell(s) == c;
}

void CellStore::clearSlot(size_t s) {
  *slotCell(s) = Cell();
  live_[s] = 0;
  --live_count_;
  free_.push_back(static_cast<uint32_t>(s));
}

std::unique_ptr<Cell> CellStore::Release(Cell* c) {
  if (!Holds(c)) base::Fatal("tovra: CellStore: releasing a cell it does not hold");
  auto out = std::make_unique<Cell>();
  const SpeciesList& ci = c->Ci;
  const SpeciesList& cf = c->Cf;
  const std::vector<double> civ = ci, cfv = cf;
  const size_t s = c->slot_;
  *out = std::move(*c);
  out->Ci = SpeciesList();
  out->Cf = SpeciesList();
  out->Ci = civ;
  out->Cf = cfv;
  out->slot_ = 0;
  clearSlot(s);
  return out;
}

void CellStore::Free(Cell* c) {
  if (!Holds(c)) base::Fatal("tovra: CellStore: freeing a cell it does not hold");
  clearSlot(c->slot_);
}

double* CellStore::NextCi(Cell& c) {
  SpeciesList& l = c.Ci;
  return l.p_ + (*l.flip_ == 0 ? static_cast<std::ptrdiff_t>(kChunk) * l.n_ : 0);
}

void CellStore::moveSlot(size_t from, size_t to) {
  const size_t ns = static_cast<size_t>(ns_);
  Cell& dst = *slotCell(to);
  dst = std::move(*slotCell(from));
  std::memcpy(ciRow(to), ciRow(from), ns * sizeof(double));
  std::memcpy(ciRow(to) + kChunk * ns, ciRow(from) + kChunk * ns, ns * sizeof(double));
  std::memcpy(cfRow(to), cfRow(from), ns * sizeof(double));
  bind(dst, to, false);
}

void CellStore::Arrange(const std::vector<Cell*>& order,
                        const std::function<void(const NewAddress&)>& mend) {
  const size_t n = order.size();
  if (n != live_count_) {
    base::Fatal("tovra: CellStore: arranging " + std::to_string(n) + " cells of " +
                std::to_string(live_count_));
  }
  if (used_ == 0) return;
  std::vector<uint32_t> target(used_, kNone);
  for (size_t i = 0; i < n; ++i) {
    const Cell* c = order[i];
    if (!Holds(c) || target[c->slot_] != kNone) {
      base::Fatal("tovra: CellStore: arranging a cell that is not in the store, or twice");
    }
    target[c->slot_] = static_cast<uint32_t>(i);
  }
  const NewAddress newAddress = [this, &target](const Cell* c) -> Cell* {
    if (!Holds(c)) base::Fatal("tovra: CellStore: a reference to a cell outside the store");
    return slotCell(target[c->slot_]);
  };
  mend(newAddress);
  for (size_t s = 0; s < used_; ++s) {
    if (!live_[s]) continue;
    Cell& c = *slotCell(s);
    for (NeighborList* l :
         {&c.west, &c.east, &c.south, &c.north, &c.below, &c.above, &c.groundLevel}) {
      for (CellRef& r : *l) r.cell = newAddress(r.cell);
    }
  }

  // Move: first the chains that end in a free slot below n, from their end,
  // then the cycles, with one cell and its rows set aside.
  std::vector<uint32_t> source(n);
  for (size_t s = 0; s < used_; ++s) {
    if (target[s] != kNone) source[target[s]] = static_cast<uint32_t>(s);
  }
  std::vector<uint8_t> done(n, 0);
  for (size_t t = 0; t < n; ++t) {
    if (live_[t] || done[t]) continue;
    size_t cur = t;
    for (;;) {
      const size_t s = source[cur];
      moveSlot(s, cur);
      done[cur] = 1;
      if (s >= n) break;
      cur = s;
    }
  }
  const size_t ns = static_cast<size_t>(ns_);
  std::vector<double> asideRows(3 * ns);
  for (size_t t = 0; t < n; ++t) {
    if (done[t]) continue;
    if (source[t] == t) {
      done[t] = 1;
      continue;
    }
    Cell aside = std::move(*slotCell(t));
    std::memcpy(asideRows.data(), ciRow(t), ns * sizeof(double));
    std::memcpy(asideRows.data() + ns, ciRow(t) + kChunk * ns, ns * sizeof(double));
    std::memcpy(asideRows.data() + 2 * ns, cfRow(t), ns * sizeof(double));
    size_t cur = t;
    for (;;) {
      const size_t s = source[cur];
      done[cur] = 1;
      if (s == t) {
        Cell& dst = *slotCell(cur);
        dst = std::move(aside);
        std::memcpy(ciRow(cur), asideRows.data(), ns * sizeof(double));
        std::memcpy(ciRow(cur) + kChunk * ns, asideRows.data() + ns, ns * sizeof(double));
        std::memcpy(cfRow(cur), asideRows.data() + 2 * ns, ns * sizeof(double));
        bind(dst, cur, false);
        break;
      }
      moveSlot(s, cur);
      cur = s;
    }
  }

  // Slots from n on are empty now.
  for (size_t s = n; s < used_; ++s) *slotCell(s) = Cell();
  const size_t keep = (n + kChunk - 1) / kChunk;
  for (size_t k = keep; k < chunks_.size(); ++k) dropChunk(chunks_[k]);
  chunks_.resize(keep);
  used_ = n;
  live_.assign(n, 1);
  free_.clear();

  // Emission-flux lists of zeros share one row.
  for (size_t s = 0; s < n; ++s) {
    SpeciesList& e = slotCell(s)->EmisFlux;
    if (e.mode_ != SpeciesList::kOwned || e.n_ == 0 || e.n_ > SpeciesList::kMaxShared) continue;
    bool zero = true;
    for (size_t i = 0; i < e.n_ && zero; ++i) {
      uint64_t bits;
      std::memcpy(&bits, e.p_ + i, sizeof bits);
      zero = bits == 0;
    }
    if (!zero) continue;
    const uint32_t len = e.n_;
    e.release();
    e.n_ = len;
    e.mode_ = SpeciesList::kZeros;
  }
}

}  // namespace tovra
