#include "sr/build.h"

#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <ext/stdio_filebuf.h>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/input.h"
#include "base/log.h"
#include "base/text.h"
#include "core/grid/savedgrid.h"
#include "core/results/geometry.h"
#include "core/results/output.h"

namespace tovra::sr {
namespace {

// ---- runners ----

class Local final : public Runner {
 public:
  explicit Local(std::unique_ptr<Calculator> calc) : calc_(std::move(calc)) {}
  Result<std::shared_ptr<Resulter>> Issue(IOData payload) override {
    IOData out;
    Status s = calc_->Calculate(payload, out);
    if (!s.ok()) return s.error();
    return std::shared_ptr<Resulter>(std::make_shared<LocalResult>(std::move(out)));
  }
  int QueueCapacity() const override { return 1; }
  void Shutdown() override {}

 private:
  std::unique_ptr<Calculator> calc_;
};

// A remote reply. A call that failed because a worker failed reports the
// worker's failure, which is the cause.
class RemoteResult final : public Resulter {
 public:
  RemoteResult(std::shared_ptr<Request> r, const Cluster& c) : r_(std::move(r)), c_(c) {}
  tovra::Result<IOData> Result() override {
    tovra::Result<IOData> out = r_->Result();
    if (!out.ok()) {
      Status cause = c_.Err();
      if (!cause.ok()) return cause.error();
    }
    return out;
  }

 private:
  std::shared_ptr<Request> r_;
  const Cluster& c_;
};

class Remote final : public Runner {
 public:
  Remote(std::unique_ptr<Cluster> c, int nodes) : c_(std::move(c)), nodes_(nodes) {}
  Result<std::shared_ptr<Resulter>> Issue(IOData payload) override {
    std::shared_ptr<Request> r = c_->NewRequest(std::move(payload));
    Status s = c_->Send(r);
    if (!s.ok()) {
      Status cause = c_->Err();
      return cause.ok() ? s.error() : cause.error();
    }
    return std::shared_ptr<Resulter>(std::make_shared<RemoteResult>(std::move(r), *c_));
  }
  int QueueCapacity() const override { return nodes_ * 1000 + 1; }
  void Shutdown() override { c_->Shutdown(); }

 private:
  std::unique_ptr<Cluster> c_;
  int nodes_;
};

// ---- the result queue between the issuing thread and the writer ----

// An issued run: its row and layer, and its reply to come.
struct Issued {
  int row = 0;
  int layer = 0;
  std::shared_ptr<Resulter> result;
};

// A bounded queue that the writer can cancel: once it has failed, a
// waiting Push gives up instead of waiting for room that never comes.
class ResultQueue {
 public:
  explicit ResultQueue(size_t capacity) : cap_(capacity < 1 ? 1 : capacity) {}

  // Waits for room; false once cancelled.
  bool Push(Issued v) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return cancelled_ || q_.size() < cap_; });
    if (cancelled_) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }
  // Waits for an entry; none once closed and empty, or cancelled.
  std::optional<Issued> Pop() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return cancelled_ || closed_ || !q_.empty(); });
    if (cancelled_ || q_.empty()) return std::nullopt;
    Issued v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // The writer has failed: entries are dropped and pushes fail.
  void Cancel(Error e) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!failure_) failure_ = std::move(e);
    cancelled_ = true;
    q_.clear();
    cv_.notify_all();
  }
  std::optional<Error> Failure() {
    std::lock_guard<std::mutex> lock(mu_);
    return failure_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Issued> q_;
  size_t cap_;
  bool closed_ = false, cancelled_ = false;
  std::optional<Error> failure_;
};

std::string RowText(int row, int layer) {
  return "row=" + std::to_string(row) + ", layer=" + std::to_string(layer);
}

// The checks a reply passes before anything of it is written: it answers
// the run that was issued and holds one value per receptor of each product.
Status CheckReply(const Issued& in, const IOData& out, int64_t receptors) {
  if (out.Row != in.row || out.Layer != in.layer) {
    return base::CorruptError("sr: the reply for " + RowText(in.row, in.layer) + " came back for " +
                              RowText(out.Row, out.Layer));
  }
  for (std::string_view p : kProducts) {
    auto it = out.Output.find(std::string(p));
    const int64_t n = it == out.Output.end() ? 0 : static_cast<int64_t>(it->second.size());
    if (it == out.Output.end() || n != receptors) {
      return base::CorruptError("sr: the reply for " + RowText(in.row, in.layer) + " holds " +
                                std::to_string(n) + " values of " + std::string(p) +
                                ", not one per receptor (" + std::to_string(receptors) + ")");
    }
  }
  return Status();
}

// The writer task: writes the replies in the order they were issued, each
// after waiting for it. On the first failure it cancels the queue; either
// way it closes the file, and the first error (of writing or of closing)
// is its result.
Status WriteResults(MatrixFile& f, const std::map<int, int>& layerPos,
                    const std::map<int, int>& firstRow, int64_t receptors, ResultQueue& q,
                    int* lastWritten) {
  Status s;
  while (std::optional<Issued> in = q.Pop()) {
    Result<IOData> r = in->result->Result();
    if (!r.ok()) {
      s = Error("SR simulation: " + r.error().message(), r.error().code());
      break;
    }
    s = CheckReply(*in, *r, receptors);
    if (!s.ok()) break;
    s = f.WriteRows(layerPos.at(in->layer), in->row - firstRow.at(in->layer), r->Output);
    if (!s.ok()) {
      s = Error("writing results for for " + RowText(in->row, in->layer) + ": " +
                    s.error().message() + "\n",
                s.error().code());
      break;
    }
    *lastWritten = in->row;
    base::Log("Finished writing results for " + RowText(in->row, in->layer));
  }
  if (!s.ok()) q.Cancel(s.error());
  Status c = f.Close();
  if (!c.ok()) {
    if (s.ok()) {
      q.Cancel(c.error());
      return c;
    }
    base::Log(c.error().message());
  }
  return s;
}

}  // namespace

std::unique_ptr<Runner> LocalRunner(std::unique_ptr<Calculator> calc) {
  return std::make_unique<Local>(std::move(calc));
}

std::unique_ptr<Runner> ClusterRunner(std::unique_ptr<Cluster> c, int nodes) {
  return std::make_unique<Remote>(std::move(c), nodes);
}

SR::SR(std::unique_ptr<Tovra> d, const Mechanism& m) : d_(std::move(d)), m_(&m) {}

SR::~SR() {
  if (runner_) runner_->Shutdown();
}

void SR::SetRunner(std::unique_ptr<Runner> r) {
  if (runner_) runner_->Shutdown();
  runner_ = std::move(r);
}

Result<std::unique_ptr<SR>> SR::Load(const std::string& savedGridPath, const VarGridConfig& config,
                                     const Mechanism& m) {
  Result<int> fd = base::OpenInput(savedGridPath);
  if (!fd.ok()) {
    return Error("problem opening file to load VariableGridData: " + fd.error().message(),
                 fd.error().code());
  }
  __gnu_cxx::stdio_filebuf<char> buf(*fd, std::ios::in | std::ios::binary, size_t{1} << 16);
  std::istream f(&buf);
  auto d = std::make_unique<Tovra>();
  d->InitFuncs = {tovra::Load(f, config, nullptr, m)};
  Status s = d->Init();
  if (!s.ok()) {
    return Error("problem initializing variable grid data: " + savedGridPath + ": " +
                     s.error().message() + "\n",
                 s.error().code());
  }
  return std::make_unique<SR>(std::move(d), m);
}

Status SR::Connect(const SROptions& opts, VarGridConfig config) {
  if (!opts.nodes.empty()) {
    TOVRA_ASSIGN_OR_RETURN(std::unique_ptr<Cluster> c, Cluster::New(opts.cluster));
    Status s = c->StartWorkers(opts.nodes);
    if (!s.ok()) {
      c->Shutdown();
      return s;
    }
    SetRunner(ClusterRunner(std::move(c), static_cast<int>(opts.nodes.size())));
    return Status();
  }
  std::vector<geom::Polygon> receptors;
  for (const geom::Polygon* p : GetGeometry(*d_, 0)) receptors.push_back(*p);
  SetRunner(LocalRunner(
      std::make_unique<Worker>(std::move(config), std::move(receptors), opts.ctmDataPath, *m_)));
  return Status();
}

Result<int64_t> SR::layerGridCells(const std::vector<int>& layers) const {
  const std::vector<Cell*> cells = d_->Cells();
  if (layers.empty()) {
    return base::InvalidArgumentError("sr: the layer list is empty; list at least one layer");
  }
  for (size_t i = 1; i < layers.size(); ++i) {
    if (layers[i] <= layers[i - 1]) {
      return base::InvalidArgumentError("sr: the layer list " +
                                        base::FormatList(std::span<const int>(layers)) +
                                        " is not strictly increasing");
    }
  }
  // The cells of each layer, in sorted order.
  std::map<int, std::vector<const Cell*>> byLayer;
  for (const Cell* c : cells) byLayer[c->Layer].push_back(c);
  for (int l : layers) {
    if (l < 0 || l >= d_->nlayers || byLayer[l].empty()) {
      return base::InvalidArgumentError("sr: layer " + std::to_string(l) +
                                        " is not a layer of the grid, which has layers 0 to " +
                                        std::to_string(d_->nlayers - 1));
    }
  }
  const int64_t n = static_cast<int64_t>(byLayer[layers[0]].size());
  for (int l : layers) {
    const int64_t k = static_cast<int64_t>(byLayer[l].size());
    if (k != n) {
      return base::InvalidArgumentError(
          "sr: number of layer cells don't match: " + std::to_string(n) + "!=" + std::to_string(k));
    }
  }
  const std::vector<const Cell*>& ground = byLayer[0];
  if (n != static_cast<int64_t>(ground.size())) {
    return base::InvalidArgumentError(
        "sr: the listed layers have " + std::to_string(n) + " cells each and the ground level " +
        std::to_string(ground.size()) +
        "; a matrix row holds one value per ground-level cell, so only layers with the ground "
        "level's cells can be listed (layers at or above VarGrid.HiResLayers keep the coarsest "
        "cells)");
  }
  for (int l : layers) {
    const std::vector<const Cell*>& cs = byLayer[l];
    for (size_t i = 0; i < cs.size(); ++i) {
      const geom::Bounds a = cs[i]->GetBounds(), g = ground[i]->GetBounds();
      if (!(a.Min == g.Min && a.Max == g.Max)) {
        return base::InvalidArgumentError(
            "sr: cell " + std::to_string(i) + " of layer " + std::to_string(l) + " (" +
            cs[i]->String() + ") does not lie over ground-level cell " + std::to_string(i) + " (" +
            ground[i]->String() + "); only layers with the ground level's cells can be listed");
      }
    }
  }
  return n;
}

FileLayout SR::Layout(const std::vector<int>& layers, int64_t cellsPerLayer) const {
  FileLayout l;
  l.layers = layers;
  l.cellsPerLayer = cellsPerLayer;
  const std::vector<Cell*> cells = d_->Cells();
  for (std::vector<double>* v : {&l.N, &l.S, &l.E, &l.W}) v->reserve(cells.size());
  for (const Cell* c : cells) {
    const geom::Bounds b = c->GetBounds();
    l.N.push_back(b.Max.Y);
    l.S.push_back(b.Min.Y);
    l.E.push_back(b.Max.X);
    l.W.push_back(b.Min.X);
  }
  return l;
}

Result<std::vector<CellVariable>> SR::CellVariables() const {
  std::set<std::string> species;
  for (const std::string& s : m_->Species()) {
    if (s.find("Emissions") == std::string::npos) species.insert(s);
  }
  const OutputOptionList opts = OutputOptions(*d_, *m_);
  std::vector<CellVariable> out;
  for (size_t i = 0; i < opts.names.size(); ++i) {
    if (species.count(opts.names[i])) continue;
    Result<std::vector<double>> v = toArray(*d_, opts.names[i], -1, *m_);
    if (!v.ok()) return v.error().Wrap("writing Tovra variables to SR netcdf file");
    out.push_back({opts.names[i], opts.descriptions[i], opts.units[i], std::move(v).value()});
  }
  return out;
}

Status SR::CheckOutput(const std::string& outputFile, const std::vector<int>& layers) const {
  TOVRA_ASSIGN_OR_RETURN(const int64_t n, layerGridCells(layers));
  struct stat st;
  if (::stat(outputFile.c_str(), &st) != 0) return Status();
  Result<std::unique_ptr<cdf::PosixFile>> f = cdf::PosixFile::Open(outputFile);
  if (!f.ok()) return f.error().Wrap("opening SR netcdf file");
  Result<cdf::File> nc = cdf::Open(**f);
  if (!nc.ok()) return nc.error().Wrap("initializing exisiting SR netcdf file");
  return MatchesLayout(*nc, Layout(layers, n));
}

IOData SR::newRequestPayload(int row, const Cell& c) const {
  IOData d;
  d.Row = row;
  d.Layer = c.Layer;
  EmisRecord e;
  e.Geom = c.Centroid();
  e.Height = c.LayerHeight + c.Dz / 2;
  e.VOC = e.NOx = e.NH3 = e.SOx = e.PM25 = 1;
  d.Emis.push_back(std::move(e));
  return d;
}

Status SR::Run(const std::string& outputFile, const std::vector<int>& layers, int64_t begin,
               int64_t end, const std::function<Status()>& stop) {
  if (ran_) return base::InternalError("sr: an SR serves one Run");
  ran_ = true;
  if (!runner_) return base::InternalError("sr: no workers to run the model on");
  // Whatever happens below, the runner's tasks end with the run.
  struct ShutdownAtEnd {
    Runner* r;
    ~ShutdownAtEnd() { r->Shutdown(); }
  } shutdown{runner_.get()};

  TOVRA_ASSIGN_OR_RETURN(const int64_t n, layerGridCells(layers));
  const FileLayout layout = Layout(layers, n);
  bool created = false;
  TOVRA_ASSIGN_OR_RETURN(std::unique_ptr<MatrixFile> file,
                         MatrixFile::OpenOrCreate(
                             outputFile, layout, [this] { return CellVariables(); }, &created));

  const std::vector<Cell*> cells = d_->Cells();
  std::map<int, int> layerPos, firstRow;
  for (size_t i = 0; i < layers.size(); ++i) layerPos[layers[i]] = static_cast<int>(i);
  for (size_t i = 0; i < cells.size(); ++i) firstRow.emplace(cells[i]->Layer, static_cast<int>(i));
  const int64_t count = static_cast<int64_t>(cells.size());
  const int64_t upper = end < 0 || end > count ? count : end;

  ResultQueue q(static_cast<size_t>(runner_->QueueCapacity()));
  Status written;
  int lastWritten = -1;  // the writer's, read after it has ended
  std::thread writer(
      [&] { written = WriteResults(*file, layerPos, firstRow, n, q, &lastWritten); });

  Status issued;
  for (int64_t i = std::max<int64_t>(begin, 0); i < upper; ++i) {
    if (std::optional<Error> e = q.Failure()) {
      issued = e->Wrap("sr.writeOutput");
      break;
    }
    const Cell& c = *cells[static_cast<size_t>(i)];
    if (!layerPos.count(c.Layer)) continue;
    if (stop) {
      issued = stop();
      if (!issued.ok()) break;
    }
    const int row = static_cast<int>(i);
    base::Log("Sending " + RowText(row, c.Layer));
    Result<std::shared_ptr<Resulter>> r = runner_->Issue(newRequestPayload(row, c));
    if (!r.ok()) {
      issued = r.error();
      break;
    }
    if (!q.Push({row, c.Layer, std::move(r).value()})) {
      issued = q.Failure().value_or(Error("the writer stopped")).Wrap("sr.writeOutput");
      break;
    }
  }
  q.Close();
  writer.join();
  runner_->Shutdown();
  // Rows are written in order: after a stop or failure, what was written
  // and where to go on.
  const int64_t first = std::max<int64_t>(begin, 0);
  auto withProgress = [&](const Error& e) {
    std::string done =
        lastWritten < 0
            ? "no row was written; run `tovra sr --begin=" + std::to_string(first) +
                  "` to start again"
            : "rows " + std::to_string(first) + "-" + std::to_string(lastWritten) +
                  " were written; run `tovra sr --begin=" + std::to_string(lastWritten + 1) +
                  "` with the same layers to continue";
    base::Log("tovra sr: " + done);
    const std::string& m = e.message();
    return Error(m + (!m.empty() && m.back() == '\n' ? "(" : " (") + done + ")", e.code());
  };
  if (!issued.ok()) {
    // The writer's own failure is the cause already named, or comes
    // after it; it is logged so that nothing goes unsaid.
    if (!written.ok() &&
        issued.error().message().find(written.error().message()) == std::string::npos) {
      base::Log(written.error().message());
    }
    return withProgress(issued.error());
  }
  if (!written.ok()) return withProgress(written.error());
  return written;
}

Result<std::unique_ptr<SR>> NewSR(const SROptions& opts, VarGridConfig config, const Mechanism& m) {
  TOVRA_ASSIGN_OR_RETURN(std::unique_ptr<SR> s, SR::Load(opts.savedGridPath, config, m));
  TOVRA_RETURN_IF_ERROR(s->Connect(opts, std::move(config)));
  return s;
}

}  // namespace tovra::sr
