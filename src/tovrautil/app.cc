/*
 * Ties the program's commands to one shared option store. The App object, built on first access,
 * creates the commands, enters the option table as defaults and bound flags, links the commands
 * into a tree and attaches actions that pass the store to the code of each mode. When a command
 * runs, the root's pre-run setConfig checks the environment and loads the configuration file into
 * that same store, and the action then reads its settings from there. The small functions at the
 * end produce flag and JSON text and count plain arguments.
 */
#include "tovrautil/app.h"

#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "tovrautil/configfile.h"
#include "tovrautil/optioncheck.h"
#include "tovrautil/preproc.h"
#include "tovrautil/sr.h"
#include "tovrautil/steady.h"
#include "tovrautil/worker.h"

namespace tovra::tovrautil {
namespace {

const char* const kRootLong =
    "Tovra is a reduced-form air quality model for fine particulate matter (PM2.5).\n"
    "Use the subcommands specified below to access the model functionality.\n"
    "Additional information is available in the documentation of each subcommand,\n"
    "which lists its configuration options and their defaults.\n\n"
    "Configuration can be changed with a configuration file (whose path is given\n"
    "with --config), with command-line arguments, or with environment variables\n"
    "named TOVRA_ followed by the option name, its dots written as underscores, in\n"
    "any letter case (TOVRA_EMISSIONUNITS, TOVRA_VARGRID_GRIDPROJ). A command-line\n"
    "flag wins over an environment variable, which wins over the configuration\n"
    "file. Many configuration values may themselves contain references to\n"
    "environment variables ($NAME or ${NAME}).\n"
    "Further documentation is in the README of the program's sources.";

// Owns the store and the commands. The actions capture this, the tree links commands by raw
// pointer and the store is bound to their flags, so an App has to stay where it was built.
struct App {
  Store store;
  std::map<CommandID, std::unique_ptr<Command>> cmds;

  // The order matters: commands first, then the options, which look their commands up in cmds,
  // then the links and actions.
  App() {
    auto add = [&](CommandID id, const char* use, const char* short_text, const char* long_text) {
      cmds[id] = std::make_unique<Command>(use, short_text, long_text);
    };
    add(CommandID::kRoot, "tovra", "A reduced-form air quality model.", kRootLong);
    add(CommandID::kVersion, "version", "Print the version number",
        "version prints the version number of this version of Tovra.");
    add(CommandID::kRun, "run", "Run the model.",
        "run runs an Tovra simulation. Use the subcommands specified below to\n"
        "choose a run mode. (Currently steady is the only run mode.)");
    add(CommandID::kSteady, "steady", "Run Tovra in steady-state mode.",
        "steady runs Tovra in steady-state mode to calculate annual average\n"
        "concentrations with no temporal variability.");
    add(CommandID::kGrid, "grid", "Create a variable resolution grid",
        "grid creates and saves a variable resolution grid as specified by the\n"
        "information in the configuration file. The saved data can then be loaded\n"
        "for future Tovra simulations.");
    add(CommandID::kPreproc, "preproc", "Preprocess CTM output",
        "preproc preprocesses chemical transport model output as specified by\n"
        "information in the configuration file and saves the result for use in\n"
        "future Tovra simulations.");
    add(CommandID::kSR, "sr", "Create an SR matrix.",
        "sr creates a source-receptor matrix from Tovra simulations. Simulations\n"
        "are run on the cluster defined by $PBS_NODEFILE. If $PBS_NODEFILE does not\n"
        "exist, simulations are run locally.");
    add(CommandID::kPredict, "predict", "Predict concentrations",
        "predict uses the SR matrix specified in the configuration file field\n"
        "SR.OutputFile to predict concentrations resulting from the emissions\n"
        "specified in the EmissionsShapefiles field in the configuration file,\n"
        "outputting the results in the shapefile specified in OutputFile field.\n"
        "of the configuration file. The EmissionUnits field in the configuration\n"
        "file specifies the units of the emissions. Output units are μg particulate\n"
        "matter per m³ air.\n\n"
        "Output Variables:\n"
        "PNH4: Particulate ammonium\n"
        "PNO3: Particulate nitrate\n"
        "PSO4: Particulate sulfate\n"
        "SOA: Secondary organic aerosol\n"
        "PrimaryPM25: Primarily emitted PM2.5\n"
        "TotalPM25: The sum of the above components");
    add(CommandID::kWorker, "worker", "Start an Tovra worker.",
        "worker starts an Tovra worker that listens for simulation requests over\n"
        "remote procedure calls, runs the simulations, and returns the results.\n"
        "The master that starts it (tovra sr, over ssh) writes the worker's key on its\n"
        "standard input; the worker proves to the master that it holds that key and\n"
        "answers only calls made with it. It ends when its standard input closes.");

    // Options: defaults, then one flag per command of the row, bound to
    // the key.
    for (const Option& o : Options()) {
      // The default is set once per option, outside the flag loop, so an option without any flag
      // set still has a value in the store.
      store.SetDefault(o.name, o.defaultVal);
      // A flag holds text, so a map default is turned into JSON for it while the store keeps the
      // real map. A map from a to x gives the flag {"a":"x"} and a line feed. GetStringMapString
      // therefore accepts both forms.
      Value flag_default =
          o.kind == OptionKind::kTextMap ? Value::Text(MapFlagText(o.defaultVal)) : o.defaultVal;
      for (const FlagSetRef& fs : o.flagsets) {
        // An option listed for several commands gets a separate flag in each, all bound to the
        // same key. The command must have been added above, since cmds would otherwise yield a
        // null pointer.
        Flag* f = cmds[fs.command]->AddFlag(fs.persistent, o.name, o.shorthand, o.usage, o.kind,
                                            flag_default);
        store.BindFlag(o.name, f);
      }
    }

    Command& root = *cmds[CommandID::kRoot];
    // steady and predict are left out here because they hang below run and sr, and so are called
    // as "run steady" and "sr predict". The tree gets plain pointers; cmds remains the owner.
    for (CommandID id : {CommandID::kVersion, CommandID::kRun, CommandID::kGrid,
                         CommandID::kPreproc, CommandID::kSR, CommandID::kWorker}) {
      root.AddCommand(cmds[id].get());
    }
    cmds[CommandID::kRun]->AddCommand(cmds[CommandID::kSteady].get());
    cmds[CommandID::kSR]->AddCommand(cmds[CommandID::kPredict].get());

    // setConfig may only be called later, when a command runs: it reaches the store through
    // TheApp(), whose static is still being initialised while this constructor is at work.
    root.SetPersistentPreRun([](Command&) { return setConfig(); });
    // Tells the store which command is running, as flags of several commands can be bound to one
    // key.
    root.SetActiveHook([this](const Command* c) { store.SetActiveCommand(c); });

    cmds[CommandID::kVersion]->SetAction([](Command& cmd, const std::vector<std::string>&) {
      std::string line = std::string("Tovra v") + kVersion + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      cmd.Out() << line;
      cmd.Out().flush();
      return base::Ok();
    });
    cmds[CommandID::kSteady]->SetAction(
        [this](Command&, const std::vector<std::string>&) { return SteadyAction(store); });
    cmds[CommandID::kGrid]->SetAction(
        [this](Command&, const std::vector<std::string>&) { return GridAction(store); });
    cmds[CommandID::kWorker]->SetAction(
        [this](Command&, const std::vector<std::string>&) { return WorkerAction(store); });
    cmds[CommandID::kPreproc]->SetAction(
        [this](Command&, const std::vector<std::string>&) { return PreprocAction(store); });
    cmds[CommandID::kSR]->SetAction(
        [this](Command&, const std::vector<std::string>&) { return SRAction(store); });
    cmds[CommandID::kPredict]->SetAction(
        [this](Command&, const std::vector<std::string>&) { return PredictAction(store); });
  }
};

// The first call builds the App, and the language makes that initialisation thread-safe. As the
// object is never deleted, references to its store and commands stay valid even while other static
// objects are destroyed at exit.
App& TheApp() {
  static App* app = new App();  // lives for the whole process
  return *app;
}

}  // namespace

Store& Cfg() { return TheApp().store; }
Command& Root() { return *TheApp().cmds[CommandID::kRoot]; }
// Needs an id that App's constructor has added; for another one the map would insert a null
// pointer, which is then dereferenced.
Command& CommandOf(CommandID id) { return *TheApp().cmds[id]; }

// Loads the file in steps, each of which can end the call with an error. The environment is
// checked first, and its warnings are logged without stopping the run.
Status setConfig() {
  TOVRA_ASSIGN_OR_RETURN(std::vector<std::string> warnings, CheckEnvironmentOptions(Cfg()));
  for (const std::string& w : warnings) base::Log(w);
  // The path is itself an option, so it is taken from the store and not from the file.
  TOVRA_ASSIGN_OR_RETURN(std::string path, Cfg().GetString("config"));
  if (path.empty()) return base::Ok();
  Result<Value> root = ReadConfigFile(path);
  // The keys are checked only if the file could be read; either failure leaves through the same
  // wrapped error below.
  Status st = root.ok() ? CheckConfigKeys(*root, path) : Status(root.error());
  if (!st.ok()) return st.error().Wrap("tovra: problem reading configuration file");
  // Reached only with a file that was read and whose keys passed, so a bad file leaves the store's
  // earlier file values untouched.
  Cfg().SetFileValues(std::move(root).value());
  return base::Ok();
}

// Looks at the first character alone, so a flag's value given as a separate argument counts too:
// tovra --config a.toml grid gives 3.
int CountNonFlagArgs(int argc, const char* const* argv) {
  int n = 0;
  for (int i = 0; i < argc; ++i) {
    if (argv[i][0] != '-') ++n;
  }
  return n;
}

std::string MapFlagText(const Value& map) {
  nlohmann::json j = nlohmann::json::object();  // keys sorted
  // Every value is stored as a JSON string, so a number 1 becomes "1". An empty map gives {} and
  // the line feed.
  for (size_t i = 0; i < map.keys().size(); ++i) j[map.keys()[i]] = map.values()[i].ScalarText();
  return HTMLSafeJSON(j.dump()) + "\n";
}

std::string HTMLSafeJSON(std::string_view json) {
  std::string out;
  out.reserve(json.size() + 1);
  for (char c : json) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace tovra::tovrautil
