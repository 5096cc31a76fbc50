#pragma once
// Label helpers shared by the DNS checks of alternative names and name
// constraints.

#include <string_view>
#include <vector>

namespace grelk::core {

// Splits at every '.', keeping empty pieces: "a..b" and "a.b." both hold an
// empty label.
std::vector<std::string_view> split_labels(std::string_view name);

// Only ASCII letters, digits and '-'.
bool has_only_ldh(std::string_view label);

}  // namespace grelk::core
