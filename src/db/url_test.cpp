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

TEST(HasPostgresScheme, OnlyTheTwoLowerCaseSchemes) {
  EXPECT_TRUE(has_postgres_scheme("postgres://h"));
  EXPECT_TRUE(has_postgres_scheme("postgresql://h"));
  for (const char* url : {"", "postgres:/h", "POSTGRES://h", " postgres://h", "postgresq://h", "dbname=x"}) {
    EXPECT_FALSE(has_postgres_scheme(url)) << url;
  }
}

}  // namespace
}  // namespace grelk::db
