// The web form as its user meets it: the program started without a command
// word, xdg-open (a stub that records what it was given), and a real
// browser (headless Chromium, driven through chromedriver's WebDriver
// interface) that loads configuration files, edits a flag and runs
// commands on the sample data. A browser that cannot be started fails the
// test.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "tovra/exec_test_util.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using tovra::testing::Exec;
using tovra::testing::Outcome;
using tovra::testing::ReadFile;

// Holds 127.0.0.1:port while it lives (when nothing else does already).
class PortHolder {
 public:
  explicit PortHolder(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 1) != 0) {
      EXPECT_EQ(errno, EADDRINUSE) << "cannot hold port " << port;
    }
  }
  ~PortHolder() { close(fd_); }

 private:
  int fd_ = -1;
};

// A process started by the test, ended (SIGTERM, then SIGKILL) when the
// test is done with it.
class Child {
 public:
  Child(std::vector<std::string> argv, std::vector<std::string> env, const std::string& cwd,
        const std::string& out) {
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(cwd.c_str()) != 0) _exit(120);
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int in = open("/dev/null", O_RDONLY);
      dup2(in, 0);
      dup2(o, 1);
      dup2(o, 2);
      std::vector<char*> a, e;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      for (auto& s : env) e.push_back(s.data());
      e.push_back(nullptr);
      execve(a[0], a.data(), e.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool Running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  // The exit status once the process has ended (up to a limit), else -1.
  int ExitStatus(double seconds) {
    for (int i = 0; pid_ > 0 && i < seconds * 20; ++i) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Waits up to a limit for a condition.
bool WaitFor(const std::function<bool()>& ok, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return ok();
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string Base64Decode(const std::string& in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int bits = 0, acc = 0;
  for (char c : in) {
    int v = val(c);
    if (v < 0) continue;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

TEST(WebProgram, PortTakenFallsThroughToTheCommandLine) {
  char tmpl[] = "/tmp/tovra_web_port_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  PortHolder hold(7171);
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"--config=x.toml"}}) {
    Outcome r = Exec(TOVRA_PROGRAM, args, dir, tovra::testing::ExecOptions().Limit(20));
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out,
                StartsWith("cmdweb: cannot listen on 127.0.0.1:7171: Address already in use\n"));
    EXPECT_THAT(r.err, HasSubstr("Loading front-end...\n"));
    EXPECT_THAT(r.out, HasSubstr("Usage:\n  tovra [command]\n"));  // help on standard output
  }
  fs::remove_all(dir);
}

// chromedriver's WebDriver interface, one session.
class WebDriver {
 public:
  explicit WebDriver(int port) : cli_("127.0.0.1", port) {
    cli_.set_read_timeout(std::chrono::seconds(90));
  }
  ~WebDriver() {
    if (!session_.empty()) Call("DELETE", "");
  }

  bool Start(const std::string& profile) {
    json caps = {{"capabilities",
                  {{"alwaysMatch",
                    {{"browserName", "chrome"},
                     {"goog:chromeOptions",
                      {{"binary", "/usr/bin/chromium"},
                       {"args",
                        {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                         "--no-first-run", "--disable-background-networking",
                         "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                         "--window-size=1000,1800", "--user-data-dir=" + profile}}}}}}}}};
    auto r = cli_.Post("/session", caps.dump(), "application/json");
    if (!r) {
      ADD_FAILURE() << "chromedriver did not answer";
      return false;
    }
    json j = json::parse(r->body, nullptr, false);
    if (r->status != 200 || !j.contains("value") || !j["value"].contains("sessionId")) {
      ADD_FAILURE() << "the browser did not start: " << r->body;
      return false;
    }
    session_ = j["value"]["sessionId"];
    return true;
  }

  // A command of the session; a WebDriver error fails the test (unless
  // allowed) and gives null.
  json Call(const std::string& method, const std::string& path, const json& body = json::object(),
            bool allow_error = false) {
    std::string p = "/session/" + session_ + path;
    httplib::Result r = method == "GET"      ? cli_.Get(p)
                        : method == "DELETE" ? cli_.Delete(p)
                                             : cli_.Post(p, body.dump(), "application/json");
    if (!r) {
      ADD_FAILURE() << method << " " << path << ": no answer";
      return nullptr;
    }
    json j = json::parse(r->body, nullptr, false);
    if (r->status != 200) {
      if (!allow_error) ADD_FAILURE() << method << " " << path << ": " << r->body;
      return nullptr;
    }
    return j.is_object() && j.contains("value") ? j["value"] : json();
  }

  void Go(const std::string& url) { Call("POST", "/url", {{"url", url}}); }
  json Script(const std::string& script, json args = json::array()) {
    return Call("POST", "/execute/sync", {{"script", script}, {"args", args}});
  }
  std::string Element(const std::string& css) {
    json e = Call("POST", "/element", {{"using", "css selector"}, {"value", css}});
    if (!e.is_object() || e.empty()) return "";
    return e.begin().value().get<std::string>();
  }
  void Click(const std::string& css) { Call("POST", "/element/" + Element(css) + "/click"); }
  // Replaces the text of a box by typing, then leaves it (a change event).
  void Type(const std::string& css, const std::string& text) {
    Call("POST", "/element/" + Element(css) + "/value",
         {{"text", std::string("\xEE\x80\x89") + "a" + "\xEE\x80\x89" + text + "\xEE\x80\x84"}});
  }
  std::string Text(const std::string& css) {
    json v = Script("return document.querySelector(arguments[0]).textContent;", {css});
    return v.is_string() ? v.get<std::string>() : "";
  }
  // Every flag input in page order: [name, text, class].
  json Inputs() {
    return Script(
        "return Array.from(document.querySelectorAll('code[data-name] > textarea'))"
        ".map(t => [t.parentElement.getAttribute('data-name'), t.value, t.className]);");
  }

 private:
  httplib::Client cli_;
  std::string session_;
};

class WebBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tovra_web_browser_XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ + "/bin");
    fs::create_directories(dir_ + "/tmp");
    // xdg-open: records its arguments.
    std::ofstream(dir_ + "/bin/xdg-open")
        << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << dir_ << "/xdg-open.log'\n";
    fs::permissions(dir_ + "/bin/xdg-open", fs::perms::owner_all);
    Outcome r = Exec(TOVRA_MAKEEXAMPLE, {"--small", "testdata"}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir_;
};

TEST_F(WebBrowserTest, LoadRunAndShowInARealBrowser) {
  // The program, without a command word, in a clean environment.
  Child program({TOVRA_ANYPORT},
                {"PATH=" + dir_ + "/bin:/usr/bin:/bin", "HOME=" + dir_, "TMPDIR=" + dir_ + "/tmp",
                 "TOVRA_SRC=" + dir_},
                dir_, dir_ + "/program.out");
  std::string opened;
  ASSERT_TRUE(WaitFor(
      [&] {
        opened = ReadFile(dir_ + "/xdg-open.log");
        return !opened.empty();
      },
      30))
      << ReadFile(dir_ + "/program.out");
  // xdg-open got one argument, a private file; the page's address (with
  // its token) is in the file and on the terminal, not on a command line.
  ASSERT_THAT(opened, EndsWith("/open.html\n"));
  const std::string opener = opened.substr(0, opened.size() - 1);
  EXPECT_THAT(opener, StartsWith(dir_ + "/tmp/"));
  struct stat st {};
  ASSERT_EQ(stat(opener.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(fs::path(opener).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::smatch m;
  std::string page_file = ReadFile(opener);
  ASSERT_TRUE(std::regex_search(
      page_file, m, std::regex("url=(http://127\\.0\\.0\\.1:([0-9]+)/\\?token=([0-9a-f]+))\"")));
  const std::string url = m[1], port = m[2], token = m[3];
  EXPECT_EQ(token.size(), 64u);  // 256 bits
  EXPECT_THAT(opened, Not(HasSubstr(token)));
  EXPECT_THAT(ReadFile(dir_ + "/program.out"),
              HasSubstr("If not opened automatically, please visit " + url + "\n"));
  // Without the token, nothing.
  httplib::Client plain("127.0.0.1", std::stoi(port));
  auto refused = plain.Get("/");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);

  // The browser opens the file that xdg-open was given.
  fs::create_directories(dir_ + "/profile");
  Child driver({"/usr/bin/chromedriver", "--port=0"}, {"PATH=/usr/bin:/bin", "HOME=" + dir_}, dir_,
               dir_ + "/chromedriver.out");
  int driver_port = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        std::smatch dm;
        std::string out = ReadFile(dir_ + "/chromedriver.out");
        if (!std::regex_search(out, dm, std::regex("started successfully on port ([0-9]+)"))) {
          return false;
        }
        driver_port = std::stoi(dm[1]);
        return true;
      },
      30))
      << "chromedriver (installed by scripts/setup.sh) did not start: "
      << ReadFile(dir_ + "/chromedriver.out");
  WebDriver wd(driver_port);
  ASSERT_TRUE(wd.Start(dir_ + "/profile"));
  wd.Go("file://" + opener);
  ASSERT_TRUE(WaitFor([&] { return wd.Script("return document.title;") == json("Tovra"); }, 30));
  EXPECT_THAT(wd.Script("return location.href;").get<std::string>(), StartsWith(url));
  EXPECT_FALSE(fs::exists(opener));  // removed once the page was served

  const std::string config = "code[data-name=\"config\"] > textarea";
  auto input = [&](const std::string& name) -> json {
    for (const json& i : wd.Inputs()) {
      if (i[0] == name) return i;
    }
    return json::array({name, "", ""});
  };

  // A configuration with hostile values: shown as text, never run.
  const std::string hostile = "</script><script>alert(1)</script>";
  std::ofstream(dir_ + "/hostile.toml")
      << "OutputFile = 'o \"q\" \\b" << hostile << ".shp'\n"
      << "EmissionsShapefiles = [\"a,b.shp\", '\"q\".shp', 'c\\d.shp', \"\"]\n"
      << "[VarGrid]\nXnests = [2, 3]\nVariableGridXo = -1.5e-7\n"
      << "MortalityRateColumns = { allcause = 'Total\"Pop', other = '" << hostile << "' }\n"
      << "[Preproc]\nStartDate = \"" << hostile << "\"\n";
  wd.Type(config, dir_ + "/hostile.toml");
  ASSERT_TRUE(WaitFor([&] { return input("Preproc.StartDate")[1] == json(hostile); }, 20));
  EXPECT_EQ(input("Preproc.StartDate")[2], json("file"));  // green
  EXPECT_EQ(input("EmissionsShapefiles")[1], json("\"a,b.shp\",\"\"\"q\"\".shp\",c\\d.shp,\"\""));
  EXPECT_EQ(input("VarGrid.Xnests")[1], json("2,3"));
  EXPECT_EQ(input("VarGrid.VariableGridXo")[1], json("-1.5e-07"));
  EXPECT_EQ(input("VarGrid.MortalityRateColumns")[1],
            json("{\"allcause\":\"Total\\\"Pop\",\"other\":\"" + hostile + "\"}"));
  EXPECT_TRUE(wd.Call("GET", "/alert/text", json::object(), true).is_null());  // no alert

  // Run "run" (its help: no action): only the value the user typed (the
  // configuration's path) is sent. A page opened anew shows the same texts
  // in the colours of their sources, the path in its box.
  wd.Click("#cmdweb-tovra > div > select > option[value=\"run\"]");
  wd.Click("[data-cmdweb-execute]");
  // (The answer is shown as it arrives: wait for its text, not its start.)
  ASSERT_TRUE(WaitFor(
      [&] {
        return wd.Text("[data-cmdweb-status]").find("\u2190 run runs an Tovra simulation.") !=
               std::string::npos;
      },
      20))
      << wd.Text("[data-cmdweb-status]");
  std::string status = wd.Text("[data-cmdweb-status]");
  EXPECT_THAT(status, HasSubstr("\u2192 tovra run --config=\"" + dir_ + "/hostile.toml\"\n"));
  EXPECT_THAT(status, HasSubstr("\u2190 run runs an Tovra simulation."));
  json shown = wd.Inputs();
  wd.Go(url);
  ASSERT_TRUE(WaitFor([&] { return wd.Script("return document.title;") == json("Tovra"); }, 20));
  json reloaded = wd.Inputs();
  ASSERT_EQ(reloaded.size(), shown.size());
  for (size_t i = 0; i < shown.size(); ++i) {
    EXPECT_EQ(reloaded[i][1], shown[i][1]) << shown[i][0];
    EXPECT_EQ(reloaded[i][2], shown[i][2]) << shown[i][0];
  }
  EXPECT_EQ(input("config")[1], json(dir_ + "/hostile.toml"));
  EXPECT_EQ(input("config")[2], json("user"));              // blue
  EXPECT_EQ(input("Preproc.StartDate")[2], json("file"));   // green
  EXPECT_EQ(input("VarGrid.VariableGridDy")[2], json(""));  // black: the default

  // A file that cannot be read: the config box turns red and the page says
  // why.
  std::ofstream(dir_ + "/bad.ini") << "x = 1\n";
  wd.Type(config, dir_ + "/bad.ini");
  ASSERT_TRUE(WaitFor([&] { return input("config")[2] == json("error"); }, 20));
  EXPECT_EQ(wd.Text("#config-failure"),
            "The configuration file could not be loaded: tovra: problem reading configuration "
            "file: Unsupported Config Type \"ini\"");

  // Values that their flags cannot take: nothing runs, each box turns red
  // with the command line's message beside it.
  const std::string executing = "Executing: ";
  const int executed = Count(ReadFile(dir_ + "/program.out"), executing);
  wd.Click("#cmdweb-tovra > div > select > option[value=\"run\"]");
  wd.Click("[data-cmdweb-name=\"run\"] > select > option[value=\"steady\"]");
  struct Invalid {
    const char* block;
    const char* flag;
    const char* value;
    std::string message;
  } invalid[] = {
      {"run", "VarGrid.Xnests", "abc",
       "invalid argument \"abc\" for \"--VarGrid.Xnests\" flag: \"abc\" is not an integer"},
      {"run", "VarGrid.VariableGridDx", "eight",
       "invalid argument \"eight\" for \"--VarGrid.VariableGridDx\" flag: not a number"},
      {"steady", "NumIterations", "1.5",
       "invalid argument \"1.5\" for \"--NumIterations\" flag: not an integer"},
      {"run", "static", "maybe",
       "invalid argument \"maybe\" for \"-s, --static\" flag: not a boolean (true or false)"},
  };
  for (const Invalid& c : invalid) {
    const std::string li = std::string("[data-cmdweb-name=\"") + c.block +
                           "\"] > ul.flags > li:has(> code[data-name=\"" + c.flag + "\"])";
    wd.Type(li + " textarea", c.value);
    wd.Click("[data-cmdweb-execute]");
    ASSERT_TRUE(WaitFor([&] { return wd.Text(li + " [data-cmdweb-invalid]") == c.message; }, 20))
        << c.flag << ": " << wd.Text("[data-cmdweb-status]");
    EXPECT_EQ(
        wd.Script("return document.querySelector(arguments[0]).className;", {li + " textarea"}),
        json("error"))
        << c.flag;
    EXPECT_THAT(wd.Text("[data-cmdweb-status]"), HasSubstr("\u2190 Error: " + c.message + "\n"));
  }
  EXPECT_EQ(Count(ReadFile(dir_ + "/program.out"), executing), executed);
  // A picture of the refused values for people to look at.
  wd.Script(
      "document.querySelector('[data-cmdweb-name=\"run\"] code[data-name=\"static\"]')"
      ".scrollIntoView();");
  json refusedPng = wd.Call("GET", "/screenshot");
  ASSERT_TRUE(refusedPng.is_string());
  std::ofstream(std::string(TOVRA_SCREENSHOT_DIR) + "/web_form_refused.png", std::ios::binary)
      << Base64Decode(refusedPng.get<std::string>());

  // The sample configuration, one flag changed by the user, and two
  // commands. Loading it replaces the refused values and their messages.
  wd.Type(config, dir_ + "/testdata/example.toml");
  // Typing alone turns the box blue; the load has been answered once the
  // failure line is hidden again.
  ASSERT_TRUE(WaitFor(
      [&] {
        return wd.Script("return document.getElementById('config-failure').hidden;") == json(true);
      },
      20));
  EXPECT_NE(input("config")[2], json("error"));
  EXPECT_EQ(input("VarGrid.Xnests")[2], json("file"));
  EXPECT_EQ(input("NumIterations")[2], json(""));
  EXPECT_EQ(wd.Script("return Array.from(document.querySelectorAll('[data-cmdweb-invalid]'))"
                      ".filter(e => !e.hidden).length;"),
            json(0));
  // worker is listed, but runs only from a terminal.
  wd.Click("#cmdweb-tovra > div > select > option[value=\"worker\"]");
  wd.Click("[data-cmdweb-execute]");
  const std::string workerRefused =
      "\u2190 Error: worker runs from a terminal: tovra worker --config=" + dir_ +
      "/testdata/example.toml\n";
  ASSERT_TRUE(WaitFor(
      [&] { return wd.Text("[data-cmdweb-status]").find(workerRefused) != std::string::npos; }, 20))
      << wd.Text("[data-cmdweb-status]");
  wd.Click("#cmdweb-tovra > div > select > option[value=\"version\"]");
  wd.Click("[data-cmdweb-execute]");
  ASSERT_TRUE(WaitFor(
      [&] {
        return wd.Text("[data-cmdweb-status]").find("\u2190 Tovra v" TOVRA_VERSION "\n") !=
               std::string::npos;
      },
      20));
  wd.Click("#cmdweb-tovra > div > select > option[value=\"run\"]");
  wd.Click("[data-cmdweb-name=\"run\"] > select > option[value=\"steady\"]");
  const std::string iterations =
      "[data-cmdweb-name=\"steady\"] code[data-name=\"NumIterations\"] > textarea";
  wd.Type(iterations, "2");
  EXPECT_EQ(input("NumIterations")[2], json("user"));  // blue
  wd.Click("[data-cmdweb-execute]");
  const std::string wrote = "wrote ";
  ASSERT_TRUE(WaitFor(
      [&] {
        std::string s = wd.Text("[data-cmdweb-status]");
        const size_t sent = s.find("\u2192 tovra run steady ");
        return sent != std::string::npos && s.find(wrote, sent) != std::string::npos;
      },
      180))
      << wd.Text("[data-cmdweb-status]");
  status = wd.Text("[data-cmdweb-status]");
  // Only the value typed was sent; the page shows what the run printed,
  // its closing line included.
  EXPECT_THAT(status, HasSubstr("\u2192 tovra run steady --config=\"" + dir_ +
                                "/testdata/example.toml\" --NumIterations=\"2\"\n"));
  const std::string answer = status.substr(status.rfind("\u2190 "));
  EXPECT_THAT(answer, HasSubstr(" iteration 2 "));
  EXPECT_THAT(answer, HasSubstr(" cells to " + dir_ + "/testdata/tovra_output.shp\n"));
  EXPECT_THAT(answer, Not(HasSubstr("Error:")));
  const std::string log = ReadFile(dir_ + "/testdata/tovra_output.log");
  EXPECT_THAT(log, HasSubstr(" iteration 2 "));
  EXPECT_THAT(log, Not(HasSubstr(" iteration 3 ")));
  // Where each value came from: the file's are not taken for the user's.
  EXPECT_THAT(log, HasSubstr("NumIterations = 2 (command line)"));
  EXPECT_THAT(log, ::testing::ContainsRegex("VarGrid\\.Xnests = [^\n]*\\(configuration file\\)"));
  EXPECT_THAT(log, Not(::testing::ContainsRegex("VarGrid\\.Xnests = [^\n]*\\(command line\\)")));
  EXPECT_TRUE(fs::exists(dir_ + "/testdata/tovra_output.shp"));

  // Pictures of the page for people to look at: its top, and the commands
  // run.
  for (const char* where : {"window.scrollTo(0, 0);",
                            "document.querySelector('[data-cmdweb-status]').scrollIntoView();"}) {
    wd.Script(where);
    json png = wd.Call("GET", "/screenshot");
    ASSERT_TRUE(png.is_string());
    std::string file = std::string(TOVRA_SCREENSHOT_DIR) +
                       (where[0] == 'w' ? "/web_form.png" : "/web_form_run.png");
    std::ofstream(file, std::ios::binary) << Base64Decode(png.get<std::string>());
  }
  EXPECT_TRUE(program.Running());
}

// A signal stops the command that the form is running, and only that one:
// the form's next run goes to its end.
TEST_F(WebBrowserTest, AStopEndsOneRunNotTheNext) {
  Child program({TOVRA_ANYPORT},
                {"PATH=" + dir_ + "/bin:/usr/bin:/bin", "HOME=" + dir_, "TMPDIR=" + dir_ + "/tmp",
                 "TOVRA_SRC=" + dir_},
                dir_, dir_ + "/program.out");
  std::string opened;
  ASSERT_TRUE(WaitFor(
      [&] {
        opened = ReadFile(dir_ + "/xdg-open.log");
        return !opened.empty();
      },
      30))
      << ReadFile(dir_ + "/program.out");
  std::smatch m;
  const std::string page = ReadFile(opened.substr(0, opened.size() - 1));
  ASSERT_TRUE(std::regex_search(
      page, m, std::regex("url=http://127\\.0\\.0\\.1:([0-9]+)/\\?token=([0-9a-f]+)\"")));
  const int port = std::stoi(m[1]);
  const httplib::Headers token = {{"X-Cmdweb-Token", m[2]}};
  auto run = [&](const std::string& name, const std::string& iterations) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(std::chrono::seconds(120));
    auto r = cli.Post("/tovra/run/steady", token,
                      "config=" + dir_ + "/testdata/example.toml&NumIterations=" + iterations +
                          "&OutputFile=" + dir_ + "/" + name + ".shp",
                      "text/plain");
    return r ? r->body : std::string("no answer");
  };

  // The answer arrives as the run prints it: its progress lines come
  // before the run ends.
  std::mutex mu;
  std::string stopped;
  std::thread first([&] {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(std::chrono::seconds(120));
    auto r = cli.Get("/tovra/run/steady?config=" + dir_ + "/testdata/example.toml" +
                         "&NumIterations=100000000&OutputFile=" + dir_ + "/first.shp",
                     token, [&](const char* data, size_t n) {
                       std::lock_guard<std::mutex> lock(mu);
                       stopped.append(data, n);
                       return true;
                     });
    if (!r) {
      std::lock_guard<std::mutex> lock(mu);
      stopped += "no answer";
    }
  });
  const bool going = WaitFor(
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        return stopped.find(" iteration 5 ") != std::string::npos;
      },
      60);
  if (going) kill(program.pid(), SIGINT);
  first.join();
  ASSERT_TRUE(going) << stopped << ReadFile(dir_ + "/program.out");
  EXPECT_THAT(stopped, EndsWith("Error: tovra: run interrupted\n"));
  EXPECT_THAT(ReadFile(dir_ + "/first.log"), EndsWith(" run interrupted\n"));

  const std::string second = run("second", "3");
  EXPECT_THAT(second, HasSubstr(" iteration 3 "));
  EXPECT_THAT(second, HasSubstr("cells to " + dir_ + "/second.shp\n"));
  EXPECT_THAT(second, Not(HasSubstr("Error:")));
  EXPECT_THAT(ReadFile(dir_ + "/second.log"), HasSubstr(" iteration 3 "));
  EXPECT_TRUE(fs::exists(dir_ + "/second.shp"));
  EXPECT_TRUE(program.Running());

  // The form idle after a run that put its output in place: a signal
  // interrupts the program.
  kill(program.pid(), SIGINT);
  EXPECT_EQ(program.ExitStatus(30), 130) << ReadFile(dir_ + "/program.out");
}

}  // namespace
