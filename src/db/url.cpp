#include "db/url.h"

#include <algorithm>
#include <cctype>

namespace grelk::db {
namespace {

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;  // past the last character
};

// The password spans of the URL, none empty; they may overlap.
std::vector<Span> password_spans(std::string_view url) {
  std::vector<Span> spans;
  const std::size_t scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos) {
    // libpq ends the user information at the first "/", so a password
    // cannot hold one; it may hold "@" and ":".
    const std::size_t authority = scheme_end + 3;
    const std::size_t path = std::min(url.find('/', authority), url.size());
    const std::size_t at = url.substr(0, path).rfind('@');
    if (at != std::string_view::npos && at >= authority) {
      const std::size_t colon = url.substr(0, at).find(':', authority);
      if (colon != std::string_view::npos && colon + 1 < at) spans.push_back({colon + 1, at});
    }
  }
  // "password=" as a query parameter, or as a key=value word.
  constexpr std::string_view kKey = "password=";
  for (std::size_t at = url.find(kKey); at != std::string_view::npos; at = url.find(kKey, at + 1)) {
    if (at > 0) {
      const char before = url[at - 1];
      if (before != '?' && before != '&' && !std::isspace(static_cast<unsigned char>(before))) continue;
    }
    const std::size_t begin = at + kKey.size();
    std::size_t end = begin;
    while (end < url.size() && url[end] != '&' && url[end] != '#' &&
           !std::isspace(static_cast<unsigned char>(url[end]))) {
      ++end;
    }
    if (end != begin) spans.push_back({begin, end});
  }
  return spans;
}

}  // namespace

bool has_postgres_scheme(std::string_view url) {
  return url.starts_with("postgresql://") || url.starts_with("postgres://");
}

std::string mask_password(std::string_view url) {
  std::vector<Span> spans = password_spans(url);
  std::string out;
  std::size_t from = 0;
  // Spans were found in two passes; write them in URL order. Where they
  // overlap (a "password=" inside what reads as user information), their
  // union is masked, so that no part of either shows.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  for (const Span& span : spans) {
    if (span.begin < from) {
      from = std::max(from, span.end);
      continue;
    }
    out.append(url.substr(from, span.begin - from));
    out.append("****");
    from = span.end;
  }
  out.append(url.substr(from));
  return out;
}

std::vector<std::string> url_passwords(std::string_view url) {
  std::vector<std::string> passwords;
  for (const Span& span : password_spans(url)) passwords.emplace_back(url.substr(span.begin, span.end - span.begin));
  return passwords;
}

std::string without_passwords(std::string_view message, std::string_view url) {
  const std::vector<std::string> passwords = url_passwords(url);
  if (passwords.empty()) return std::string(message);
  const std::string shown_url = mask_password(url);
  std::string out;
  bool quoted = false;
  for (std::size_t at = 0; at < message.size();) {
    const std::string_view rest = message.substr(at);
    if (rest.starts_with(url)) {
      out.append(shown_url);
      at += url.size();
      continue;
    }
    // A password is passed over whole, inside quotes or not: a quotation
    // mark it holds neither opens nor closes a token.
    std::size_t longest = 0;
    for (const std::string& password : passwords) {
      if (password.size() > longest && rest.starts_with(password)) longest = password.size();
    }
    if (longest > 0) {
      out.append(quoted ? std::string_view("****") : rest.substr(0, longest));
      at += longest;
      continue;
    }
    if (message[at] == '"') quoted = !quoted;
    out.push_back(message[at]);
    ++at;
  }
  return out;
}

}  // namespace grelk::db
