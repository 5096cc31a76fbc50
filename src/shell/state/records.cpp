/*
 * Maps each CA type to its fixed name and back; the reverse search compares against ca_type_name,
 * so the two directions cannot disagree.
 */
#include "shell/state/records.h"

namespace grelk::shell {

std::string_view ca_type_name(CaType type) {
  switch (type) {
    case CaType::Root: return "Root";
    case CaType::Intermediate: return "Intermediate";
    case CaType::Software: return "Software";
  }
  // A value outside the three enumerators reaches here and reads as "Root".
  return "Root";
}

std::optional<CaType> ca_type_from_name(std::string_view name) {
  for (CaType type : {CaType::Root, CaType::Intermediate, CaType::Software}) {
    if (ca_type_name(type) == name) return type;
  }
  return std::nullopt;
}

}  // namespace grelk::shell
