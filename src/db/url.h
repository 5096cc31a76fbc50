#pragma once
// Database URLs as users see them: with every password masked.

#include <string>
#include <string_view>
#include <vector>

namespace grelk::db {

// True for the two schemes libpq reads as a URL.
bool has_postgres_scheme(std::string_view url);

// The URL with each password replaced by "****": the password of the user
// information (which runs from after "://" to the last "@" before the path,
// the password being everything after its first ":") and the value of a
// "password=" parameter. The user, host, port, database and other
// parameters stay as written.
std::string mask_password(std::string_view url);

// The passwords of the URL as written, to be kept out of texts derived
// from it.
std::vector<std::string> url_passwords(std::string_view url);

// The client's message about connecting to `url`, safe to show: the URL
// wherever it appears is shown as mask_password shows it, and a password
// of the URL inside a quoted token ("...") of the message (the client
// quotes the pieces of a URL it cannot read) is replaced by "****". The
// rest of the message stays as it is, even where a short password's
// letters happen to appear in it.
std::string without_passwords(std::string_view message, std::string_view url);

}  // namespace grelk::db
