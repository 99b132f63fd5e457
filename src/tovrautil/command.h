#pragma once
// A small command framework: a tree of commands, each with local flags and
// persistent flags (which its descendants inherit), one-letter shorthands,
// generated help and usage texts, and errors written as "Error: <message>".
// Flags keep their values for the life of the process, so a second run of
// the tree in the same process (the web form) sees what the first one set.

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tovrautil/value.h"

namespace tovra::tovrautil {

class Command;

class Flag {
 public:
  Flag(std::string name, std::string shorthand, std::string usage, OptionKind kind,
       Value default_value, Command* owner, bool persistent);

  const std::string& name() const { return name_; }
  const std::string& shorthand() const { return shorthand_; }
  const std::string& usage() const { return usage_; }
  OptionKind kind() const { return kind_; }
  Command* owner() const { return owner_; }
  bool persistent() const { return persistent_; }

  // True once the flag has been set explicitly (on a command line or by the
  // web form); it stays true.
  bool changed() const { return changed_; }
  // The flag's current value: its default until set.
  const Value& value() const { return value_; }
  const Value& default_value() const { return default_; }

  // Parses text by the flag's kind and sets it. Texts are taken as they
  // are; integers, floats and booleans must parse whole; lists take
  // comma-separated items, an item in double quotes holding commas (and
  // "" for a quote); a map flag holds the text of a JSON object.
  Status Set(std::string_view text);

  // The type word shown in help ("string", "int", "float", "strings",
  // "ints"; empty for booleans).
  std::string TypeName() const;
  // The current value as text, in the form Set reads back.
  std::string ValueText() const;

  // Clears the explicit mark and restores the default.
  void Reset();

 private:
  std::string name_, shorthand_, usage_;
  OptionKind kind_;
  Value default_, value_;
  Command* owner_;
  bool persistent_;
  bool changed_ = false;
};

// The error of a value that a flag cannot take, as the command line reports
// it: invalid argument "x" for "--name" flag: <why>.
Error InvalidFlagValue(const Flag& f, std::string_view value, const Error& why);

// Parses a text as the given kind (the rules of Flag::Set).
Result<Value> ParseFlagText(std::string_view text, OptionKind kind);

// A list flag's text: the items joined by commas, an item that is empty,
// holds a comma or begins with a double quote written in double quotes
// with its quotes doubled. ParseListText reads it back.
std::string ListFlagText(const std::vector<std::string>& items);
Result<std::vector<std::string>> ParseListText(std::string_view text);

class Command {
 public:
  using Action = std::function<Status(Command& cmd, const std::vector<std::string>& args)>;

  Command(std::string use, std::string short_text, std::string long_text = "");
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  ~Command();

  const std::string& use() const { return use_; }
  const std::string& short_text() const { return short_; }
  const std::string& long_text() const { return long_; }
  std::string Name() const;         // first word of the Use text
  std::string CommandPath() const;  // "tovra run steady"
  Command* parent() const { return parent_; }
  const std::vector<Command*>& children() const { return children_; }
  Command& Root();

  void SetAction(Action a) { action_ = std::move(a); }
  bool Runnable() const { return static_cast<bool>(action_); }
  // Runs before the action of this command and of every descendant that
  // has an action (the nearest one up the tree is used).
  void SetPersistentPreRun(std::function<Status(Command&)> f) { pre_run_ = std::move(f); }
  // Called with the command about to run, and with nullptr after it ran.
  void SetActiveHook(std::function<void(const Command*)> f) { active_hook_ = std::move(f); }

  void AddCommand(Command* child);
  Flag* AddFlag(bool persistent, std::string name, std::string shorthand, std::string usage,
                OptionKind kind, Value default_value);

  // Own persistent flags, own local (non-persistent) flags, and the
  // persistent flags of the ancestors, each in name order; help excluded
  // from the first two lists.
  std::vector<Flag*> PersistentFlags() const;
  std::vector<Flag*> LocalFlags() const;
  std::vector<Flag*> InheritedFlags() const;
  // A flag this command parses (own or inherited) by name, or nullptr.
  Flag* LookupFlag(std::string_view name) const;
  Flag* LookupShorthand(char c) const;
  // The command named by a list of command words below this one; nullptr
  // when a word names no child.
  Command* Find(const std::vector<std::string>& words);

  // Output of the framework (errors, help, usage, the version's second
  // line): the root's stream, standard error unless set.
  std::ostream& Out();
  void SetOut(std::ostream* out) { Root().out_ = out; }
  // Where help that the user asked for goes (help, --help, -h, a command
  // without an action): the framework's output when set, else standard
  // output.
  std::ostream& HelpOut();
  // Whether a failed command prints its usage after the error; true until
  // switched off.
  void SetSilenceUsage(bool silence) { silence_usage_ = silence; }

  std::string UsageString() const;
  std::string HelpString() const;

  // Runs the tree (call on the root) with the argument list (without the
  // program name). Errors are printed by the framework and returned.
  Status Execute(const std::vector<std::string>& args);
  // Adds the framework's "help [command]" to a root with children; Execute
  // does it on its first call. Calling it first leaves the tree unchanged
  // from then on.
  void InitDefaultHelpCmd();

 private:
  Status ParseFlags(const std::vector<std::string>& args, const std::vector<bool>& is_command_word,
                    std::vector<std::string>& positional);
  // The error for --name, which is no flag of the command.
  Error UnknownFlag(const std::string& name) const;
  Status RunHelpCommand(const std::vector<std::string>& args);
  void PrintError(const Command& cmd, const Error& e, bool with_usage);

  std::string use_, short_, long_;
  Command* parent_ = nullptr;
  std::vector<Command*> children_;
  std::vector<Flag*> flags_;  // owned
  Flag* help_flag_ = nullptr;
  Action action_;
  std::function<Status(Command&)> pre_run_;
  std::function<void(const Command*)> active_hook_;
  std::ostream* out_ = nullptr;
  bool silence_usage_ = false;
  Command* help_command_ = nullptr;  // owned by the root
};

}  // namespace tovra::tovrautil
