/*
 * Small text helpers for DNS names: splitting a name into labels and the letter-digit-hyphen test.
 */
#include "core/cert/extensions/dns_labels.h"

#include <algorithm>

namespace grelk::core {

std::vector<std::string_view> split_labels(std::string_view name) {
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) {
      // A name with no dots, even an empty one, gives exactly one label, so "" yields one empty
      // label.
      labels.push_back(name.substr(start));
      return labels;
    }
    labels.push_back(name.substr(start, dot - start));
    start = dot + 1;
  }
}

bool has_only_ldh(std::string_view label) {
  return std::all_of(label.begin(), label.end(), [](char ch) {
    // An empty label passes, because all_of holds on an empty range.
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-';
  });
}

}  // namespace grelk::core
