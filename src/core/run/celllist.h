#pragma once
// The sorted list of the domain's interior cells and of the boundary cells
// of each side.

#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/run/cell.h"

namespace tovra {

// A sorted list of cells: the domain's interior cells and each side's
// boundary cells. The domain's store owns the cells; the list refers to them.
class CellList {
 public:
  void add(Cell* c);
  // Position of c; ends the run when c is not in the list.
  size_t ref(const Cell* c) const;
  // Removes c; ends the run when c is not in the list.
  void deleteCell(const Cell* c);
  // Adds many cells at once: sorts them and merges them into the list
  // (O(n + k log k) for k cells into n, instead of k shifts of the list).
  void addAll(std::vector<Cell*> cs);
  // Removes every cell of the set in one pass, keeping the order of the
  // rest; ends the run when a cell of the set is not in the list.
  void deleteAll(const std::unordered_set<const Cell*>& cs);
  size_t len() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  std::vector<Cell*> array() const { return v_; }
  std::string String() const;

  Cell* operator[](size_t i) const { return v_[i]; }
  void clear() {
    v_.clear();
    pendingAdd_.clear();
    pendingDelete_.clear();
  }
  // Replaces every cell c by f(c) (cells that moved in memory; the order
  // stays).
  template <class F>
  void remap(F&& f) {
    for (Cell*& c : v_) c = f(c);
  }

  // Batch mode, for the one thread that inserts or removes many cells:
  // between beginBatch and endBatch, add and deleteCell are only collected
  // (a cell added and deleted in the same batch is dropped at once), and
  // endBatch applies them all in O(n + k log k), ending the run if a cell
  // deleted in the batch was not in the list. Until then len, ref, [] and
  // array show the list as it stood at beginBatch, which may then name
  // cells that are gone.
  void beginBatch() { batch_ = true; }
  void endBatch();
  bool inBatch() const { return batch_; }

 private:
  std::vector<Cell*> v_;
  bool batch_ = false;
  std::unordered_set<Cell*> pendingAdd_;
  std::unordered_set<const Cell*> pendingDelete_;
};

}  // namespace tovra
