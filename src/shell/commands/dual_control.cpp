/*
 * Runs the dual-control commands against a DualControlService built on the given connection.
 * handle_dual_control creates the service once and dispatches on the command kind to one handler
 * per kind, passing the acting user to the handlers that change or approve something. The
 * configuration view prints fixed category defaults. The listing walks every operation, grouped by
 * category, with the level the service reports for each. The get and set handlers first turn the
 * operation name into an Operation, and return an error before printing anything if the name is
 * unknown.
 */
#include "shell/commands/dual_control.h"

#include <optional>

#include "core/dual_control/operations.h"
#include "shell/commands/audit_trail.h"
#include "shell/commands/dual_control_requests.h"
#include "shell/terminal/style.h"
#include "shell/terminal/text.h"

namespace grelk::shell {
namespace {

using core::ControlLevel;
using core::Operation;
using core::OperationCategory;
using db::dual_control::DualControlService;

// Gives the colour of a category heading in the listing. A category value outside the four cases
// falls back to the default colour.
Colour category_colour(OperationCategory category) {
  switch (category.value()) {
    case OperationCategory::CriticalCa: return Colour::Red;
    case OperationCategory::HighImpact: return Colour::Yellow;
    case OperationCategory::Standard: return Colour::Cyan;
    case OperationCategory::LowImpact: return Colour::Green;
  }
  return Colour::Default;
}

// Single keeps the default colour with the Style's other members set as given. Dual is yellow and
// Triple red. A value outside these cases gets a default-constructed Style.
Style level_style(ControlLevel level) {
  switch (level.value()) {
    case ControlLevel::Single: return Style{Colour::Default, false, true};
    case ControlLevel::Dual: return Style::plain_colour(Colour::Yellow);
    case ControlLevel::Triple: return Style::plain_colour(Colour::Red);
  }
  return {};
}

// Operation::from_name yields nothing for an unknown name. That case becomes a GeneralError
// quoting the text as typed, which callers propagate with GRELK_TRY.
Result<Operation, GeneralError> resolve_operation(const std::string& text) {
  const std::optional<Operation> operation = Operation::from_name(text);
  if (!operation) return unexpected(GeneralError("Unknown operation: " + text));
  return *operation;
}

}  // namespace

HandlerResult handle_dual_control(db::Connection& connection, const DualControlCommand& command,
                                  const std::string& acting_user) {
  // The service is created before dispatch, so even Show, which never uses it, fails when the
  // service cannot be created.
  auto service = DualControlService::create(connection);
  if (!service) return unexpected(GeneralError(service.error().message()));
  switch (command.kind) {
    // Show, List and Pending only print, so they always report success once they are reached.
    case DualControlCommand::Kind::Show: show_config(); return {};
    case DualControlCommand::Kind::List: list_operations(*service); return {};
    case DualControlCommand::Kind::Get: return get_operation_level(*service, command.operation);
    case DualControlCommand::Kind::Set:
      return set_operation_level(*service, command.operation, command.level, acting_user);
    case DualControlCommand::Kind::Pending: list_pending(*service); return {};
    case DualControlCommand::Kind::View: return view_request(*service, command.request_id);
    case DualControlCommand::Kind::Approve: return approve_request(*service, command.request_id, acting_user);
    case DualControlCommand::Kind::Cancel: return cancel_request(*service, command.request_id, acting_user);
    case DualControlCommand::Kind::VerifyChain: return verify_dual_control_chain(*service);
    case DualControlCommand::Kind::AuditLog: return print_dual_control_audit_log(*service, command.limit);
  }
  // Reached only for a kind outside the listed enumerators, and it reports success.
  return {};
}

void show_config() {
  // The minimum text is appended as given, so categories without a minimum pass an empty string.
  const auto line = [](std::string_view category, Colour colour, ControlLevel level, std::string_view minimum) {
    print_line("  " + styled(category, Style::plain_colour(colour)) + " - " + styled(level.text(), kBoldStyle) +
               std::string(minimum));
  };
  print_heading("═══ Dual Control Configuration ═══");
  print_line("Category Defaults:");
  // These defaults are literal here and are not read from the service or from OperationCategory. A
  // change to the real defaults does not change this display.
  line("CRITICAL_CA", Colour::Red, ControlLevel::Triple, " (min: DUAL)");
  line("HIGH_IMPACT", Colour::Yellow, ControlLevel::Dual, " (min: SINGLE)");
  line("STANDARD", Colour::Cyan, ControlLevel::Single, "");
  line("LOW_IMPACT", Colour::Green, ControlLevel::Single, "");
  print_line();
}

void list_operations(const DualControlService& service) {
  print_heading("═══ Operation Control Levels ═══");
  // A heading is printed whenever an operation's category differs from the previous one. This
  // relies on Operation::all() keeping each category's operations together: an order of Critical,
  // High, Critical would print the Critical heading twice.
  std::optional<OperationCategory> category;
  for (Operation operation : Operation::all()) {
    if (category != operation.category()) {
      category = operation.category();
      print_line();
      print_line(styled(category->debug(), Style::bold_colour(category_colour(*category))) + ":");
    }
    // The level comes from the service for each operation, so it can differ from the category
    // default shown by show_config.
    const ControlLevel level = service.get_level(operation);
    print_line("  " + pad_right(operation.name(), 30) + " " + styled(level.text(), level_style(level)));
  }
  print_line();
}

HandlerResult get_operation_level(const DualControlService& service, const std::string& operation_text) {
  // An unknown name returns here, before any output.
  const Operation operation = GRELK_TRY(resolve_operation(operation_text));
  const ControlLevel level = service.get_level(operation);
  const OperationCategory category = operation.category();
  print_line();
  print_line("Operation: " + std::string(operation.name()));
  print_line("Description: " + std::string(operation.description()));
  print_line("Category: " + std::string(category.debug()));
  print_line("Control Level: " + std::string(level.text()));
  // The approver count is derived from the effective level, not from the category.
  print_line("Required Approvers: " + std::to_string(level.required_approvals()));
  print_line();
  print_line("Category limits:");
  // The limits come from the category and are printed with debug(), while the current level above
  // uses text().
  print_line("  Minimum: " + std::string(category.min_level().debug()));
  print_line("  Maximum: " + std::string(category.max_level().debug()));
  print_line();
  return {};
}

HandlerResult set_operation_level(DualControlService& service, const std::string& operation_text,
                                  const std::string& level_text, const std::string& acting_user) {
  const Operation operation = GRELK_TRY(resolve_operation(operation_text));
  const auto level = ControlLevel::from_str(level_text);
  // The level is validated before anything is printed, so bad input produces only the error.
  if (!level) return unexpected(GeneralError("Invalid level: " + level_text + " (use SINGLE, DUAL, TRIPLE)"));

  print_line();
  print_line("Changing control level:");
  print_line("  Operation: " + std::string(operation.name()));
  // This is read before set_level runs, so it shows the level being replaced.
  print_line("  Current: " + std::string(service.get_level(operation).text()));
  print_line("  New: " + std::string(level->text()));
  print_line();

  auto stored = service.set_level(operation, *level, acting_user);
  if (!stored) {
    // The message is escaped for the terminal, but the returned GeneralError keeps the raw text.
    print_styled_line("✗ Failed: " + escape_controls(stored.error().message()), kRefusalStyle);
    print_line();
    return unexpected(GeneralError(stored.error().message()));
  }
  print_styled_line("✓ Control level updated", Style::plain_colour(Colour::Green));
  print_line();
  return {};
}

}  // namespace grelk::shell
