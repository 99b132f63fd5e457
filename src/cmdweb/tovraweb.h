#pragma once
// The program's web form: its page (title, colour key, the form of the
// program's command tree) and the route /setConfig that loads a
// configuration file; and the start of it all when the program is started
// without a command word.
//
// Values on the page are texts that the flags read back unchanged: texts as
// they are, numbers in the JSON form, lists as items joined by commas (an
// item holding a comma, beginning with a double quote, or empty written in
// double quotes), maps as JSON objects. The page's script turns the JSON
// answer of /setConfig into the same texts (ShownText).

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"
#include "cmdweb/cmdweb.h"
#include "tovrautil/value.h"

namespace tovra::cmdweb {

inline constexpr int kWebPort = 7171;
// The header of a 204 answer of /setConfig that tells why the file could
// not be read (percent-encoded).
inline constexpr const char* kConfigErrorHeader = "X-Tovra-Error";
// The header of a 200 answer of /setConfig that lists, separated by commas,
// the options whose values come from the configuration file.
inline constexpr const char* kFromFileHeader = "X-Tovra-From-File";
// The start of the answer to running worker from the form; the
// configuration file's path ("..." when none is named) follows.
inline constexpr const char* kWorkerFromTerminal =
    "worker runs from a terminal: tovra worker --config=";

// Whether the arguments (program name first) ask for the web form: no
// command word, and no --help or -h.
bool WantsWebForm(int argc, const char* const* argv);

// The server of the program's page on 127.0.0.1:port (0: a free port when
// bound), not yet bound, with the route /setConfig; usage after failed
// commands is switched off for the whole tree.
std::unique_ptr<Server> NewProgramServer(int port);

// A value read as an option of a kind, as JSON: a value that does not read
// as the kind is given as it is.
nlohmann::json OptionJSON(const tovrautil::Value& v, tovrautil::OptionKind kind);
// Every option's current value (OptionJSON of what the store reads), in
// name order, with <, > and & escaped and a line feed at the end.
Result<std::string> OptionValuesJSON();
// The text a flag reads back as that value.
std::string ShownText(const nlohmann::json& v);

// Serves the page on 127.0.0.1:port and opens it in the desktop's browser;
// returns only when the server cannot listen (after printing why).
void StartWebServer(int port = kWebPort);

}  // namespace tovra::cmdweb
