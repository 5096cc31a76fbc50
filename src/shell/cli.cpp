#include "shell/cli.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <functional>
#include <sstream>

#include <CLI/CLI.hpp>

#include "core/encoding/utf8.h"
#include "core/escaped_text.h"

namespace grelk::shell {
namespace {

constexpr const char* kShortAbout = "GRELK Shell - Interactive CA Management";
constexpr const char* kLongAbout = "GRELK Interactive Shell for CA Management";
constexpr const char* kOperationHelp = "Operation name (e.g., ca.create_root)";
constexpr const char* kRequestIdHelp = "Request ID (e.g., APRV-XXXX-XXXX)";
constexpr const char* kInvalidUtf8 = "invalid UTF-8 was detected in one or more arguments";

const CLI::Validator& utf8_text() {
  static const CLI::Validator validator(
      [](std::string& value) { return utf8::is_valid(value) ? std::string{} : std::string(kInvalidUtf8); }, "",
      "UTF8");
  return validator;
}

// Base 10 only: the library's own integer reading also takes 0x.., 0o.. and
// 0b.. forms.
std::optional<std::int64_t> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

const CLI::Validator& decimal_integer() {
  static const CLI::Validator validator(
      [](std::string& value) {
        return parse_decimal(value) ? std::string{}
                                    : "invalid value '" + value + "': not a decimal 64-bit integer";
      },
      "", "DECIMAL");
  return validator;
}

// The parser's message as the terminal gets it: each argument it repeats is
// escaped whole (a line feed in one too), then every byte the escaping
// takes in the rest.
std::string escaped_message(std::string message, const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    const std::string escaped = escape_controls(arg);
    if (escaped == arg) continue;
    for (std::size_t at = 0; (at = message.find(arg, at)) != std::string::npos; at += escaped.size()) {
      message.replace(at, arg.size(), escaped);
    }
  }
  return escape_controls_keeping_lines(message);
}

// Every option and flag may be given once.
CLI::Option* once(CLI::Option* option) { return option->multi_option_policy(CLI::MultiOptionPolicy::Throw); }

CLI::Option* text_option(CLI::App* app, const std::string& names, std::string& target, const std::string& help,
                         const std::string& value_name) {
  return once(app->add_option(names, target, help)->type_name(value_name)->check(utf8_text()));
}

CLI::Option* required_positional(CLI::App* app, const std::string& name, std::string& target,
                                 const std::string& help) {
  return text_option(app, name, target, help, "")->required();
}

CLI::Option* flag(CLI::App* app, const std::string& name, bool& target, const std::string& help) {
  return once(app->add_flag(name, target, help)->disable_flag_override());
}

class Grammar {
 public:
  // The subcommands of the database groups are defined only when the words
  // name their group: a line that does not can never select them, and
  // building them costs every run of the shell a part of its start-up.
  explicit Grammar(const std::vector<std::string>& args) : app_(kShortAbout, kProgramName) {
    auto named = [&](std::string_view group) { return std::find(args.begin(), args.end(), group) != args.end(); };
    app_.set_help_flag("-h,--help", "Print help");
    app_.set_version_flag("-V,--version", std::string(kProgramName) + " " + kVersion, "Print version");
    app_.require_subcommand(0, 1);

    // A path: any bytes the operating system allows.
    once(app_.add_option("-s,--state-dir", state_dir_, "Path to state directory")->type_name("STATE_DIR"))
        ->default_str(".grelk");
    database_url_option_ = text_option(&app_, "--database-url", database_url_,
                                       "Database URL (required for recovery/dual-control commands)", "DATABASE_URL");
    command_option_ = text_option(&app_, "-c,--command", command_, "Execute a single command and exit", "COMMAND");

    define_admin(named("admin"));
    define_recovery(named("recovery"));
    define_dual_control(named("dual-control"));
    repl_ = app_.add_subcommand("repl", "Launch interactive REPL");
    add_help_word(&app_);
  }

  std::variant<Cli, ParseExit> parse(const std::vector<std::string>& args, const char* database_url_env) {
    std::vector<const char*> argv;
    for (const auto& arg : args) argv.push_back(arg.c_str());
    try {
      app_.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& e) {
      return parse_exit(e, args);
    }
    if (auto help = help_word_outcome()) return *help;
    for (CLI::App* group : {admin_, recovery_, dual_control_}) {
      if (group->parsed() && group->get_subcommands().empty()) return ParseExit{2, "", help_text(group)};
    }
    return build(database_url_env);
  }

 private:
  struct Leaf {
    CLI::App* app;
    std::function<void(Cli&)> select;
  };

  CLI::App* leaf(CLI::App* parent, const std::string& name, const std::string& help,
                 std::function<void(Cli&)> select) {
    CLI::App* app = parent->add_subcommand(name, help);
    leaves_.push_back({app, std::move(select)});
    return app;
  }

  void define_admin(bool with_subcommands) {
    admin_ = app_.add_subcommand("admin", "Admin enrollment and management commands");
    if (!with_subcommands) return;
    admin_->require_subcommand(0, 1);
    using Kind = AdminCommand::Kind;
    auto select = [this](Kind kind) {
      return [this, kind](Cli& cli) {
        admin_command_.kind = kind;
        cli.subcommand = AdminArgs{admin_command_};
      };
    };
    CLI::App* enroll = leaf(admin_, "enroll", "Enroll a new administrator with certificate", select(Kind::Enroll));
    flag(enroll, "--force", admin_command_.force, "Force enrollment even if admins already exist");
    flag(enroll, "--non-interactive", admin_command_.non_interactive,
         "Non-interactive mode (auto-generates PFX password, prints credentials)");
    text_option(enroll, "--username", admin_command_.username, "Admin username (required for --non-interactive)",
                "USERNAME")
        ->default_str("admin");
    text_option(enroll, "--display-name", admin_command_.display_name, "Admin display name", "DISPLAY_NAME")
        ->default_str("Administrator");
    text_option(enroll, "--email", admin_command_.email, "Admin email (required for --non-interactive)", "EMAIL")
        ->default_str(kDefaultAdminEmail);
    leaf(admin_, "list", "List current administrators", select(Kind::List));
    required_positional(leaf(admin_, "revoke", "Revoke an admin's certificate", select(Kind::Revoke)), "USERNAME",
                        admin_command_.username, "Admin username to revoke");
    required_positional(leaf(admin_, "reenroll", "Re-enroll admin with a new certificate", select(Kind::Reenroll)),
                        "USERNAME", admin_command_.username, "Admin username to re-enroll");
    add_help_word(admin_);
  }

  void define_recovery(bool with_subcommands) {
    recovery_ = app_.add_subcommand("recovery", "Recovery system commands (requires shares)");
    if (!with_subcommands) return;
    recovery_->require_subcommand(0, 1);
    using Kind = RecoveryCommand::Kind;
    auto select = [this](Kind kind) {
      return [this, kind](Cli& cli) {
        recovery_command_.kind = kind;
        recovery_command_.limit = *parse_decimal(recovery_limit_);
        cli.subcommand = RecoveryArgs{recovery_command_};
      };
    };
    auto& username = recovery_command_.username;
    leaf(recovery_, "status", "Check if recovery is configured", select(Kind::Status));
    leaf(recovery_, "level1", "Start Level 1 recovery session (2/3 shares - operational)", select(Kind::Level1));
    leaf(recovery_, "level2", "Start Level 2 recovery session (3/3 shares - administrative)", select(Kind::Level2));
    leaf(recovery_, "actions", "View available recovery actions", select(Kind::Actions));
    required_positional(leaf(recovery_, "unlock", "Unlock a locked user account (Level 1)", select(Kind::Unlock)),
                        "USERNAME", username, "Username to unlock");
    required_positional(
        leaf(recovery_, "reset-password", "Reset user password (Level 2)", select(Kind::ResetPassword)), "USERNAME",
        username, "Username to reset");
    required_positional(
        leaf(recovery_, "create-admin", "Create emergency admin account (Level 2)", select(Kind::CreateAdmin)),
        "USERNAME", username, "New admin username");
    leaf(recovery_, "ca-status", "View CA status (Level 1)", select(Kind::CaStatus));
    limit_option(leaf(recovery_, "audit-log", "View audit log", select(Kind::AuditLog)), recovery_limit_,
                 "Number of entries to show");
    leaf(recovery_, "verify-chain", "Verify audit log hash chain integrity", select(Kind::VerifyChain));
    leaf(recovery_, "end-session", "End current recovery session", select(Kind::EndSession));
    add_help_word(recovery_);
  }

  void define_dual_control(bool with_subcommands) {
    dual_control_ = app_.add_subcommand("dual-control", "Dual control commands (approval workflow)");
    if (!with_subcommands) return;
    dual_control_->require_subcommand(0, 1);
    using Kind = DualControlCommand::Kind;
    auto select = [this](Kind kind) {
      return [this, kind](Cli& cli) {
        dual_control_command_.kind = kind;
        dual_control_command_.limit = *parse_decimal(dual_control_limit_);
        cli.subcommand = DualControlArgs{dual_control_command_};
      };
    };
    auto& command = dual_control_command_;
    leaf(dual_control_, "show", "Show dual control configuration", select(Kind::Show));
    leaf(dual_control_, "list", "List all operation control levels", select(Kind::List));
    required_positional(
        leaf(dual_control_, "get", "Get control level for specific operation", select(Kind::Get)), "OPERATION",
        command.operation, kOperationHelp);
    CLI::App* set = leaf(dual_control_, "set", "Set control level for operation", select(Kind::Set));
    required_positional(set, "OPERATION", command.operation, kOperationHelp);
    required_positional(set, "LEVEL", command.level, "Control level (SINGLE, DUAL, TRIPLE)");
    leaf(dual_control_, "pending", "List pending approval requests", select(Kind::Pending));
    required_positional(leaf(dual_control_, "view", "View details of a pending request", select(Kind::View)),
                        "REQUEST_ID", command.request_id, kRequestIdHelp);
    required_positional(leaf(dual_control_, "approve", "Approve a pending request", select(Kind::Approve)),
                        "REQUEST_ID", command.request_id, kRequestIdHelp);
    required_positional(
        leaf(dual_control_, "cancel", "Cancel a pending request (initiator only)", select(Kind::Cancel)),
        "REQUEST_ID", command.request_id, kRequestIdHelp);
    leaf(dual_control_, "verify-chain", "Verify audit log hash chain", select(Kind::VerifyChain));
    limit_option(leaf(dual_control_, "audit-log", "View audit log", select(Kind::AuditLog)), dual_control_limit_,
                 "Number of entries");
    add_help_word(dual_control_);
  }

  static void limit_option(CLI::App* app, std::string& target, const std::string& help) {
    once(app->add_option("-l,--limit", target, help)->type_name("LIMIT")->check(decimal_integer()))
        ->default_str("20");
  }

  // The word "help" at every level with subcommands answers like -h.
  void add_help_word(CLI::App* parent) {
    CLI::App* help = parent->add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help_words_.push_back({help, {}});
    help->add_option("SUBCOMMAND", help_words_.back().words, "The subcommand whose help to print")
        ->type_name("")
        ->check(utf8_text());
  }

  std::optional<ParseExit> help_word_outcome() {
    for (auto& [help, words] : help_words_) {
      if (!help->parsed()) continue;
      CLI::App* target = help->get_parent();
      for (const auto& word : words) {
        CLI::App* next = nullptr;
        for (CLI::App* sub : target->get_subcommands([](CLI::App*) { return true; })) {
          if (sub->get_name() == word) next = sub;
        }
        if (!next) {
          return ParseExit{2, "",
                           "unrecognized subcommand '" + escape_controls(word) + "'\nRun with --help for more information.\n"};
        }
        target = next;
      }
      if (target == &app_) app_.description(kLongAbout);
      return ParseExit{0, help_text(target), ""};
    }
    return std::nullopt;
  }

  // The generated help of one level, with the full command path in its
  // usage line, whatever subcommands were selected below it.
  static std::string help_text(const CLI::App* target) {
    std::string path = target->get_name();
    for (const CLI::App* parent = target->get_parent(); parent; parent = parent->get_parent()) {
      path = parent->get_name() + " " + path;
    }
    return target->get_formatter()->make_help(target, path, CLI::AppFormatMode::Normal);
  }

  ParseExit parse_exit(const CLI::ParseError& e, const std::vector<std::string>& args) {
    if (e.get_name() == "CallForHelp" && app_.get_subcommands().empty()) {
      // -h shows the short description, --help the long one.
      for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "-h") break;
        if (args[i] == "--help") {
          app_.description(kLongAbout);
          break;
        }
      }
    }
    std::ostringstream out, err;
    int status = app_.exit(e, out, err);
    return ParseExit{status == 0 ? 0 : 2, out.str(), escaped_message(err.str(), args)};
  }

  std::variant<Cli, ParseExit> build(const char* database_url_env) {
    Cli cli;
    cli.state_dir = std::filesystem::path(state_dir_);
    if (database_url_option_->count() > 0) {
      cli.database_url = database_url_;
    } else if (database_url_env) {
      if (!utf8::is_valid(database_url_env)) {
        return ParseExit{2, "", std::string("DATABASE_URL: ") + kInvalidUtf8 + "\n"};
      }
      cli.database_url = database_url_env;
    }
    if (command_option_->count() > 0) cli.command = command_;
    for (const auto& leaf : leaves_) {
      if (leaf.app->parsed()) leaf.select(cli);
    }
    if (repl_->parsed()) cli.subcommand = ReplArgs{};
    return cli;
  }

  CLI::App app_;
  std::string state_dir_ = ".grelk";
  std::string database_url_;
  std::string command_;
  CLI::Option* database_url_option_ = nullptr;
  CLI::Option* command_option_ = nullptr;
  CLI::App* admin_ = nullptr;
  CLI::App* recovery_ = nullptr;
  CLI::App* dual_control_ = nullptr;
  CLI::App* repl_ = nullptr;
  AdminCommand admin_command_;
  RecoveryCommand recovery_command_;
  DualControlCommand dual_control_command_;
  std::string recovery_limit_ = "20";
  std::string dual_control_limit_ = "20";
  std::vector<Leaf> leaves_;
  struct HelpWord {
    CLI::App* app;
    std::vector<std::string> words;
  };
  std::deque<HelpWord> help_words_;  // stable addresses: the options write into them
};

}  // namespace

std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args,
                                                const char* database_url_env) {
  Grammar grammar(args);
  return grammar.parse(args, database_url_env);
}

}  // namespace grelk::shell
