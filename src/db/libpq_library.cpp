// libpq is opened when the first connection is made, not when the program
// starts. Linked in the ordinary way it brings some twenty libraries with it
// (Kerberos, LDAP, SASL, GnuTLS and theirs), and loading, relocating and
// initialising them cost every grelk-shell run, whatever its command, about
// as much as all the rest of its start-up; only the database commands use it.
//
// The functions below carry libpq's own names and signatures, so the code
// that talks to PostgreSQL is written against libpq-fe.h as usual: each one
// calls its namesake in the library, looked up once when it is opened. A
// libpq function used elsewhere must be added to the list here (the link
// fails until it is).

#include "db/libpq_library.h"

#include <libpq-fe.h>

#include "core/shared_library.h"

namespace grelk::db {
namespace {

#define GRELK_LIBPQ_FUNCTIONS(X) \
  X(PQconnectdbParams)           \
  X(PQstatus)                    \
  X(PQerrorMessage)              \
  X(PQsetNoticeProcessor)        \
  X(PQfinish)                    \
  X(PQexecParams)                \
  X(PQresultStatus)              \
  X(PQresultErrorField)          \
  X(PQclear)                     \
  X(PQntuples)                   \
  X(PQfnumber)                   \
  X(PQftype)                     \
  X(PQgetisnull)                 \
  X(PQgetlength)                 \
  X(PQgetvalue)                  \
  X(PQcmdStatus)                 \
  X(PQcmdTuples)                 \
  X(PQmakeEmptyPGresult)         \
  X(PQsetResultAttrs)            \
  X(PQsetvalue)

// The library's soname: the interface these declarations describe.
GRELK_FUNCTION_TABLE(Libpq, "libpq.so.5", "the PostgreSQL client library", GRELK_LIBPQ_FUNCTIONS);

// The functions, for a caller that has a connection or a result and so went
// through load_libpq() first.
const Libpq& functions() { return loaded_functions<Libpq>(); }

}  // namespace

std::optional<std::string> load_libpq() { return load_functions<Libpq>(); }

}  // namespace grelk::db

using grelk::db::functions;

PGconn* PQconnectdbParams(const char* const* keywords, const char* const* values, int expand_dbname) {
  return functions().PQconnectdbParams(keywords, values, expand_dbname);
}
ConnStatusType PQstatus(const PGconn* conn) { return functions().PQstatus(conn); }
char* PQerrorMessage(const PGconn* conn) { return functions().PQerrorMessage(conn); }
PQnoticeProcessor PQsetNoticeProcessor(PGconn* conn, PQnoticeProcessor proc, void* arg) {
  return functions().PQsetNoticeProcessor(conn, proc, arg);
}
void PQfinish(PGconn* conn) { functions().PQfinish(conn); }
PGresult* PQexecParams(PGconn* conn, const char* command, int nParams, const Oid* paramTypes,
                       const char* const* paramValues, const int* paramLengths, const int* paramFormats,
                       int resultFormat) {
  return functions().PQexecParams(conn, command, nParams, paramTypes, paramValues, paramLengths, paramFormats,
                                  resultFormat);
}
ExecStatusType PQresultStatus(const PGresult* res) { return functions().PQresultStatus(res); }
char* PQresultErrorField(const PGresult* res, int fieldcode) { return functions().PQresultErrorField(res, fieldcode); }
void PQclear(PGresult* res) { functions().PQclear(res); }
int PQntuples(const PGresult* res) { return functions().PQntuples(res); }
int PQfnumber(const PGresult* res, const char* field_name) { return functions().PQfnumber(res, field_name); }
Oid PQftype(const PGresult* res, int field_num) { return functions().PQftype(res, field_num); }
int PQgetisnull(const PGresult* res, int tup_num, int field_num) {
  return functions().PQgetisnull(res, tup_num, field_num);
}
int PQgetlength(const PGresult* res, int tup_num, int field_num) {
  return functions().PQgetlength(res, tup_num, field_num);
}
char* PQgetvalue(const PGresult* res, int tup_num, int field_num) {
  return functions().PQgetvalue(res, tup_num, field_num);
}
char* PQcmdStatus(PGresult* res) { return functions().PQcmdStatus(res); }
char* PQcmdTuples(PGresult* res) { return functions().PQcmdTuples(res); }
PGresult* PQmakeEmptyPGresult(PGconn* conn, ExecStatusType status) {
  return functions().PQmakeEmptyPGresult(conn, status);
}
int PQsetResultAttrs(PGresult* res, int numAttributes, PGresAttDesc* attDescs) {
  return functions().PQsetResultAttrs(res, numAttributes, attDescs);
}
int PQsetvalue(PGresult* res, int tup_num, int field_num, char* value, int len) {
  return functions().PQsetvalue(res, tup_num, field_num, value, len);
}
