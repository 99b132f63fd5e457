#include "cmdweb/tovraweb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "cmdweb/testing.h"
#include "tovrautil/app.h"
#include "tovrautil/checks.h"
#include "tovrautil/options.h"

namespace tovra::cmdweb {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(WebForm, StartedWithoutACommandWordOrHelp) {
  struct Case {
    std::vector<const char*> args;
    bool web;
  } cases[] = {
      {{"tovra"}, true},
      {{"tovra", "--config=x.toml"}, true},
      {{"tovra", "-s"}, true},
      {{"tovra", "version"}, false},
      {{"tovra", ""}, false},  // an empty argument counts as a word
      {{"tovra", "--config", "x.toml"}, false},
      {{"tovra", "--help"}, false},
      {{"tovra", "-h"}, false},
      {{"tovra", "--config=x.toml", "--help=true"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WantsWebForm(static_cast<int>(c.args.size()), c.args.data()), c.web) << c.args.size();
  }
}

// The page shows a value as the text that its flag reads back as the same
// value: the C++ form of the page's script.
TEST(WebForm, ShownTexts) {
  EXPECT_EQ(ShownText(json("a\\\"b")), "a\\\"b");
  EXPECT_EQ(ShownText(json(int64_t{-9007199254740993})), "-9007199254740993");
  EXPECT_EQ(ShownText(json(1e-9)), "1e-09");
  EXPECT_EQ(ShownText(json(1000.0)), "1000.0");
  EXPECT_EQ(ShownText(json(true)), "true");
  EXPECT_EQ(ShownText(json(nullptr)), "");
  EXPECT_EQ(ShownText(json::array({"a,b", "\"q\"", "", "c\\d", "x y"})),
            "\"a,b\",\"\"\"q\"\"\",\"\",c\\d,x y");
  EXPECT_EQ(ShownText(json::array({2, 3})), "2,3");
  EXPECT_EQ(ShownText(json::object({{"b", "x\"</script>"}, {"a", "1"}})),
            "{\"a\":\"1\",\"b\":\"x\\\"</script>\"}");
  using tovrautil::OptionKind;
  using tovrautil::Value;
  // A value that does not read as its option's kind is shown as it is.
  EXPECT_EQ(OptionJSON(Value::Text("abc"), OptionKind::kInt), json("abc"));
  EXPECT_EQ(OptionJSON(Value::Text("a b"), OptionKind::kTextList), json::array({"a", "b"}));
  EXPECT_EQ(OptionJSON(Value::Text("1, 2"), OptionKind::kIntList), json::array({1, 2}));
  EXPECT_EQ(OptionJSON(Value::Float(INFINITY), OptionKind::kFloat), json("+Inf"));
  EXPECT_EQ(OptionJSON(Value::Int(3), OptionKind::kFloat), json(3.0));
}

class ProgramServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/tovra_web_test_XXXXXX";
    dir_ = new std::string(mkdtemp(tmpl));
    server_ = NewProgramServer(0).release();
    ASSERT_TRUE(server_->Bind().ok());
    serving_ = new std::thread([] { server_->Serve(); });
  }
  static void TearDownTestSuite() {
    server_->Stop();
    serving_->join();
    delete serving_;
    delete server_;
    fs::remove_all(*dir_);
    delete dir_;
  }

  static std::string Write(const std::string& name, const std::string& text) {
    std::string path = *dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  static testing::Client Client() { return testing::Client(server_->Port(), server_->Token()); }
  static testing::Reply SetConfig(const std::string& path) {
    return Client().Get("/setConfig?config=" + testing::Encode(path));
  }
  // f's result, run under the server's tree lock as a request touches the
  // command tree and the store (an answer's arrival orders nothing that a
  // thread checker sees).
  template <class F>
  static auto Held(F f) {
    auto lock = server_->TryLockTree();
    EXPECT_TRUE(lock.owns_lock());
    return f();
  }
  // What the page shows for every option now, by the store.
  static std::map<std::string, std::string> ShownByStore() {
    std::map<std::string, std::string> out;
    json all = json::parse(Held([] { return *OptionValuesJSON(); }));
    for (auto it = all.begin(); it != all.end(); ++it) out[it.key()] = ShownText(it.value());
    return out;
  }

  static bool XnestsChanged() {
    return tovrautil::Root().Find({"run"})->LookupFlag("VarGrid.Xnests")->changed();
  }

  static std::string* dir_;
  static Server* server_;
  static std::thread* serving_;
};
std::string* ProgramServerTest::dir_ = nullptr;
Server* ProgramServerTest::server_ = nullptr;
std::thread* ProgramServerTest::serving_ = nullptr;

TEST_F(ProgramServerTest, SetConfigFailures) {
  tovrautil::Flag* config = tovrautil::Root().LookupFlag("config");
  auto r = Client().Get("/setConfig");
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.body, HasSubstr("needs the parameter config"));
  EXPECT_FALSE(Held([&] { return config->changed(); }));

  std::string good = Write("good.toml", "NumIterations = 4\n");
  ASSERT_EQ(SetConfig(good).status, 200);
  struct Case {
    std::string path, why;
  } cases[] = {
      {Write("c.ini", "x = 1\n"),
       "tovra: problem reading configuration file: Unsupported Config Type \"ini\""},
      {*dir_ + "/missing.toml", "tovra: problem reading configuration file: open " + *dir_ +
                                    "/missing.toml: No such file or directory"},
  };
  for (const Case& c : cases) {
    r = SetConfig(c.path);
    EXPECT_EQ(r.status, 204) << c.path;
    EXPECT_EQ(r.body, "");
    std::string header;
    for (auto& [k, v] : r.headers) {
      if (k == kConfigErrorHeader) header = v;
    }
    EXPECT_EQ(ParseQuery("x=" + header).at(0).second, c.why);
    // The file read before stays; the flag names the new path, so commands
    // fail until a readable file is named.
    EXPECT_EQ(Held([] { return tovrautil::Cfg().GetInt("NumIterations").value(); }), 4);
    EXPECT_EQ(Held([&] { return config->ValueText(); }), c.path);
    EXPECT_EQ(Client().Post("/tovra/version", "").body, "Error: " + c.why + "\n");
  }
  ASSERT_EQ(SetConfig(good).status, 200);
  EXPECT_EQ(Client().Post("/tovra/version", "").body, "Tovra v" TOVRA_VERSION "\n");

  // Bytes that are not UTF-8 text: in the path sent, a 400; in a file's
  // key or value, a failed load. Either way the configuration stays as it
  // was, and the JSON answers go on.
  r = SetConfig(Write("\xff.toml", "NumIterations = 5\n"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "tovra: /setConfig: the parameter config is not UTF-8 text\n");
  for (const auto& [file, key] : std::vector<std::pair<std::string, std::string>>{
           {Write("latin.properties", "NumIterations = 5\nOutputFile = r\xe9sultat.shp\n"),
            "\"OutputFile\""},
           {Write("latin.yaml", "NumIterations: 5\nVarGrid:\n  CensusFile: c\xe9.shp\n"),
            "\"VarGrid.CensusFile\""}}) {
    r = SetConfig(file);
    EXPECT_EQ(r.status, 204) << file;
    std::string header;
    for (auto& [k, v] : r.headers) {
      if (k == kConfigErrorHeader) header = v;
    }
    EXPECT_EQ(ParseQuery("x=" + header).at(0).second,
              "tovra: problem reading configuration file: " + file + ": " + key +
                  " holds text that is not UTF-8, which the page cannot show");
  }
  EXPECT_EQ(Held([&] { return config->ValueText(); }), good);
  EXPECT_EQ(Held([] { return tovrautil::Cfg().GetInt("NumIterations").value(); }), 4);
  // A key that is no option fails the load with its name, sent as UTF-8.
  const std::string unknown = Write("unknown.yaml", "VarGrid:\n  Pop\xe9: 1\n");
  r = SetConfig(unknown);
  EXPECT_EQ(r.status, 204);
  for (auto& [k, v] : r.headers) {
    if (k == kConfigErrorHeader) {
      EXPECT_THAT(ParseQuery("x=" + v).at(0).second,
                  HasSubstr("unknown option \"VarGrid.Pop\xEF\xBF\xBD\""));
    }
  }
  ASSERT_EQ(SetConfig(good).status, 200);
  EXPECT_EQ(Client().Post("/tovra/version", "").body, "Tovra v" TOVRA_VERSION "\n");
  EXPECT_TRUE(Held([] { return OptionValuesJSON().ok(); }));
}

// Every kind of option, with texts that hold quotes, backslashes, commas
// and markup: the JSON answer, the page, and the page's texts sent back as
// flags, which must leave every value as it was.
TEST_F(ProgramServerTest, ConfigurationRoundTrip) {
  std::string path = Write("hostile.toml", R"(static = true
NumIterations = 7
OutputFile = 'out "q" \b</script><script>alert(1)</script>.shp'
EmissionsShapefiles = ["a,b.shp", '"q".shp', 'c\d.shp', "", "e f.shp"]
layers = [1, 5]
[VarGrid]
VariableGridDx = 1000
VariableGridXo = -1.5e-7
PopThreshold = 123456789.125
Xnests = [2, 3]
CensusPopColumns = "TotalPop x"
GridProj = '+proj=lcc "\</script>'
MortalityRateColumns = { allcause = 'Total"Pop', other = 'a\b</script>&' }
[Preproc]
StartDate = "</script><script>alert(1)</script>"
)");
  auto r = SetConfig(path);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.type, "application/json");
  EXPECT_THAT(r.body, EndsWith("}\n"));
  EXPECT_EQ(r.body.find_first_of("<>&"), std::string::npos);
  json values = json::parse(r.body);
  EXPECT_EQ(values.size(), 51u);
  EXPECT_EQ(values["VarGrid.Xnests"], json::array({2, 3}));
  EXPECT_EQ(values["VarGrid.Ynests"], json::array({14, 3, 2, 2, 2, 3, 2, 2}));
  EXPECT_EQ(values["layers"], json::array({1, 5}));
  EXPECT_EQ(values["static"], json(true));
  EXPECT_EQ(values["NumIterations"], json(7));
  EXPECT_EQ(values["VarGrid.VariableGridDx"], json(1000.0));
  EXPECT_EQ(values["VarGrid.CensusPopColumns"], json::array({"TotalPop", "x"}));
  EXPECT_EQ(values["EmissionsShapefiles"],
            json::array({"a,b.shp", "\"q\".shp", "c\\d.shp", "", "e f.shp"}));
  EXPECT_EQ(values["VarGrid.MortalityRateColumns"],
            json::object({{"allcause", "Total\"Pop"}, {"other", "a\\b</script>&"}}));
  EXPECT_EQ(values["Preproc.StartDate"], json("</script><script>alert(1)</script>"));

  // The page shows what the store reads, escaped: nothing of a value turns
  // into markup.
  std::map<std::string, std::string> by_store = ShownByStore();
  std::string page = Client().Get("/").body;
  EXPECT_THAT(page, HasSubstr("<title>Tovra</title>"));
  EXPECT_THAT(page, HasSubstr("Configure the simulation below."));
  for (const char* cmd :
       {"version", "run", "grid", "preproc", "sr", "worker", "steady", "predict"}) {
    EXPECT_THAT(page, HasSubstr("<option value=\"" + std::string(cmd) + "\">")) << cmd;
  }
  EXPECT_EQ(testing::Count(page, "<script"), 2);
  EXPECT_THAT(page, HasSubstr("&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;"));
  auto shown = testing::InputList(page);
  EXPECT_EQ(shown.size(), 121u);  // every flag of every command
  for (const auto& [name, text] : shown) {
    if (name == "config") continue;
    EXPECT_EQ(text, by_store[name]) << name;
  }
  EXPECT_EQ(by_store["EmissionsShapefiles"], "\"a,b.shp\",\"\"\"q\"\".shp\",c\\d.shp,\"\",e f.shp");

  // Send every input of run steady back, as the page does.
  tovrautil::Command* steady = tovrautil::Root().Find({"run", "steady"});
  std::map<std::string, std::string> texts = testing::Inputs(page);
  std::string body = "help=true";
  for (auto* list : {&tovrautil::Root(), steady->parent(), steady}) {
    auto flags = list == steady ? steady->LocalFlags() : list->PersistentFlags();
    for (tovrautil::Flag* f : flags) {
      body += "&" + testing::Encode(f->name()) + "=" + testing::Encode(texts.at(f->name()));
    }
  }
  auto maps_before =
      Held([] { return tovrautil::GetStringMapString("OutputVariables", tovrautil::Cfg()); });
  ASSERT_THAT(Client().Post("/tovra/run/steady", body).body,
              HasSubstr("Usage:\n  tovra run steady"));
  EXPECT_TRUE(Held([] { return XnestsChanged(); }));
  json after = json::parse(Held([] { return *OptionValuesJSON(); }));
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (it.key() == "VarGrid.MortalityRateColumns" || it.key() == "OutputVariables") {
      // A map's flag holds the JSON object's text.
      EXPECT_EQ(json::parse(after[it.key()].get<std::string>()), it.value()) << it.key();
    } else {
      EXPECT_EQ(after[it.key()], it.value()) << it.key();
    }
  }
  EXPECT_EQ(Held([] {
              return tovrautil::GetStringMapString("OutputVariables", tovrautil::Cfg());
            }).value(),
            maps_before.value());
  EXPECT_EQ(testing::InputList(Client().Get("/").body), shown);

  // Loading a file again shows that file: what earlier requests set no
  // longer counts.
  std::string other = Write("other.toml", "[VarGrid]\nXnests = [4]\n");
  r = SetConfig(other);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["VarGrid.Xnests"], json::array({4}));
  EXPECT_EQ(json::parse(r.body)["static"], json(false));
  EXPECT_FALSE(Held([] { return XnestsChanged(); }));
}

TEST_F(ProgramServerTest, CommandReplies) {
  std::string cfg = Write("c.toml", "EmissionUnits = \"ug/s\"\n");
  ASSERT_EQ(SetConfig(cfg).status, 200);
  // The framework's copy of the version line only (the other goes to
  // standard output).
  auto r = Client().Post("/tovra/version", "config=" + testing::Encode(cfg));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.type, "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "Tovra v" TOVRA_VERSION "\n");

  // A flag value its flag cannot take runs nothing and sets nothing; the
  // answer gives the command line's message.
  r = Client().Post("/tovra/run/steady",
                    "VarGrid.Xnests=two&OutputFile=" + testing::Encode("no%sdir/o.shp"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body),
            json::parse(R"({"invalid": [{"name": "VarGrid.Xnests", "message": "invalid argument )"
                        R"(\"two\" for \"--VarGrid.Xnests\" flag: \"two\" is not an integer"}]})"));
  EXPECT_FALSE(Held([] { return XnestsChanged(); }));
  // A failed command: what it logged (a warning), then its error line,
  // the percent sign kept.
  r = Client().Post("/tovra/run/steady", "OutputFile=" + testing::Encode("no%sdir/o.shp"));
  EXPECT_THAT(r.body, HasSubstr(" warning: the environment variable TOVRA_SRC is not set"));
  EXPECT_THAT(r.body,
              EndsWith("\nError: tovra: the OutputFile directory doesn't exist: stat no%sdir: No "
                       "such file or directory\n"));
  // The worker is not run from the form.
  r = Client().Post("/tovra/worker", "");
  EXPECT_EQ(r.body, "Error: worker runs from a terminal: tovra worker --config=" + cfg + "\n");

  // While a request holds the tree, the others are answered at once.
  {
    auto held = server_->TryLockTree();
    ASSERT_TRUE(held.owns_lock());
    for (const char* path : {"/setConfig?config=x.toml", "/tovra/version", "/"}) {
      r = Client().Get(path);
      EXPECT_EQ(r.status, 409) << path;
      EXPECT_EQ(r.body, "another command is running\n");
    }
  }
  EXPECT_EQ(Client().Get("/favicon.ico").body, "404 Page not Found\n");
}

}  // namespace
}  // namespace tovra::cmdweb
