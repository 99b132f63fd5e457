#include "cmdweb/cmdweb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "cmdweb/template.h"
#include "cmdweb/testing.h"

namespace tovra::cmdweb {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using tovrautil::OptionKind;
using tovrautil::Value;

// ---- Templates ----

TEST(Template, EscapesByContext) {
  Templates t;
  ASSERT_TRUE(t.Add("page",
                    "<p title=\"{{.v}}\" data-x='{{.v}}'>{{.v}}</p>"
                    "<textarea>\n{{.v}}</textarea>"
                    "<script>var v = {{.v}};</script>{{.m}}")
                  .ok());
  Data d;
  d.Set("v", "</script><script>alert(1)</script>\"'&\\\n\xE2\x80\xA8`");
  d.Set("m", Markup{"<b>trusted</b>"});
  std::string out;
  ASSERT_TRUE(t.Execute("page", d, out).ok());
  const std::string html =
      "&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;&#34;&#39;&amp;\\\n"
      "\xE2\x80\xA8`";
  EXPECT_EQ(out, "<p title=\"" + html + "\" data-x='" + html + "'>" + html + "</p><textarea>\n" +
                     html +
                     "</textarea><script>var v = "
                     "\"\\u003c\\u002fscript\\u003e\\u003cscript\\u003ealert(1)\\u003c\\u002fscript"
                     "\\u003e\\u0022\\u0027\\u0026\\\\\\n\\u2028\\u0060\";</script><b>trusted</b>");
}

TEST(Template, RefusesInsertionsItCannotMakeSafe) {
  const char* const bad[] = {
      "<a href=\"{{.v}}\">x</a>",        // URL
      "<div onclick=\"{{.v}}\"></div>",  // script in an attribute
      "<div style=\"{{.v}}\"></div>",    // style
      "<div {{.v}}></div>",              // attribute name
      "<div class={{.v}}></div>",        // unquoted value
      "<{{.v}}>",                        // tag name
      "<!-- {{.v}} -->",                 // comment
      "<style>{{.v}}</style>",           // style sheet
      "<script>{{template \"x\"}}</script>",
  };
  for (const char* text : bad) {
    Templates t;
    EXPECT_FALSE(t.Add("t", text).ok()) << text;
  }
  // Bodies that leave the markup elsewhere than they found it; unknown or
  // unbalanced actions; a template that ends inside a tag.
  for (const char* text :
       {"{{if .a}}<div class=\"{{end}}\">", "{{range .a}}<p {{end}}>",
        "{{if .a}}x{{else}}<b {{end}}>", "{{.v | html}}", "{{if .a}}x", "x{{end}}",
        "{{range .a}}{{else}}{{end}}", "<div class=\"a", "{{.v}", "{{template x}}"}) {
    Templates t;
    EXPECT_FALSE(t.Add("t", text).ok()) << text;
  }
  // Markup given where only text may stand is refused when rendering.
  Templates t;
  ASSERT_TRUE(t.Add("t", "<p title=\"{{.m}}\"></p>").ok());
  Data d;
  d.Set("m", Markup{"<b>"});
  std::string out;
  EXPECT_FALSE(t.Execute("t", d, out).ok());
  EXPECT_EQ(out, "");
}

TEST(Template, LoopsConditionalsAndCalls) {
  Templates t;
  ASSERT_TRUE(t.Add("tree",
                    "<li data-n=\"{{.n}}\"{{if .leaf}} hidden{{end}}>{{.n}}{{if .kids}}"
                    "<ul>{{range .kids}}{{template \"tree\"}}{{end}}</ul>{{else}}."
                    "{{end}}</li>")
                  .ok());
  Data leaf1, leaf2, root;
  leaf1.Set("n", "a").Set("leaf", true).Set("kids", Data::List{});
  leaf2.Set("n", "b<").Set("leaf", true).Set("kids", Data::List{});
  root.Set("n", "r").Set("leaf", false).Set("kids", Data::List{leaf1, leaf2});
  std::string out;
  ASSERT_TRUE(t.Execute("tree", root, out).ok());
  EXPECT_EQ(out,
            "<li data-n=\"r\">r<ul><li data-n=\"a\" hidden>a.</li>"
            "<li data-n=\"b&lt;\" hidden>b&lt;.</li></ul></li>");
  Data missing;
  EXPECT_FALSE(t.Execute("tree", missing, out).ok());
}

TEST(Query, Parse) {
  auto q = ParseQuery("a=1&b=%2B+x%20y&c&&=v&d=%zz%4&e=%E2%86%92&a=2");
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"},     {"b", "+ x y"},        {"c", ""}, {"", "v"},
      {"d", "%zz%4"}, {"e", "\xE2\x86\x92"}, {"a", "2"}};
  EXPECT_EQ(q, want);
  EXPECT_TRUE(ParseQuery("").empty());
}

// ---- The server ----

// A small tree: "app" with a persistent flag, "echo" that prints its flags,
// "fail" that fails, "hold" that waits on a latch.
struct App {
  Command root{"app", "The app.", "The app's <long> text & more."};
  Command echo{"echo", "Print the flags."};
  Command fail{"fail", "Fail."};
  Command hold{"hold", "Wait until released."};
  std::atomic<int> runs{0};
  std::promise<void> entered, release;

  App() {
    root.AddCommand(&echo);
    root.AddCommand(&fail);
    root.AddCommand(&hold);
    root.AddFlag(true, "config", "", "\n    the configuration file", OptionKind::kText,
                 Value::Text(""));
    echo.AddFlag(false, "text", "", "\n    a <text>", OptionKind::kText, Value::Text("t0"));
    echo.AddFlag(false, "n", "", "\n    an integer", OptionKind::kInt, Value::Int(3));
    echo.AddFlag(false, "x", "", "\n    a float", OptionKind::kFloat, Value::Float(0.5));
    echo.AddFlag(false, "b", "", "\n    a boolean", OptionKind::kBool, Value::Bool(false));
    echo.AddFlag(false, "items", "", "\n    texts", OptionKind::kTextList,
                 Value::TextList({"a", "b"}));
    echo.AddFlag(false, "nums", "", "\n    integers", OptionKind::kIntList, Value::IntList({1, 2}));
    echo.AddFlag(false, "map", "", "\n    a map", OptionKind::kTextMap,
                 Value::Text("{\"k\":\"v\"}\n"));
    echo.SetAction([this](Command& c, const std::vector<std::string>&) {
      ++runs;
      for (Flag* f : c.LocalFlags()) c.Out() << f->name() << "=" << f->ValueText() << "|";
      c.Out() << "config=" << c.LookupFlag("config")->ValueText() << "\n";
      return base::Ok();
    });
    fail.SetAction([this](Command&, const std::vector<std::string>&) -> Status {
      ++runs;
      return Error("it failed: %s %n %% 100%");
    });
    // As the program does while it serves the form.
    for (Command* c : {&root, &echo, &fail, &hold}) c->SetSilenceUsage(true);
    hold.SetAction([this](Command&, const std::vector<std::string>&) {
      ++runs;
      entered.set_value();
      release.get_future().wait();
      return base::Ok();
    });
  }
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(page_.Add("page", "<!DOCTYPE html>\n<title>App</title>\n{{.form}}\n").ok());
    server_.HTML = PageTemplate{&page_, "page"};
    server_.Root = &app_.root;
    server_.ServerAddress = "127.0.0.1:0";
    ASSERT_TRUE(server_.Bind().ok());
    serving_ = std::thread([this] { server_.Serve(); });
  }
  void TearDown() override {
    server_.Stop();
    serving_.join();
  }

  testing::Client Client() { return testing::Client(server_.Port(), server_.Token()); }

  // The flags as the requests left them, read under the server's tree lock
  // as a request would read them (the answer's arrival orders nothing that
  // a thread checker sees).
  std::vector<Value> EchoFlags() {
    auto lock = server_.TryLockTree();
    EXPECT_TRUE(lock.owns_lock());
    std::vector<Value> out;
    for (Flag* f : app_.echo.LocalFlags()) out.push_back(f->value());
    return out;
  }
  Value EchoFlag(const std::string& name) {
    auto lock = server_.TryLockTree();
    EXPECT_TRUE(lock.owns_lock());
    return app_.echo.LookupFlag(name)->value();
  }

  App app_;
  Templates page_;
  Server server_;
  std::thread serving_;
};

TEST_F(ServerTest, RefusesRequestsThatAreNotTheOwners) {
  const std::string port = std::to_string(server_.Port());
  const std::string token = server_.Token();
  struct Case {
    const char* what;
    std::string path;
    httplib::Headers headers;
  } cases[] = {
      {"no token", "/", {}},
      {"no token", "/app/echo", {}},
      {"wrong token", "/app/echo", {{kTokenHeader, std::string(token.size(), '0')}}},
      {"short token", "/app/echo", {{kTokenHeader, token.substr(1)}}},
      {"token in the query of a command", "/app/echo?token=" + token, {}},
      {"foreign Host", "/app/echo", {{kTokenHeader, token}, {"Host", "evil.example:" + port}}},
      {"Host of another port", "/app/echo", {{kTokenHeader, token}, {"Host", "127.0.0.1:1"}}},
      {"foreign Origin",
       "/app/echo",
       {{kTokenHeader, token}, {"Origin", "http://evil.example:" + port}}},
      {"Origin null", "/app/echo", {{kTokenHeader, token}, {"Origin", "null"}}},
      {"https Origin",
       "/app/echo",
       {{kTokenHeader, token}, {"Origin", "https://127.0.0.1:" + port}}},
      {"two Origins",
       "/app/echo",
       {{kTokenHeader, token},
        {"Origin", "http://127.0.0.1:" + port},
        {"Origin", "http://evil.example"}}},
      {"two tokens", "/app/echo", {{kTokenHeader, token}, {kTokenHeader, "x"}}},
  };
  httplib::Client cli("127.0.0.1", server_.Port());
  for (const Case& c : cases) {
    for (bool post : {false, true}) {
      auto r =
          post ? cli.Post(c.path, c.headers, "text=ran", "text/plain") : cli.Get(c.path, c.headers);
      ASSERT_TRUE(r) << c.what;
      EXPECT_EQ(r->status, 403) << c.what;
      EXPECT_THAT(r->body, HasSubstr("refused")) << c.what;
      EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  EXPECT_EQ(app_.runs, 0);
  EXPECT_EQ(EchoFlag("text"), Value::Text("t0"));

  // The owner's ways in: the page with the token in its query, the loopback
  // names with the server's port, its own origin.
  auto r = cli.Get("/?token=" + token);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  for (httplib::Headers h :
       {httplib::Headers{{"Host", "localhost:" + port}},
        {{"Host", "LOCALHOST:" + port}, {"Origin", "http://localhost:" + port}},
        {{"Origin", "http://127.0.0.1:" + port}}}) {
    h.emplace(kTokenHeader, token);
    r = cli.Get("/app/echo", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_EQ(app_.runs, 3);
}

TEST_F(ServerTest, RoutesAndReplies) {
  testing::Client cli = Client();
  // The form alone (no page template).
  auto r = cli.Get("/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.type, "text/html; charset=utf-8");
  EXPECT_THAT(r.csp, HasSubstr("script-src 'nonce-"));
  EXPECT_EQ(r.nosniff, "nosniff");
  EXPECT_THAT(r.body, HasSubstr("<div class=\"cmdweb\" id=\"cmdweb-app\">"));

  r = cli.Get("/favicon.ico");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 Page not Found\n");
  r = cli.Get("/setConfig");  // not a route of this server
  EXPECT_EQ(r.status, 404);

  // A command's reply is exactly what the framework printed; values with
  // +, &, blanks, percent signs, quotes and line breaks arrive unchanged,
  // whether in the query or in a body.
  const std::string text = "a+b & c%s%n%%\"q\"\\\n</script>";
  const std::string want =
      "b=true|items=x,\"y,z\"|map={\"k\":\"v\"}\n|n=-7|nums=4,5|text=" + text + "|x=0.25|config=\n";
  std::string query = "text=" + testing::Encode(text) +
                      "&n=-7&x=0.25&b=true&items=x,%22y,z%22&nums=4,5&unknown=1&text=second";
  r = cli.Get("/app/echo?" + query);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.type, "text/plain; charset=utf-8");
  EXPECT_EQ(r.nosniff, "nosniff");
  EXPECT_EQ(r.body, want);
  r = cli.Post("/app/echo", query);
  EXPECT_EQ(r.body, want);

  // Values that their flags cannot take run nothing and set nothing: the
  // answer names each flag with the command line's message.
  const int runs = app_.runs;
  r = cli.Post("/app/echo", "n=many&text=changed&nums=1,x");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.type, "application/json");
  EXPECT_EQ(nlohmann::json::parse(r.body),
            nlohmann::json::parse(
                R"({"invalid": [{"name": "n", "message": "invalid argument \"many\" for \"--n\" )"
                R"(flag: not an integer"}, {"name": "nums", "message": "invalid argument \"1,x\" )"
                R"(for \"--nums\" flag: \"x\" is not an integer"}]})"));
  EXPECT_EQ(app_.runs, runs);
  r = cli.Post("/app/echo", "");
  EXPECT_EQ(r.body, want);

  // Errors: the message without usage; unknown words; a path that only
  // begins with the root's word stands for the root.
  r = cli.Post("/app/fail", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "Error: it failed: %s %n %% 100%\n");
  r = cli.Get("/app/nope");
  EXPECT_EQ(r.body, "Error: unknown command \"nope\" for \"app\"\nRun 'app --help' for usage.\n");
  r = cli.Get("/appx");
  EXPECT_THAT(r.body, HasSubstr("Usage:\n  app [command]\n"));
  // Long values travel in a body; long paths are refused before routing.
  std::string long_text(20000, 'v');
  r = cli.Post("/app/echo", "text=" + long_text);
  EXPECT_THAT(r.body, HasSubstr("|text=" + long_text + "|"));
  r = cli.Get("/app/" + std::string(2000, 'w'));
  EXPECT_THAT(r.body, StartsWith("Error: unknown command \"www"));
  EXPECT_EQ(cli.Get("/app/" + std::string(3000, 'w')).status, 414);
  r = cli.Get("/app/echo/--n=abc");
  EXPECT_EQ(r.body, "Error: invalid argument \"abc\" for \"--n\" flag: not an integer\n");
  EXPECT_EQ(app_.runs, 5);
}

TEST_F(ServerTest, OneCommandAtATime) {
  testing::Client cli = Client();
  server_.HandleFunc("/other", [this](const httplib::Request&, httplib::Response& res) {
    auto lock = server_.TryLockTree();
    if (!lock.owns_lock()) return Server::AnswerBusy(res);
    res.set_content("free", "text/plain");
  });
  auto held = std::async(std::launch::async, [&] { return Client().Get("/app/hold"); });
  app_.entered.get_future().wait();
  auto start = std::chrono::steady_clock::now();
  for (const char* path : {"/app/echo?text=changed", "/", "/other", "/app/hold"}) {
    auto r = cli.Get(path);
    EXPECT_EQ(r.status, 409) << path;
    EXPECT_EQ(r.body, "another command is running\n") << path;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(cli.Get("/favicon.ico").status, 404);  // needs nothing held
  app_.release.set_value();
  EXPECT_EQ(held.get().status, 200);
  EXPECT_EQ(cli.Get("/other").body, "free");
  EXPECT_EQ(EchoFlag("text"), Value::Text("t0"));
  EXPECT_EQ(app_.runs, 1);
}

// The page shows every value so that sending it back changes nothing:
// hostile texts, lists with commas and quotes, maps.
TEST_F(ServerTest, PageValuesReadBackUnchanged) {
  testing::Client cli = Client();
  const std::string hostile = "</script><script>alert(1)</script>\"'&\\ \n  x";
  auto r = cli.Post("/app/echo", "text=" + testing::Encode(hostile) +
                                     "&items=" + testing::Encode(",\"\"\"a,b\",\"\",\\") +
                                     "&map=" + testing::Encode("{\"<k>\":\"v\\\"\\\\\"}"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(EchoFlag("items"), Value::TextList({"", "\"a,b", "", "\\"}));

  std::string page = cli.Get("/").body;
  // Nothing from a value became markup: only the form's own script, and
  // the hostile text shown escaped.
  EXPECT_EQ(testing::Count(page, "<script"), 1);
  EXPECT_THAT(page, HasSubstr("&lt;/script&gt;&lt;script&gt;alert(1)"));
  EXPECT_THAT(page, HasSubstr("a &lt;text&gt;"));
  EXPECT_THAT(page, HasSubstr("The app&#39;s &lt;long&gt; text &amp; more."));

  std::map<std::string, std::string> shown = testing::Inputs(page);
  EXPECT_EQ(shown["text"], hostile);
  EXPECT_EQ(shown["items"], "\"\",\"\"\"a,b\",\"\",\\");
  std::vector<Value> before = EchoFlags();

  // Send every shown value back as the form does.
  std::string body;
  for (const auto& [name, value] : shown) {
    body += (body.empty() ? "" : "&") + testing::Encode(name) + "=" + testing::Encode(value);
  }
  ASSERT_EQ(cli.Post("/app/echo", body).status, 200);
  EXPECT_EQ(EchoFlags(), before);
  EXPECT_EQ(testing::Inputs(cli.Get("/").body), shown);
}

TEST_F(ServerTest, FormListsCommandsAndFlags) {
  std::string page = Client().Get("/").body;
  // Blocks: the root shown, the others hidden; the selector leaves out help.
  EXPECT_THAT(page, HasSubstr("<div class=\"cmdweb-command\" data-cmdweb-name=\"app\">"));
  EXPECT_THAT(page, HasSubstr("data-cmdweb-name=\"echo\" hidden>"));
  EXPECT_THAT(page, HasSubstr("data-cmdweb-name=\"help [command]\" hidden>"));
  EXPECT_THAT(page, HasSubstr("<option selected disabled>Select</option>\n"
                              "<option value=\"echo\">echo</option>\n"
                              "<option value=\"fail\">fail</option>\n"
                              "<option value=\"hold\">hold</option>\n</select>"));
  // Flags in name order, help left out; the persistent flag only at the root.
  std::vector<std::string> names;
  std::regex name("<code data-name=\"([^\"]*)\">");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), name); it != std::sregex_iterator();
       ++it) {
    names.push_back((*it)[1]);
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"config", "b", "items", "map", "n", "nums", "text", "x"}));
  EXPECT_THAT(page, Not(HasSubstr("data-name=\"help\"")));
  EXPECT_THAT(page, HasSubstr("--x=<textarea"));
}

}  // namespace
}  // namespace tovra::cmdweb
