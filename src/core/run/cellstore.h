#pragma once
// The storage of a domain's cells.
//
// Every cell of a domain, interior or boundary, lives in a slot of the
// domain's store, and its Ci and Cf live in rows of the store beside it: one
// row of Cf and two of Ci, the current start-of-step values and the next
// step's, which the folded emission step of a pass writes (SwapCi makes the
// next ones current for every cell at once). Slots come in chunks that never
// move, so a cell keeps its address while cells come and go; a freed slot
// takes the next new cell.
//
// Arrange puts the cells in a given order (the domain's pass order) by
// moving them between slots in place, so that a pass walks records and rows
// in memory order. It mends the references that cells hold to each other
// (neighbour lists); the owner mends its own (cell lists, spatial index)
// through the new addresses it is given before anything moves. Cells move
// only then: every other operation leaves each cell where it is.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/run/cell.h"

namespace tovra {

class CellStore {
 public:
  // Cells per chunk.
  static constexpr size_t kChunk = 1024;

  CellStore() = default;
  ~CellStore();
  CellStore(CellStore&& o) noexcept;
  CellStore& operator=(CellStore&& o) noexcept;
  CellStore(const CellStore&) = delete;
  CellStore& operator=(const CellStore&) = delete;

  // Moves c into a free slot; its Ci and Cf, numSpecies values each (else
  // the run ends), go to the slot's rows. Returns the cell's new address.
  Cell* Adopt(std::unique_ptr<Cell> c, int numSpecies);
  // A new empty cell in a free slot, with numSpecies zeros in Ci and Cf.
  Cell* Make(int numSpecies);
  // Puts the Ci and Cf of a cell of this store (numSpecies values each, else
  // the run ends) into its slot's rows, both Ci rows: for cells read whole
  // and checked before they join a domain, whose lists may have been given
  // storage of their own meanwhile.
  void Bind(Cell* c);
  // Moves the cell out into a cell of its own (Ci and Cf copied into storage
  // of its own) and frees its slot.
  std::unique_ptr<Cell> Release(Cell* c);
  // Drops the cell and frees its slot.
  void Free(Cell* c);

  // Whether c lives in this store.
  bool Holds(const Cell* c) const;
  // Live cells.
  size_t Size() const { return live_count_; }
  int NumSpecies() const { return ns_; }
  // Bytes of the chunks (records and rows), for diagnostics.
  size_t Bytes() const;

  // Puts the cells of order, every live cell exactly once, into slots 0, 1,
  // ... in that order. Before any cell moves it calls mend with the function
  // that gives each cell's address after the move, for the owner's own
  // references; the references between cells it mends itself. A list that
  // holds only zeros in EmisFlux then shares the row of zeros.
  using NewAddress = std::function<Cell*(const Cell*)>;
  void Arrange(const std::vector<Cell*>& order, const std::function<void(const NewAddress&)>& mend);

  // Makes every cell's other Ci row its current one.
  void SwapCi() { *flip_ = *flip_ == 0 ? static_cast<std::ptrdiff_t>(kChunk) * ns_ : 0; }
  // The other Ci row of a cell of this store: where the next step's start
  // values go.
  static double* NextCi(Cell& c);

 private:
  struct Chunk {
    void* mem = nullptr;
    size_t bytes = 0;
    Cell* cells = nullptr;
    double* rows = nullptr;  // Ci (two rows of kChunk × ns), then Cf
  };

  Cell* slotCell(size_t s) const { return chunks_[s / kChunk].cells + s % kChunk; }
  double* ciRow(size_t s) const { return chunks_[s / kChunk].rows + (s % kChunk) * ns_; }
  double* cfRow(size_t s) const {
    return chunks_[s / kChunk].rows + 2 * kChunk * ns_ + (s % kChunk) * ns_;
  }
  void setSpecies(int numSpecies);
  size_t takeSlot();
  void addChunk();
  void dropChunk(Chunk& ch);
  // Points the cell's Ci and Cf at slot s's rows (after copying their
  // values there when copy is set).
  void bind(Cell& c, size_t s, bool copy);
  void clearSlot(size_t s);
  // Moves the cell and rows of slot from into slot to, which is empty.
  void moveSlot(size_t from, size_t to);

  std::vector<Chunk> chunks_;
  std::vector<uint8_t> live_;  // per slot ever handed out
  std::vector<uint32_t> free_;
  size_t used_ = 0;  // slots handed out (live or freed)
  size_t live_count_ = 0;
  int ns_ = -1;
  // The offset of the current Ci row from the first, shared by every cell's
  // Ci; on the heap so that it stays put when the store moves.
  std::unique_ptr<std::ptrdiff_t> flip_ = std::make_unique<std::ptrdiff_t>(0);
};

}  // namespace tovra
