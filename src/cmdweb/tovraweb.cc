#include "cmdweb/tovraweb.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>

#include "base/fatal.h"
#include "base/log.h"
#include "base/text.h"
#include "cmdweb/browser.h"
#include "tovrautil/app.h"
#include "tovrautil/interrupt.h"
#include "tovrautil/options.h"

namespace tovra::cmdweb {
namespace {

using tovrautil::OptionKind;
using tovrautil::Value;

const char kPageTemplate[] = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<link rel="icon" href="data:,">
<title>Tovra</title>
<style nonce="{{.nonce}}">
body { max-width: 700px; margin: 0 auto; padding: 0 1em 2em; font-family: sans-serif; }
.cmdweb textarea { font-family: monospace; width: 50%; box-sizing: border-box; vertical-align: top;
  border: 2px solid black; resize: vertical; }
.cmdweb textarea.error { border-color: red; }
.cmdweb textarea.file { border-color: green; }
.cmdweb textarea.user { border-color: blue; }
.cmdweb blockquote { font-size: small; color: grey; margin: 0.2em 0 0.8em 1.5em; white-space: pre-line; }
.key .default { color: black; }
.key .error, .failure { color: red; }
.key .file { color: green; }
.key .user { color: blue; }
footer { margin-top: 2em; font-size: small; color: grey; }
</style>
</head>
<body>
<h1>Tovra</h1>
<p>Configure the simulation below.</p>
<p class="key">Key: <span class="default">black: default</span>;
<span class="error">red: error</span>;
<span class="file">green: value from the configuration file</span>;
<span class="user">blue: entered by the user</span>.</p>
<p class="failure" id="config-failure" hidden></p>
{{.form}}
<footer>Tovra, a reduced-form air quality model. This page is served by the program on this
computer; it stops when the program stops.</footer>
<script nonce="{{.nonce}}">
(function () {
  'use strict';
  var token = {{.token}};
  var failure = document.getElementById('config-failure');
  function inputs(name) {
    return Array.prototype.filter.call(document.querySelectorAll('code[data-name] > textarea'),
      function (t) { return t.parentElement.getAttribute('data-name') === name; });
  }
  function mark(box, cls) {
    box.classList.remove('error', 'file', 'user');
    if (cls) box.classList.add(cls);
  }
  document.addEventListener('input', function (e) {
    if (e.target.matches && e.target.matches('code[data-name] > textarea')) mark(e.target, 'user');
  });

  // The JSON answer keeps each number's own text, so that a value reads
  // back exactly.
  function Raw(text) { this.text = text; }
  function parse(text) {
    return JSON.parse(text, function (key, value, context) {
      if (typeof value !== 'number') return value;
      return new Raw(context && typeof context.source === 'string' ? context.source : String(value));
    });
  }
  function json(v) {
    return JSON.stringify(v, function (key, x) {
      if (!(x instanceof Raw)) return x;
      return JSON.rawJSON ? JSON.rawJSON(x.text) : Number(x.text);
    });
  }
  function listItem(s) {
    if (s !== '' && s.indexOf(',') < 0 && s.charAt(0) !== '"') return s;
    return '"' + s.replace(/"/g, '""') + '"';
  }
  // The text that a flag reads back as the value.
  function shown(v) {
    if (typeof v === 'string') return v;
    if (v instanceof Raw) return v.text;
    if (v === null) return '';
    if (typeof v === 'boolean') return String(v);
    if (Array.isArray(v)) {
      return v.map(function (x) {
        return listItem(typeof x === 'string' ? x : x instanceof Raw ? x.text : json(x));
      }).join(',');
    }
    return json(v);
  }
  function failed(text) {
    failure.textContent = text;
    failure.hidden = false;
  }

  inputs('config').forEach(function (box) {
    box.addEventListener('change', function () {
      var headers = {};
      headers['X-Cmdweb-Token'] = token;
      fetch('/setConfig?config=' + encodeURIComponent(box.value), {headers: headers, cache: 'no-store'})
        .then(function (r) {
          if (r.status === 204) {
            mark(box, 'error');
            var why = r.headers.get('X-Tovra-Error');
            failed('The configuration file could not be loaded' +
                   (why ? ': ' + decodeURIComponent(why) : '.'));
            return;
          }
          return r.text().then(function (text) {
            if (r.status !== 200) {
              console.error('/setConfig answered ' + r.status + ': ' + text);
              failed('The configuration file was not loaded: ' + text);
              return;
            }
            box.classList.remove('error');
            failure.hidden = true;
            // Every value is now the file's or the default: flags set
            // before no longer count.
            var fromFile = (r.headers.get('X-Tovra-From-File') || '').split(',');
            var values = parse(text);
            Object.keys(values).forEach(function (name) {
              if (name === 'config') return;
              var t = shown(values[name]);
              var source = fromFile.indexOf(name) >= 0 ? 'file' : '';
              inputs(name).forEach(function (input) {
                input.value = t;
                input.setAttribute('data-source', source);
                mark(input, source);
                var note = input.parentElement.parentElement.querySelector('[data-cmdweb-invalid]');
                if (note) note.hidden = true;
              });
            });
          });
        })
        .catch(function (e) { console.error('/setConfig failed: ' + e); });
    });
  });
})();
</script>
</body>
</html>
)";

const Templates& PageTemplates() {
  static const Templates* set = [] {
    auto* t = new Templates();
    Status st = t->Add("page", kPageTemplate);
    if (!st.ok()) base::Fatal(st.error().message());
    return t;
  }();
  return *set;
}

nlohmann::json RawJSON(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return nullptr;
    case Value::Kind::kBool:
      return v.b();
    case Value::Kind::kInt:
      return v.i();
    case Value::Kind::kFloat:
      if (!std::isfinite(v.d())) return base::FormatG(v.d());
      return v.d();
    case Value::Kind::kText:
      return v.s();
    case Value::Kind::kList: {
      nlohmann::json a = nlohmann::json::array();
      for (const Value& item : v.items()) a.push_back(RawJSON(item));
      return a;
    }
    case Value::Kind::kMap: {
      nlohmann::json o = nlohmann::json::object();
      for (size_t i = 0; i < v.keys().size(); ++i) o[v.keys()[i]] = RawJSON(v.values()[i]);
      return o;
    }
  }
  return nullptr;
}

// Whether s is UTF-8 text: the page and the JSON answers carry no other.
bool IsUTF8(const std::string& s) {
  try {
    (void)nlohmann::json(s).dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

// s with each byte that is not UTF-8 text replaced by U+FFFD.
std::string AsUTF8(const std::string& s) {
  return nlohmann::json::parse(
             nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
      .get<std::string>();
}
std::string QuoteShown(const std::string& s) { return base::Quote(AsUTF8(s)); }

// The dotted key of the first key or text under v that is not UTF-8 text.
std::optional<std::string> FirstNotUTF8(const Value& v, const std::string& at) {
  switch (v.kind()) {
    case Value::Kind::kText:
      if (!IsUTF8(v.s())) return at;
      break;
    case Value::Kind::kList:
      for (const Value& item : v.items()) {
        if (auto k = FirstNotUTF8(item, at)) return k;
      }
      break;
    case Value::Kind::kMap:
      for (size_t i = 0; i < v.keys().size(); ++i) {
        const std::string key = at.empty() ? v.keys()[i] : at + "." + v.keys()[i];
        if (!IsUTF8(v.keys()[i])) return key;
        if (auto k = FirstNotUTF8(v.values()[i], key)) return k;
      }
      break;
    default:
      break;
  }
  return std::nullopt;
}

std::string PercentEncode(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void ForEachCommand(tovrautil::Command& c, const std::function<void(tovrautil::Command&)>& f) {
  f(c);
  for (tovrautil::Command* child : c.children()) ForEachCommand(*child, f);
}

// What a flag's input shows: the value its command would use now (the
// flag's when set, else the configuration file's, else the default).
std::string PageFlagText(const Flag& f) {
  const tovrautil::Option* o = tovrautil::FindOption(f.name());
  if (o == nullptr) return f.ValueText();
  Value v = f.changed() ? f.value() : tovrautil::Cfg().Unflagged(f.name());
  return ShownText(OptionJSON(v, o->kind));
}

// Where an input's value comes from: set explicitly (blue), the
// configuration file (green) or neither (black).
std::string PageFlagSource(const Flag& f) {
  if (f.changed()) return "user";
  if (tovrautil::FindOption(f.name()) != nullptr &&
      tovrautil::Cfg().UnflaggedSource(f.name()) == tovrautil::Store::Source::kFile) {
    return "file";
  }
  return "";
}

// The options whose values come from the configuration file, joined by
// commas.
std::string OptionsFromFile() {
  std::string out;
  for (const tovrautil::Option& o : tovrautil::Options()) {
    if (tovrautil::Cfg().UnflaggedSource(o.name) != tovrautil::Store::Source::kFile) continue;
    out += (out.empty() ? "" : ",") + o.name;
  }
  return out;
}

}  // namespace

bool WantsWebForm(int argc, const char* const* argv) {
  if (tovrautil::CountNonFlagArgs(argc, argv) != 1) return false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-h" || a == "--help" || a.starts_with("--help=") || a.starts_with("-h=")) {
      return false;
    }
  }
  return true;
}

nlohmann::json OptionJSON(const Value& v, OptionKind kind) {
  const std::string key;  // errors are not shown: the value is then given as it is
  switch (kind) {
    case OptionKind::kText:
      if (auto s = tovrautil::ToText(v, key); s.ok()) return *s;
      break;
    case OptionKind::kInt:
      if (auto i = tovrautil::ToInt(v, key); i.ok()) return *i;
      break;
    case OptionKind::kFloat:
      if (auto d = tovrautil::ToFloat(v, key); d.ok()) {
        if (!std::isfinite(*d)) return base::FormatG(*d);
        return *d;
      }
      break;
    case OptionKind::kBool:
      if (auto b = tovrautil::ToBool(v, key); b.ok()) return *b;
      break;
    case OptionKind::kTextList:
      if (auto l = tovrautil::ToTextList(v, key); l.ok()) return *l;
      break;
    case OptionKind::kIntList:
      if (auto l = tovrautil::ToIntList(v, key); l.ok()) return *l;
      break;
    case OptionKind::kTextMap:
      break;
  }
  return RawJSON(v);
}

Result<std::string> OptionValuesJSON() {
  nlohmann::json all = nlohmann::json::object();  // members in name order
  for (const tovrautil::Option& o : tovrautil::Options()) {
    const Value v = tovrautil::Cfg().Get(o.name);
    if (FirstNotUTF8(v, "")) {
      return Error("tovra: the value of " + o.name +
                   " is not UTF-8 text: " + QuoteShown(v.Literal()));
    }
    all[o.name] = OptionJSON(v, o.kind);
  }
  std::string raw;
  try {
    raw = all.dump();
  } catch (const nlohmann::json::exception& e) {
    return Error(std::string("tovra: the configuration values cannot be sent: ") + e.what());
  }
  return tovrautil::HTMLSafeJSON(raw) + "\n";
}

std::string ShownText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  if (v.is_array()) {
    std::vector<std::string> items;
    for (const nlohmann::json& item : v) {
      items.push_back(item.is_string() ? item.get<std::string>() : item.dump());
    }
    return tovrautil::ListFlagText(items);
  }
  return v.dump();  // numbers, booleans, maps
}

std::unique_ptr<Server> NewProgramServer(int port) {
  tovrautil::Command& root = tovrautil::Root();
  auto server = std::make_unique<Server>();
  Server* srv = server.get();
  server->HandleFunc("/setConfig", [srv, &root](const httplib::Request& req,
                                                httplib::Response& res) {
    std::unique_lock<std::mutex> lock = srv->TryLockTree();
    if (!lock.owns_lock()) return Server::AnswerBusy(res);
    if (!req.has_param("config")) {
      res.status = 400;
      res.set_content(
          "tovra: /setConfig needs the parameter config, the path of a configuration file\n",
          "text/plain; charset=utf-8");
      return;
    }
    const std::string path = req.get_param_value("config");
    if (!IsUTF8(path)) {
      res.status = 400;
      res.set_content("tovra: /setConfig: the parameter config is not UTF-8 text\n",
                      "text/plain; charset=utf-8");
      return;
    }
    Flag* config = root.LookupFlag("config");
    const bool wasSet = config->changed();
    const std::string was = config->ValueText();
    const Value before = tovrautil::Cfg().FileValues();
    (void)config->Set(path);
    Status st = tovrautil::setConfig();
    if (st.ok()) {
      if (std::optional<std::string> key = FirstNotUTF8(tovrautil::Cfg().FileValues(), "")) {
        // The page could neither show such a value nor send it back
        // unchanged: the configuration stays as it was.
        tovrautil::Cfg().SetFileValues(before);
        if (wasSet) {
          (void)config->Set(was);
        } else {
          config->Reset();
        }
        st = Error("tovra: problem reading configuration file: " + path + ": " + QuoteShown(*key) +
                   " holds text that is not UTF-8, which the page cannot show");
      }
    }
    if (!st.ok()) {
      // No content; the page reads why from the header.
      res.status = 204;
      // (The page decodes the header as UTF-8: a name from the file
      // may not be.)
      res.set_header(kConfigErrorHeader, PercentEncode(AsUTF8(st.error().message())));
      return;
    }
    // A newly loaded file is what the page shows and what commands use:
    // flags that earlier requests set no longer count.
    ForEachCommand(root, [](tovrautil::Command& c) {
      for (const auto& list : {c.PersistentFlags(), c.LocalFlags()}) {
        for (Flag* f : list) {
          if (f->changed() && f->name() != "config") f->Reset();
        }
      }
    });
    Result<std::string> json = OptionValuesJSON();
    if (!json.ok()) {
      res.status = 500;
      res.set_content(json.error().message() + "\n", "text/plain; charset=utf-8");
      return;
    }
    res.set_header(kFromFileHeader, OptionsFromFile());
    res.set_content(*json, "application/json");
  });
  base::Log("Loading front-end...");
  root.InitDefaultHelpCmd();
  ForEachCommand(root, [](tovrautil::Command& c) { c.SetSilenceUsage(true); });
  server->Root = &root;
  server->ServerAddress = "127.0.0.1:" + std::to_string(port);
  server->AllowCORS = false;
  server->HTML = PageTemplate{&PageTemplates(), "page"};
  server->FlagText = PageFlagText;
  server->FlagSource = PageFlagSource;
  // A signal once a command has put its output in place ends the program as
  // a success only while that command runs; the form idle, it interrupts.
  server->CommandEnded = tovrautil::CommandEnded;
  // The worker serves a master until it is told to stop: it would hold the
  // form's process, and Exit would end it.
  server->NotFromForm = [&root](const tovrautil::Command& c) -> std::string {
    if (&c != &tovrautil::CommandOf(tovrautil::CommandID::kWorker)) return "";
    const tovrautil::Flag* config = root.LookupFlag("config");
    const std::string path = config != nullptr ? config->ValueText() : "";
    return kWorkerFromTerminal + (path.empty() ? std::string("...") : path);
  };
  return server;
}

void StartWebServer(int port) {
  // No command line was parsed: no configuration file is named yet.
  (void)tovrautil::setConfig();
  std::unique_ptr<Server> server = NewProgramServer(port);
  base::Log("Server starting... ");
  Status st = server->Bind();
  if (st.ok()) {
    // The page that opens the browser goes when the page was served, when
    // the server stops, or when a signal stops the program.
    tovrautil::CleanupAction remove([] { RemoveOpener(); });
    OpenBrowser(server->PageURL(), "Tovra");
    server->OnPageServed = [] { RemoveOpener(); };
    std::string line = "If not opened automatically, please visit " + server->PageURL() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    if (!server->Serve()) st = Error("tovra: serving on " + server->ServerAddress + " failed");
    RemoveOpener();
  }
  if (!st.ok()) {
    std::string line = st.error().message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

}  // namespace tovra::cmdweb
