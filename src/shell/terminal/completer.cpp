#include "shell/terminal/completer.h"

#include <array>

#include "core/crl/reason.h"
#include "shell/terminal/text.h"

namespace grelk::shell {
namespace {

constexpr std::array<std::string_view, 9> kCommandWords = {"ca",     "cert",    "crl",  "ceremony", "help",
                                                           "status", "version", "exit", "quit"};

struct Subcommands {
  std::string_view command;
  std::vector<std::string_view> words;
};

const std::array<Subcommands, 5>& subcommand_table() {
  static const std::array<Subcommands, 5> table = {{
      {"ca", {"list", "show", "init"}},
      {"cert", {"list", "show", "issue", "revoke"}},
      {"crl", {"generate", "show", "export"}},
      {"ceremony", {"plan", "execute", "verify", "approve"}},
      {"help", {"ca", "cert", "crl", "ceremony"}},
  }};
  return table;
}

const std::vector<std::string_view>& revocation_reasons() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& reason : core::crl::kCertificateReasons) out.push_back(reason.name);
    return out;
  }();
  return names;
}

template <typename Words>
std::vector<std::string> matching(const Words& words, std::string_view partial) {
  std::vector<std::string> out;
  for (const auto& word : words) {
    std::string_view view(word);
    if (view.substr(0, partial.size()) == partial) out.emplace_back(view);
  }
  return out;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = 0;
  while (i < text.size()) {
    if (std::size_t n = white_space_length(text, i)) {
      if (i > start) words.push_back(text.substr(start, i - start));
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  if (i > start) words.push_back(text.substr(start, i - start));
  return words;
}

}  // namespace

std::vector<std::string> GrelkCompleter::complete_command(std::string_view line, std::size_t cursor) const {
  std::string_view before = line.substr(0, std::min(cursor, line.size()));
  auto words = split_white_space(before);
  bool trailing = !before.empty() && before.back() == ' ';
  std::string_view partial = (!trailing && !words.empty()) ? words.back() : std::string_view{};
  switch (words.size()) {
    case 0: return trailing ? std::vector<std::string>{} : matching(kCommandWords, partial);
    case 1: return trailing ? complete_subcommand(words[0], "") : matching(kCommandWords, partial);
    case 2: return trailing ? complete_argument(words[0], words[1], "") : complete_subcommand(words[0], partial);
    case 3: return trailing ? std::vector<std::string>{} : complete_argument(words[0], words[1], partial);
    default: return {};
  }
}

std::vector<std::string> GrelkCompleter::complete_subcommand(std::string_view command, std::string_view partial) const {
  for (const auto& entry : subcommand_table()) {
    if (entry.command == command) return matching(entry.words, partial);
  }
  return {};
}

std::vector<std::string> GrelkCompleter::complete_argument(std::string_view command, std::string_view subcommand,
                                                           std::string_view partial) const {
  if ((command == "ca" && subcommand == "show") ||
      (command == "crl" && (subcommand == "show" || subcommand == "generate" || subcommand == "export"))) {
    return matching(ca_ids_, partial);
  }
  if (command == "cert" && subcommand == "list") return matching(std::array<std::string_view, 1>{"--ca"}, partial);
  if (command == "cert" && subcommand == "revoke") return matching(revocation_reasons(), partial);
  return {};
}

std::size_t GrelkCompleter::completion_start(std::string_view line, std::size_t cursor) {
  std::string_view before = line.substr(0, std::min(cursor, line.size()));
  std::size_t start = 0;
  for (std::size_t i = 0; i < before.size();) {
    if (std::size_t n = white_space_length(before, i)) {
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  return start;
}

std::optional<std::string> GrelkCompleter::hint(std::string_view line, std::size_t cursor) const {
  if (cursor != line.size()) return std::nullopt;
  auto candidates = complete_command(line, cursor);
  if (candidates.size() != 1) return std::nullopt;
  std::string_view word = line.substr(completion_start(line, cursor));
  const std::string& candidate = candidates.front();
  if (candidate.size() <= word.size() || std::string_view(candidate).substr(0, word.size()) != word) {
    return std::nullopt;
  }
  return candidate.substr(word.size());
}

}  // namespace grelk::shell
