#include "db/url.h"

#include <gtest/gtest.h>

namespace grelk::db {
namespace {

TEST(MaskPassword, EveryPasswordIsMaskedWholeAndNothingElse) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"postgres://grelk:secret@127.0.0.1:5432/grelk", "postgres://grelk:****@127.0.0.1:5432/grelk"},
      {"postgresql://grelk:secret@db.example", "postgresql://grelk:****@db.example"},
      {"postgres://u:pw@[::1]:5432/db?sslmode=require", "postgres://u:****@[::1]:5432/db?sslmode=require"},
      // A password holding ":" or "@" is masked whole, and so is one after
      // an empty user name.
      {"postgres://grelk:pa:ss@host/db", "postgres://grelk:****@host/db"},
      {"postgres://grelk:p@ss@host/db", "postgres://grelk:****@host/db"},
      {"postgres://grelk:a:b@c@host/db", "postgres://grelk:****@host/db"},
      {"postgres://:secret@host/db", "postgres://:****@host/db"},
      // A password given as a parameter.
      {"postgresql://grelk@host/db?sslmode=require&password=secret&x=1",
       "postgresql://grelk@host/db?sslmode=require&password=****&x=1"},
      {"postgresql://u:a@host/db?password=b", "postgresql://u:****@host/db?password=****"},
      {"host=db password=secret dbname=grelk", "host=db password=**** dbname=grelk"},
      // Without a path, the user information reads up to the last "@", here
      // inside a password parameter: both passwords are masked whole.
      {"postgres://u:pw@host?password=se@cret", "postgres://u:****"},
      {"postgres://u:pw@host?password=se@cret&sslmode=require", "postgres://u:****&sslmode=require"},
      // Nothing to mask.
      {"postgres://host:5432/db", "postgres://host:5432/db"},
      {"postgres://grelk@host/db", "postgres://grelk@host/db"},
      {"postgres://grelk:@host/db", "postgres://grelk:@host/db"},
      {"postgres://host/db?application_name=a@b:c", "postgres://host/db?application_name=a@b:c"},
      {"postgres://host/db?old_password=x", "postgres://host/db?old_password=x"},
      {"", ""},
      {"junk", "junk"},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_password(c.url), c.shown) << c.url;
}

TEST(UrlPasswords, AreTheMaskedTextsAsWritten) {
  EXPECT_EQ(url_passwords("postgresql://u:p%40ss@host/db?password=other"),
            (std::vector<std::string>{"p%40ss", "other"}));
  EXPECT_TRUE(url_passwords("postgresql://u@host/db").empty());
}

TEST(WithoutPasswords, MasksTheUrlAndQuotedPasswordsAndLeavesTheRest) {
  struct Case {
    const char* message;
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      // The password's letters outside a quoted token are the client's own words.
      {"connection to server at \"localhost\" (::1), port 1 failed: Connection refused",
       "postgres://u:p@localhost:1/db",
       "connection to server at \"localhost\" (::1), port 1 failed: Connection refused"},
      {"password authentication failed for user \"u\"", "postgres://u:pass@h/db",
       "password authentication failed for user \"u\""},
      // The pieces of a URL the client cannot read, quoted.
      {"invalid percent-encoded token: \"s%zzecret\"", "postgres://u:s%zzecret@h/db",
       "invalid percent-encoded token: \"****\""},
      {"could not translate host name \"secret.h\" to address", "postgres://u:secret@h/db?password=secret",
       "could not translate host name \"****.h\" to address"},
      {"invalid integer value \"x1\" for connection option \"port\"", "postgres://u:x@h:x1/db",
       "invalid integer value \"****1\" for connection option \"port\""},
      // The URL itself, quoted or not, as mask_password shows it: the
      // password's letters in its other parts stay.
      {"invalid URI: \"postgres://u:p@h/db\"", "postgres://u:p@h/db", "invalid URI: \"postgres://u:****@h/db\""},
      {"bad postgres://u:p@h/db here", "postgres://u:p@h/db", "bad postgres://u:****@h/db here"},
      // A password holding a quotation mark is masked whole and leaves the
      // quoting as it was.
      {"token \"a\"b\" then a\"b and \"x\"", "postgres://u:a\"b@h/db", "token \"****\" then a\"b and \"x\""},
      // Without a password nothing changes.
      {"\"postgres://u@h/db\" failed", "postgres://u@h/db", "\"postgres://u@h/db\" failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(without_passwords(c.message, c.url), c.shown) << c.message;
}

TEST(HasPostgresScheme, OnlyTheTwoLowerCaseSchemes) {
  EXPECT_TRUE(has_postgres_scheme("postgres://h"));
  EXPECT_TRUE(has_postgres_scheme("postgresql://h"));
  for (const char* url : {"", "postgres:/h", "POSTGRES://h", " postgres://h", "postgresq://h", "dbname=x"}) {
    EXPECT_FALSE(has_postgres_scheme(url)) << url;
  }
}

}  // namespace
}  // namespace grelk::db
