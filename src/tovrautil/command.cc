#include "tovrautil/command.h"

#include <algorithm>
#include <iostream>
#include <sstream>

#include "base/fatal.h"
#include "base/text.h"

namespace tovra::tovrautil {
namespace {

std::string TrimTrailingBlanks(const std::string& text) {
  std::string out;
  std::istringstream in(text);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return out;
}

bool IsZero(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kBool:
      return !v.b();
    case Value::Kind::kInt:
      return v.i() == 0;
    case Value::Kind::kFloat:
      return v.d() == 0;
    case Value::Kind::kText:
      return v.s().empty();
    case Value::Kind::kList:
      return v.items().empty();
    case Value::Kind::kMap:
      return v.keys().empty();
  }
  return true;
}

std::string ListText(const Value& v) {
  std::vector<std::string> items;
  for (const Value& item : v.items()) items.push_back(item.ScalarText());
  return ListFlagText(items);
}

std::string FlagDisplay(const Flag& f) {
  if (f.shorthand().empty()) return "--" + f.name();
  return "-" + f.shorthand() + ", --" + f.name();
}

std::vector<Flag*> SortedByName(std::vector<Flag*> flags) {
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->name() < b->name(); });
  return flags;
}

std::string FlagUsages(const std::vector<Flag*>& flags) {
  std::string out;
  for (const Flag* f : flags) {
    std::string line = f->shorthand().empty() ? "      --" + f->name()
                                              : "  -" + f->shorthand() + ", --" + f->name();
    std::string type = f->TypeName();
    if (!type.empty()) line += " " + type;
    std::string usage = f->usage();
    if (!IsZero(f->default_value())) {
      std::string def;
      switch (f->kind()) {
        case OptionKind::kText:
        case OptionKind::kTextMap:
          def = base::Quote(f->default_value().s());
          break;
        case OptionKind::kTextList:
        case OptionKind::kIntList:
          def = "[" + ListText(f->default_value()) + "]";
          break;
        default:
          def = f->default_value().ScalarText();
      }
      usage += " (default " + def + ")";
    }
    if (!usage.empty() && usage[0] == '\n') {
      line += usage;
    } else {
      line += "   " + usage;
    }
    out += line + "\n";
  }
  return TrimTrailingBlanks(out);
}

}  // namespace

// ---- Flag ----

Flag::Flag(std::string name, std::string shorthand, std::string usage, OptionKind kind,
           Value default_value, Command* owner, bool persistent)
    : name_(std::move(name)),
      shorthand_(std::move(shorthand)),
      usage_(std::move(usage)),
      kind_(kind),
      default_(default_value),
      value_(std::move(default_value)),
      owner_(owner),
      persistent_(persistent) {}

std::string ListFlagText(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    const std::string& item = items[i];
    if (!item.empty() && item.find(',') == std::string::npos && item[0] != '"') {
      out += item;
      continue;
    }
    out += '"';
    for (char c : item) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

Result<std::vector<std::string>> ParseListText(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t i = 0;
  while (true) {
    std::string item;
    if (i < text.size() && text[i] == '"') {
      ++i;
      while (true) {
        size_t q = text.find('"', i);
        if (q == std::string_view::npos) return Error("a quoted item has no closing quote");
        item.append(text.substr(i, q - i));
        i = q + 1;
        if (i < text.size() && text[i] == '"') {
          item += '"';
          ++i;
          continue;
        }
        break;
      }
      if (i < text.size() && text[i] != ',') {
        return Error("a quoted item is followed by " + base::Quote(text.substr(i, 1)) +
                     ", not a comma");
      }
    } else {
      size_t comma = text.find(',', i);
      size_t end = comma == std::string_view::npos ? text.size() : comma;
      item.assign(text.substr(i, end - i));
      i = end;
    }
    out.push_back(std::move(item));
    if (i >= text.size()) return out;
    ++i;  // the comma
  }
}

Result<Value> ParseFlagText(std::string_view text, OptionKind kind) {
  switch (kind) {
    case OptionKind::kText:
    case OptionKind::kTextMap:
      return Value::Text(std::string(text));
    case OptionKind::kInt: {
      auto v = ParseInt(text);
      if (!v) return Error("not an integer");
      return Value::Int(*v);
    }
    case OptionKind::kFloat: {
      auto v = ParseFloat(text);
      if (!v) return Error("not a number");
      return Value::Float(*v);
    }
    case OptionKind::kBool: {
      auto v = ParseBool(text);
      if (!v) return Error("not a boolean (true or false)");
      return Value::Bool(*v);
    }
    case OptionKind::kTextList: {
      TOVRA_ASSIGN_OR_RETURN(std::vector<std::string> items, ParseListText(text));
      return Value::TextList(items);
    }
    case OptionKind::kIntList: {
      TOVRA_ASSIGN_OR_RETURN(std::vector<std::string> parts, ParseListText(text));
      std::vector<int64_t> items;
      for (const std::string& part : parts) {
        auto v = ParseInt(TrimSpace(part));
        if (!v) return Error(base::Quote(part) + " is not an integer");
        items.push_back(*v);
      }
      return Value::IntList(items);
    }
  }
  return Error("unknown kind");
}

Error InvalidFlagValue(const Flag& f, std::string_view value, const Error& why) {
  return Error("invalid argument " + base::Quote(value) + " for \"" + FlagDisplay(f) +
               "\" flag: " + why.message());
}

Status Flag::Set(std::string_view text) {
  TOVRA_ASSIGN_OR_RETURN(Value v, ParseFlagText(text, kind_));
  value_ = std::move(v);
  changed_ = true;
  return base::Ok();
}

void Flag::Reset() {
  value_ = default_;
  changed_ = false;
}

std::string Flag::TypeName() const {
  switch (kind_) {
    case OptionKind::kText:
    case OptionKind::kTextMap:
      return "string";
    case OptionKind::kInt:
      return "int";
    case OptionKind::kFloat:
      return "float";
    case OptionKind::kBool:
      return "";
    case OptionKind::kTextList:
      return "strings";
    case OptionKind::kIntList:
      return "ints";
  }
  return "";
}

std::string Flag::ValueText() const {
  if (value_.is_list()) return ListText(value_);
  return value_.ScalarText();
}

// ---- Command ----

Command::Command(std::string use, std::string short_text, std::string long_text)
    : use_(std::move(use)), short_(std::move(short_text)), long_(std::move(long_text)) {
  help_flag_ =
      AddFlag(false, "help", "h", "help for " + Name(), OptionKind::kBool, Value::Bool(false));
}

Command::~Command() {
  for (Flag* f : flags_) delete f;
  delete help_command_;
}

std::string Command::Name() const {
  size_t blank = use_.find(' ');
  return use_.substr(0, blank);
}

std::string Command::CommandPath() const {
  if (parent_ == nullptr) return Name();
  return parent_->CommandPath() + " " + Name();
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

void Command::AddCommand(Command* child) {
  child->parent_ = this;
  children_.push_back(child);
}

Flag* Command::AddFlag(bool persistent, std::string name, std::string shorthand, std::string usage,
                       OptionKind kind, Value default_value) {
  Flag* f = new Flag(std::move(name), std::move(shorthand), std::move(usage), kind,
                     std::move(default_value), this, persistent);
  flags_.push_back(f);
  return f;
}

std::vector<Flag*> Command::PersistentFlags() const {
  std::vector<Flag*> out;
  for (Flag* f : flags_) {
    if (f->persistent()) out.push_back(f);
  }
  return SortedByName(out);
}

std::vector<Flag*> Command::LocalFlags() const {
  std::vector<Flag*> out;
  for (Flag* f : flags_) {
    if (!f->persistent() && f != help_flag_) out.push_back(f);
  }
  return SortedByName(out);
}

std::vector<Flag*> Command::InheritedFlags() const {
  std::vector<Flag*> out;
  for (const Command* c = parent_; c != nullptr; c = c->parent_) {
    for (Flag* f : c->flags_) {
      if (f->persistent()) out.push_back(f);
    }
  }
  return SortedByName(out);
}

Flag* Command::LookupFlag(std::string_view name) const {
  for (Flag* f : flags_) {
    if (f->name() == name) return f;
  }
  for (const Command* c = parent_; c != nullptr; c = c->parent_) {
    for (Flag* f : c->flags_) {
      if (f->persistent() && f->name() == name) return f;
    }
  }
  return nullptr;
}

Flag* Command::LookupShorthand(char ch) const {
  std::string s(1, ch);
  for (Flag* f : flags_) {
    if (f->shorthand() == s) return f;
  }
  for (const Command* c = parent_; c != nullptr; c = c->parent_) {
    for (Flag* f : c->flags_) {
      if (f->persistent() && f->shorthand() == s) return f;
    }
  }
  return nullptr;
}

Command* Command::Find(const std::vector<std::string>& words) {
  Command* cur = this;
  for (const std::string& w : words) {
    Command* next = nullptr;
    for (Command* c : cur->children_) {
      if (c->Name() == w) next = c;
    }
    if (next == nullptr) return nullptr;
    cur = next;
  }
  return cur;
}

std::ostream& Command::Out() {
  Command& root = Root();
  return root.out_ != nullptr ? *root.out_ : std::cerr;
}

std::ostream& Command::HelpOut() {
  Command& root = Root();
  return root.out_ != nullptr ? *root.out_ : std::cout;
}

std::string Command::UsageString() const {
  std::string out = "Usage:";
  if (Runnable()) out += "\n  " + CommandPath() + " [flags]";
  if (!children_.empty()) out += "\n  " + CommandPath() + " [command]";
  if (!children_.empty()) {
    size_t pad = 11;
    for (const Command* c : children_) pad = std::max(pad, c->Name().size() + 1);
    out += "\n\nAvailable Commands:";
    for (const Command* c : children_) {
      std::string name = c->Name();
      out += "\n  " + name + std::string(pad - name.size(), ' ') + c->short_text();
    }
  }
  std::vector<Flag*> own;
  for (Flag* f : flags_) own.push_back(f);
  own = SortedByName(own);
  out += "\n\nFlags:\n" + FlagUsages(own);
  std::vector<Flag*> inherited = InheritedFlags();
  if (!inherited.empty()) out += "\n\nGlobal Flags:\n" + FlagUsages(inherited);
  if (!children_.empty()) {
    out +=
        "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  }
  return out + "\n";
}

std::string Command::HelpString() const {
  std::string head = long_.empty() ? short_ : long_;
  std::string out;
  if (!head.empty()) out = TrimTrailingBlanks(head) + "\n\n";
  return out + UsageString();
}

void Command::PrintError(const Command& cmd, const Error& e, bool with_usage) {
  std::ostream& out = Out();
  out << "Error: " << e.message() << "\n";
  if (with_usage) out << cmd.UsageString() << "\n";
  out.flush();
}

Status Command::RunHelpCommand(const std::vector<std::string>& args) {
  Command& root = Root();
  Command* target = root.Find(args);
  std::ostream& out = HelpOut();
  if (target == nullptr) {
    std::string topic;
    for (size_t i = 0; i < args.size(); ++i) topic += (i ? " " : "") + args[i];
    out << "Unknown help topic [`" << topic << "`]\n" << root.UsageString();
  } else {
    out << target->HelpString();
  }
  out.flush();
  return base::Ok();
}

Error Command::UnknownFlag(const std::string& name) const {
  // A hint when a flag of the command lies within a few edits (a third of
  // the name's length, at least one and at most three).
  std::vector<std::string> names;
  for (const std::vector<Flag*>& list : {LocalFlags(), InheritedFlags()}) {
    for (const Flag* f : list) names.push_back(f->name());
  }
  const std::string near = ClosestName(name, names, std::clamp<size_t>(name.size() / 3, 1, 3));
  return Error("unknown flag: --" + name + (near.empty() ? "" : " (did you mean --" + near + "?)"));
}

Status Command::ParseFlags(const std::vector<std::string>& args,
                           const std::vector<bool>& is_command_word,
                           std::vector<std::string>& positional) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (is_command_word[i]) continue;
    const std::string& a = args[i];
    if (a == "--") {
      for (size_t j = i + 1; j < args.size(); ++j) positional.push_back(args[j]);
      return base::Ok();
    }
    if (a.size() < 2 || a[0] != '-') {
      positional.push_back(a);
      continue;
    }
    Flag* f = nullptr;
    std::string value;
    bool has_value = false;
    if (a[1] == '-') {
      std::string body = a.substr(2);
      size_t eq = body.find('=');
      std::string name = body.substr(0, eq);
      if (eq != std::string::npos) {
        value = body.substr(eq + 1);
        has_value = true;
      }
      f = LookupFlag(name);
      if (f == nullptr) return UnknownFlag(name);
      if (!has_value) {
        if (f->kind() == OptionKind::kBool) {
          value = "true";
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          return Error("flag needs an argument: --" + name);
        }
      }
    } else {
      f = LookupShorthand(a[1]);
      if (f == nullptr)
        return Error("unknown shorthand flag: '" + std::string(1, a[1]) + "' in " + a);
      std::string rest = a.substr(2);
      if (!rest.empty() && rest[0] == '=') {
        value = rest.substr(1);
      } else if (!rest.empty()) {
        value = rest;
      } else if (f->kind() == OptionKind::kBool) {
        value = "true";
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return Error("flag needs an argument: '" + std::string(1, a[1]) + "' in " + a);
      }
    }
    Status st = f->Set(value);
    if (!st.ok()) return InvalidFlagValue(*f, value, st.error());
  }
  return base::Ok();
}

void Command::InitDefaultHelpCmd() {
  if (parent_ != nullptr) return Root().InitDefaultHelpCmd();
  if (help_command_ == nullptr && !children_.empty()) {
    help_command_ = new Command("help [command]", "Help about any command",
                                "Help provides help for any command in the application.\n"
                                "Type " +
                                    Name() + " help [path to command] for full details.");
    AddCommand(help_command_);
  }
}

Status Command::Execute(const std::vector<std::string>& args) {
  if (parent_ != nullptr) return Root().Execute(args);
  InitDefaultHelpCmd();

  // Find the command: words that name a child, up to the first word that
  // does not; values of flags given as "--name value" are skipped.
  Command* cur = this;
  std::vector<bool> is_command_word(args.size(), false);
  bool words_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a.size() > 1 && a[0] == '-') {
      if (a.find('=') != std::string::npos) continue;
      const Flag* f = a[1] == '-' ? cur->LookupFlag(a.substr(2)) : cur->LookupShorthand(a[1]);
      if (f != nullptr && f->kind() != OptionKind::kBool && (a[1] == '-' || a.size() == 2)) ++i;
      continue;
    }
    if (words_done) continue;
    Command* next = nullptr;
    for (Command* c : cur->children_) {
      if (c->Name() == a) next = c;
    }
    if (next == nullptr) {
      words_done = true;
      continue;
    }
    cur = next;
    is_command_word[i] = true;
  }

  std::vector<std::string> positional;
  Status parsed = cur->ParseFlags(args, is_command_word, positional);
  if (!parsed.ok()) {
    PrintError(*cur, parsed.error(), !cur->silence_usage_);
    return parsed;
  }
  if (cur == help_command_) {
    help_command_->help_flag_->Reset();
    return RunHelpCommand(positional);
  }
  if (!positional.empty() && !cur->children_.empty()) {
    // A hint when a command lies within a few edits (half the word's
    // length, so that two swapped letters of a short word are found).
    std::vector<std::string> names;
    for (const Command* c : cur->children_) {
      if (c != help_command_) names.push_back(c->Name());
    }
    const std::string near =
        ClosestName(positional[0], names, std::clamp<size_t>((positional[0].size() + 1) / 2, 1, 3));
    Error e("unknown command " + base::Quote(positional[0]) + " for " +
            base::Quote(cur->CommandPath()) +
            (near.empty() ? "" : " (did you mean " + base::Quote(near) + "?)"));
    Out() << "Error: " << e.message() << "\nRun '" << cur->CommandPath() << " --help' for usage.\n";
    Out().flush();
    return e;
  }
  if (cur->help_flag_->value().b() || !cur->Runnable()) {
    cur->help_flag_->Reset();
    HelpOut() << cur->HelpString();
    HelpOut().flush();
    return base::Ok();
  }

  if (active_hook_) active_hook_(cur);
  Status result = base::Ok();
  for (Command* c = cur; c != nullptr; c = c->parent_) {
    if (c->pre_run_) {
      result = c->pre_run_(*cur);
      break;
    }
  }
  if (result.ok()) result = cur->action_(*cur, positional);
  if (active_hook_) active_hook_(nullptr);
  // An error that ends the run (code kFatal) is logged and ends the process
  // with exit status 1, without the usage text of a command error.
  if (!result.ok() && result.error().code() == ErrorCode::kFatal) {
    base::Fatal(result.error().message());
  }
  if (!result.ok()) PrintError(*cur, result.error(), !cur->silence_usage_);
  return result;
}

}  // namespace tovra::tovrautil
