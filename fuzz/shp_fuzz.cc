// Shapefiles: the four files (.shp, .shx, .dbf, .prj, split at the
// separator; an empty part is a missing file) read as the model's readers
// read them: the spatial reference, then every record into a record type
// with a geometry and columns of each kind, and the same rows by column
// name.

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common.h"
#include "geom/encoding/shp/shp.h"

namespace {

struct Row {
  std::optional<tovra::geom::Geom> Geom;
  double VOC = 0, PM25 = 0, Height = 0, TotalPop = 0, AllCause = 0;
  int64_t N = 0;
  std::string Name;

  static constexpr auto Fields() {
    return std::tuple(TOVRA_SHP_FIELD(Row, Geom), TOVRA_SHP_FIELD(Row, VOC),
                      TOVRA_SHP_FIELD(Row, PM25, "PM2_5"), TOVRA_SHP_FIELD(Row, Height),
                      TOVRA_SHP_FIELD(Row, TotalPop), TOVRA_SHP_FIELD(Row, AllCause),
                      TOVRA_SHP_FIELD(Row, N), TOVRA_SHP_FIELD(Row, Name));
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tovra::fuzz::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovra;
  const std::string base = fuzz::ScratchDir() + "/in";
  const char* exts[] = {".shp", ".shx", ".dbf", ".prj"};
  std::vector<std::string_view> parts = fuzz::Split(fuzz::AsText(data, size), 4);
  for (int i = 0; i < 4; ++i) {
    const std::string path = base + exts[i];
    if (parts[i].empty()) {
      ::unlink(path.c_str());
    } else {
      fuzz::WriteFile(path, parts[i]);
    }
  }
  {
    auto d = shp::NewDecoder(base + ".shp");
    if (!d.ok()) return 0;
    (void)d->SR();
    Row r;
    while (d->DecodeRow(r)) r = Row{};
    (void)d->Error();
    d->Close();
  }
  auto d = shp::NewDecoder(base + ".shp");
  if (!d.ok()) return 0;
  for (int i = 0; i <= d->NumShapes(); ++i) {
    shp::Decoder::Row r = d->DecodeRowFields({"TotalPop", "NAME"});
    if (!r.more) break;
  }
  d->Close();
  return 0;
}
