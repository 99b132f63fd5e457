#include "tovrautil/options.h"

namespace tovra::tovrautil {
namespace {

// Usage texts start on their own line, indented under the flag.
std::string U(const std::string& text) { return "\n          " + text; }

Value Map(const std::vector<std::pair<std::string, std::string>>& entries) {
  Value m = Value::Map();
  for (auto& [k, v] : entries) m.Set(k, Value::Text(v));
  return m;
}

std::vector<Option> Build() {
  const std::string S = kSampleDir;
  using C = CommandID;
  const FlagSetRef runP{C::kRun, true};
  const FlagSetRef grid{C::kGrid, false};
  const FlagSetRef sr{C::kSR, false};
  const FlagSetRef worker{C::kWorker, false};
  const FlagSetRef steady{C::kSteady, false};
  const FlagSetRef preproc{C::kPreproc, false};
  const FlagSetRef predict{C::kPredict, false};
  const std::vector<FlagSetRef> vg{runP, grid, sr, worker};

  auto text = [](std::string s) { return Value::Text(std::move(s)); };
  auto f = [](double d) { return Value::Float(d); };
  auto i = [](int64_t v) { return Value::Int(v); };
  auto b = [](bool v) { return Value::Bool(v); };

  std::vector<Option> o = {
      {"config",
       U("config specifies the configuration file location."),
       "",
       text(""),
       OptionKind::kText,
       {{C::kRoot, true}}},
      {"static",
       U("static specifies whether to run on a grid that is fixed before the simulation starts.\n"
         "          If false, the grid changes resolution during the run with the gradients\n"
         "          of population density and concentration."),
       "s",
       b(false),
       OptionKind::kBool,
       {runP}},
      {"creategrid",
       U("creategrid specifies whether to build the variable-resolution grid from the\n"
         "          configuration before the run instead of reading it from a file.\n"
         "          Only used when static is true."),
       "",
       b(false),
       OptionKind::kBool,
       {runP}},
      {"layers",
       U("layers specifies the vertical layer numbers included in the SR matrix."),
       "",
       Value::IntList({0, 2, 4, 6}),
       OptionKind::kIntList,
       {sr}},
      {"begin",
       U("begin specifies the first grid index (inclusive) for SR matrix generation."),
       "",
       i(0),
       OptionKind::kInt,
       {sr}},
      {"end",
       U("end specifies the last grid index (exclusive) for SR matrix generation;\n"
         "          -1 means through the last row."),
       "",
       i(-1),
       OptionKind::kInt,
       {sr}},
      {"rpcport",
       U("rpcport specifies the port for remote procedure calls in distributed computing."),
       "",
       text("6060"),
       OptionKind::kText,
       {sr, worker}},
      {"VarGrid.VariableGridXo",
       U("VarGrid.VariableGridXo specifies the X of the lower-left corner of the grid."), "",
       f(-2736000), OptionKind::kFloat, vg},
      {"VarGrid.VariableGridYo",
       U("VarGrid.VariableGridYo specifies the Y of the lower-left corner of the grid."), "",
       f(-2088000), OptionKind::kFloat, vg},
      {"VarGrid.VariableGridDx",
       U("VarGrid.VariableGridDx specifies the X edge length of the cells of the outermost nest,\n"
         "          in the units of the grid projection."),
       "", f(288000), OptionKind::kFloat, vg},
      {"VarGrid.VariableGridDy",
       U("VarGrid.VariableGridDy specifies the Y edge length of the cells of the outermost nest,\n"
         "          in the units of the grid projection."),
       "", f(288000), OptionKind::kFloat, vg},
      {"VarGrid.Xnests", U("VarGrid.Xnests specifies the nesting multiples in the X direction."),
       "", Value::IntList({18, 3, 2, 2, 2, 3, 2, 2}), OptionKind::kIntList, vg},
      {"VarGrid.Ynests", U("VarGrid.Ynests specifies the nesting multiples in the Y direction."),
       "", Value::IntList({14, 3, 2, 2, 2, 3, 2, 2}), OptionKind::kIntList, vg},
      {"VarGrid.GridProj",
       U("VarGrid.GridProj specifies the projection of the grid, as a parameter string or WKT."),
       "",
       text("+proj=lcc +lat_1=33.000000 +lat_2=45.000000 +lat_0=40.000000 +lon_0=-97.000000 "
            "+x_0=0 +y_0=0 +a=6370997.000000 +b=6370997.000000 +to_meter=1"),
       OptionKind::kText, vg},
      {"VarGrid.HiResLayers",
       U("VarGrid.HiResLayers specifies the number of layers, from the ground up, in which\n"
         "          nesting is done; higher layers keep the coarsest cells. Static grids only."),
       "", i(8), OptionKind::kInt, vg},
      {"VarGrid.PopDensityThreshold",
       U("VarGrid.PopDensityThreshold specifies the population density (people per m²) above\n"
         "          which a cell is a candidate for splitting. Static grids only."),
       "", f(0.0055), OptionKind::kFloat, vg},
      {"VarGrid.PopThreshold",
       U("VarGrid.PopThreshold specifies the number of people in a cell above which it is a\n"
         "          candidate for splitting. Static grids only."),
       "", f(40000), OptionKind::kFloat, vg},
      {"VarGrid.PopConcThreshold",
       U("VarGrid.PopConcThreshold specifies the limit for\n"
         "          Σ(|ΔConcentration|)*combinedVolume*|ΔPopulation| / "
         "{Σ(|totalMass|)*totalPopulation}\n"
         "          above which a cell is split. Changing grids only."),
       "", f(1e-9), OptionKind::kFloat, vg},
      {"VarGrid.CensusFile", U("VarGrid.CensusFile specifies the shapefile of population."), "",
       text(S + "/testPopulation.shp"), OptionKind::kText, vg},
      {"VarGrid.CensusPopColumns",
       U("VarGrid.CensusPopColumns specifies the fields of the census file used as population\n"
         "          estimates (groups or scenarios)."),
       "", Value::TextList({"TotalPop", "WhiteNoLat", "Black", "Native", "Asian", "Latino"}),
       OptionKind::kTextList, vg},
      {"VarGrid.PopGridColumn",
       U("VarGrid.PopGridColumn specifies the census field compared with the population\n"
         "          thresholds; it must be one of VarGrid.CensusPopColumns."),
       "", text("TotalPop"), OptionKind::kText, vg},
      {"VarGrid.MortalityRateFile",
       U("VarGrid.MortalityRateFile specifies the shapefile of baseline mortality rates."), "",
       text(S + "/testMortalityRate.shp"), OptionKind::kText, vg},
      {"VarGrid.MortalityRateColumns",
       U("VarGrid.MortalityRateColumns maps the mortality-rate fields (deaths per year per\n"
         "          100,000 people) to the population groups used to weight each rate."),
       "",
       Map({{"AllCause", "TotalPop"},
            {"WhNoLMort", "WhiteNoLat"},
            {"BlackMort", "Black"},
            {"NativeMort", "Native"},
            {"AsianMort", "Asian"},
            {"LatinoMort", "Latino"}}),
       OptionKind::kTextMap, vg},
      {"TovraData",
       U("TovraData specifies the path of the CTM data file (read by the model,\n"
         "          written by preproc)."),
       "",
       text(S + "/testTovraInputData.ncf"),
       OptionKind::kText,
       {runP, grid, sr, worker, preproc}},
      {"VariableGridData",
       U("VariableGridData specifies the path of the saved grid file, read, or created by grid."),
       "", text(S + "/tovraVarGrid.gob"), OptionKind::kText, vg},
      {"EmissionsShapefiles",
       U("EmissionsShapefiles specifies the emission shapefiles, ground-level or elevated.\n"
         "          Elevated ones carry the columns height, diam, temp and velocity\n"
         "          in m, m, K and m/s."),
       "", Value::TextList({S + "/testEmis.shp"}), OptionKind::kTextList, vg},
      {"EmissionUnits",
       U("EmissionUnits specifies the units of the input emissions: tons/year, kg/year,\n"
         "          ug/s or μg/s."),
       "",
       text("tons/year"),
       OptionKind::kText,
       {runP, sr, predict, worker}},
      {"OutputFile",
       U("OutputFile specifies the path of the output shapefile."),
       "",
       text("tovra_output.shp"),
       OptionKind::kText,
       {runP, predict}},
      {"LogFile", U("LogFile specifies the path of the log file; empty means next to OutputFile."),
       "", text(""), OptionKind::kText, vg},
      {"OutputAllLayers",
       U("OutputAllLayers specifies whether to write all model layers; false writes the\n"
         "          lowest layer only."),
       "",
       b(false),
       OptionKind::kBool,
       {runP}},
      {"OutputVariables",
       U("OutputVariables maps output variable names to their expressions."),
       "",
       Map({{"TotalPM25", "PrimaryPM25 + pNH4 + pSO4 + pNO3 + SOA"},
            // The mortality term is named as its default key, AllCause, so
            // that the defaults run as they stand.
            {"TotalPopD", "coxHazard(loglogRR(TotalPM25), TotalPop, AllCause)"}}),
       OptionKind::kTextMap,
       {runP, worker}},
      {"NumIterations",
       U("NumIterations specifies the number of iterations; below 1 the run stops at convergence."),
       "",
       i(0),
       OptionKind::kInt,
       {steady, worker}},
      {"SR.LogDir",
       U("SR.LogDir specifies the directory of the worker log files when building an SR matrix."),
       "",
       text("log"),
       OptionKind::kText,
       {sr, worker}},
      {"SR.OutputFile",
       U("SR.OutputFile specifies the path of the SR matrix file."),
       "",
       text(S + "/output_${TovraRunType}.ncf"),
       OptionKind::kText,
       {sr, predict}},
      {"Preproc.CTMType",
       U("Preproc.CTMType specifies the kind of chemical transport model read:\n"
         "          GEOS-Chem or WRF-Chem."),
       "",
       text("WRF-Chem"),
       OptionKind::kText,
       {preproc}},
      {"Preproc.WRFChem.WRFOut",
       U("Preproc.WRFChem.WRFOut specifies the WRF-Chem output files; [DATE] stands for\n"
         "          the simulation date."),
       "",
       text(S + "/preproc/wrfout_d01_[DATE]"),
       OptionKind::kText,
       {preproc}},
      {"Preproc.GEOSChem.GEOSA1",
       U("Preproc.GEOSChem.GEOSA1 specifies the GEOS 1-hour average files."),
       "",
       text(S + "/preproc/GEOSFP.[DATE].A1.2x25.nc"),
       OptionKind::kText,
       {preproc}},
      {"Preproc.GEOSChem.GEOSA3Cld",
       U("Preproc.GEOSChem.GEOSA3Cld specifies the GEOS 3-hour average cloud parameter files."),
       "",
       text(S + "/preproc/GEOSFP.[DATE].A3cld.2x25.nc"),
       OptionKind::kText,
       {preproc}},
      {"Preproc.GEOSChem.GEOSA3Dyn",
       U("Preproc.GEOSChem.GEOSA3Dyn specifies the GEOS 3-hour average dynamical parameter files."),
       "",
       text(S + "/preproc/GEOSFP.[DATE].A3dyn.2x25.nc"),
       OptionKind::kText,
       {preproc}},
      {"Preproc.GEOSChem.GEOSI3",
       U("Preproc.GEOSChem.GEOSI3 specifies the GEOS 3-hour instantaneous parameter files."),
       "",
       text(S + "/preproc/GEOSFP.[DATE].I3.2x25.nc"),
       OptionKind::kText,
       {preproc}},
      {"Preproc.GEOSChem.GEOSA3MstE",
       U("Preproc.GEOSChem.GEOSA3MstE specifies the GEOS 3-hour average moist parameters\n"
         "          on level edges."),
       "",
       text(S + "/preproc/GEOSFP.[DATE].A3mstE.2x25.nc"),
       OptionKind::kText,
       {preproc}},
      {"Preproc.GEOSChem.GEOSApBp",
       U("Preproc.GEOSChem.GEOSApBp specifies the constant GEOS pressure-level file; optional\n"
         "          (else taken from the GEOS-Chem files)."),
       "",
       text(""),
       OptionKind::kText,
       {preproc}},
      {"Preproc.GEOSChem.GEOSChem",
       U("Preproc.GEOSChem.GEOSChem specifies the GEOS-Chem output files."),
       "",
       text(S + "/preproc/gc_output.[DATE].nc"),
       OptionKind::kText,
       {preproc}},
      {"Preproc.GEOSChem.VegTypeGlobal",
       U("Preproc.GEOSChem.VegTypeGlobal specifies the GEOS-Chem vegtype.global land-type file."),
       "",
       text(S + "/preproc/vegtype.global.txt"),
       OptionKind::kText,
       {preproc}},
      {"Preproc.GEOSChem.Dash",
       U("Preproc.GEOSChem.Dash specifies whether GEOS-Chem chemical variable names have the\n"
         "          form IJ-AVG-S__xxx rather than IJ_AVG_S__xxx."),
       "",
       b(false),
       OptionKind::kBool,
       {preproc}},
      {"Preproc.StartDate",
       U("Preproc.StartDate specifies the first date of the simulation, YYYYMMDD."),
       "",
       text("No Default"),
       OptionKind::kText,
       {preproc}},
      {"Preproc.EndDate",
       U("Preproc.EndDate specifies the end date of the simulation, YYYYMMDD."),
       "",
       text("No Default"),
       OptionKind::kText,
       {preproc}},
      {"Preproc.CtmGridXo",
       U("Preproc.CtmGridXo specifies the lower-left x of the CTM grid."),
       "",
       f(0),
       OptionKind::kFloat,
       {preproc}},
      {"Preproc.CtmGridYo",
       U("Preproc.CtmGridYo specifies the lower-left y of the CTM grid."),
       "",
       f(0),
       OptionKind::kFloat,
       {preproc}},
      {"Preproc.CtmGridDx",
       U("Preproc.CtmGridDx specifies the CTM cell length in x, in m."),
       "",
       f(1000),
       OptionKind::kFloat,
       {preproc}},
      {"Preproc.CtmGridDy",
       U("Preproc.CtmGridDy specifies the CTM cell length in y, in m."),
       "",
       f(1000),
       OptionKind::kFloat,
       {preproc}},
  };
  return o;
}

}  // namespace

const std::vector<Option>& Options() {
  static const std::vector<Option> table = Build();
  return table;
}

const Option* FindOption(std::string_view name) {
  for (const Option& o : Options()) {
    if (EqualFold(o.name, name)) return &o;
  }
  return nullptr;
}

}  // namespace tovra::tovrautil
