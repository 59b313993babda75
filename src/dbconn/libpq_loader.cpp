// libpq is loaded when the tool first talks to a database, not when it
// starts. Linked the usual way, libpq brings some twenty shared libraries
// (OpenSSL, Kerberos, LDAP, ...) whose loading, relocation and constructors
// cost several milliseconds before main, on every run: help and version
// output included. The tool is therefore linked without libpq; the functions
// below stand in for the libpq functions the driver calls, with the very
// declarations of libpq-fe.h and libpq-events.h (so a signature that drifts
// does not compile), and forward to the real ones, resolved together on the
// first call.
//
// A libpq function the driver starts to use must be added to kFunctions and
// given a forwarder here; the link fails with "undefined reference" until it
// is. The package depends on libpq5, which provides libpq.so.5.
#include <dlfcn.h>
#include <libpq-events.h>
#include <libpq-fe.h>

#include <string>

#include "mzlog/fatal.h"
#include "operating/error.h"

namespace orvel::dbconn {
namespace {

constexpr const char* kLibPq = "libpq.so.5";

// X(name) for every forwarded function.
// clang-format off
#define ORVEL_LIBPQ_FUNCTIONS(X) \
  X(PQcancel) \
  X(PQclear) \
  X(PQcmdStatus) \
  X(PQcmdTuples) \
  X(PQconnectPoll) \
  X(PQconnectStartParams) \
  X(PQconninfoFree) \
  X(PQconninfoParse) \
  X(PQconsumeInput) \
  X(PQerrorMessage) \
  X(PQfinish) \
  X(PQfname) \
  X(PQfreeCancel) \
  X(PQfreemem) \
  X(PQgetCancel) \
  X(PQgetCopyData) \
  X(PQgetResult) \
  X(PQgetisnull) \
  X(PQgetlength) \
  X(PQgetvalue) \
  X(PQisBusy) \
  X(PQnfields) \
  X(PQntuples) \
  X(PQputCopyEnd) \
  X(PQregisterEventProc) \
  X(PQresStatus) \
  X(PQresetPoll) \
  X(PQresetStart) \
  X(PQresultErrorField) \
  X(PQresultErrorMessage) \
  X(PQresultStatus) \
  X(PQsendQuery) \
  X(PQsendQueryParams) \
  X(PQsetErrorVerbosity) \
  X(PQsetNoticeReceiver) \
  X(PQsetSingleRowMode) \
  X(PQsocket) \
  X(PQstatus)
// clang-format on

struct LibPq {
#define ORVEL_LIBPQ_POINTER(name) decltype(&::name) name = nullptr;
  ORVEL_LIBPQ_FUNCTIONS(ORVEL_LIBPQ_POINTER)
#undef ORVEL_LIBPQ_POINTER
};

// Loads the library and resolves every function, or stops: without libpq
// the tool cannot reach the database at all, which is a broken installation.
// The logger exists by now (the first database call comes long after
// start-up), so the stop is the fatal path with its record in the log.
const LibPq* Load() {
  void* handle = ::dlopen(kLibPq, RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    mzlog::Fatal(::orvel::Error(std::string("cannot load ") + kLibPq + ": " + (why != nullptr ? why : "unknown error")),
                 "");
  }
  // Never destroyed: the library stays loaded until the process ends.
  static LibPq lib;
#define ORVEL_LIBPQ_RESOLVE(name)                                                                                 \
  lib.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name));                                         \
  if (lib.name == nullptr) {                                                                                      \
    mzlog::Fatal(::orvel::Error(std::string("cannot load ") + kLibPq + ": no function " #name " in the library"), \
                 "");                                                                                             \
  }
  ORVEL_LIBPQ_FUNCTIONS(ORVEL_LIBPQ_RESOLVE)
#undef ORVEL_LIBPQ_RESOLVE
  return &lib;
}

// Thread-safe and loaded once; after the first call a plain load. Every
// libpq object (a connection, a result, a cancel handle) comes from an
// earlier call, so a function that may run in a signal handler (PQcancel)
// always finds the library loaded.
const LibPq& Lib() {
  static const LibPq* lib = Load();
  return *lib;
}

}  // namespace
}  // namespace orvel::dbconn

using orvel::dbconn::Lib;

extern "C" {

int PQcancel(PGcancel* cancel, char* errbuf, int errbufsize) { return Lib().PQcancel(cancel, errbuf, errbufsize); }
void PQclear(PGresult* res) { Lib().PQclear(res); }
char* PQcmdStatus(PGresult* res) { return Lib().PQcmdStatus(res); }
char* PQcmdTuples(PGresult* res) { return Lib().PQcmdTuples(res); }
PostgresPollingStatusType PQconnectPoll(PGconn* conn) { return Lib().PQconnectPoll(conn); }
PGconn* PQconnectStartParams(const char* const* keywords, const char* const* values, int expand_dbname) {
  return Lib().PQconnectStartParams(keywords, values, expand_dbname);
}
void PQconninfoFree(PQconninfoOption* connOptions) { Lib().PQconninfoFree(connOptions); }
PQconninfoOption* PQconninfoParse(const char* conninfo, char** errmsg) {
  return Lib().PQconninfoParse(conninfo, errmsg);
}
int PQconsumeInput(PGconn* conn) { return Lib().PQconsumeInput(conn); }
char* PQerrorMessage(const PGconn* conn) { return Lib().PQerrorMessage(conn); }
void PQfinish(PGconn* conn) { Lib().PQfinish(conn); }
char* PQfname(const PGresult* res, int field_num) { return Lib().PQfname(res, field_num); }
void PQfreeCancel(PGcancel* cancel) { Lib().PQfreeCancel(cancel); }
void PQfreemem(void* ptr) { Lib().PQfreemem(ptr); }
PGcancel* PQgetCancel(PGconn* conn) { return Lib().PQgetCancel(conn); }
int PQgetCopyData(PGconn* conn, char** buffer, int async) { return Lib().PQgetCopyData(conn, buffer, async); }
PGresult* PQgetResult(PGconn* conn) { return Lib().PQgetResult(conn); }
int PQgetisnull(const PGresult* res, int tup_num, int field_num) { return Lib().PQgetisnull(res, tup_num, field_num); }
int PQgetlength(const PGresult* res, int tup_num, int field_num) { return Lib().PQgetlength(res, tup_num, field_num); }
char* PQgetvalue(const PGresult* res, int tup_num, int field_num) { return Lib().PQgetvalue(res, tup_num, field_num); }
int PQisBusy(PGconn* conn) { return Lib().PQisBusy(conn); }
int PQnfields(const PGresult* res) { return Lib().PQnfields(res); }
int PQntuples(const PGresult* res) { return Lib().PQntuples(res); }
int PQputCopyEnd(PGconn* conn, const char* errormsg) { return Lib().PQputCopyEnd(conn, errormsg); }
int PQregisterEventProc(PGconn* conn, PGEventProc proc, const char* name, void* passThrough) {
  return Lib().PQregisterEventProc(conn, proc, name, passThrough);
}
char* PQresStatus(ExecStatusType status) { return Lib().PQresStatus(status); }
PostgresPollingStatusType PQresetPoll(PGconn* conn) { return Lib().PQresetPoll(conn); }
int PQresetStart(PGconn* conn) { return Lib().PQresetStart(conn); }
char* PQresultErrorField(const PGresult* res, int fieldcode) { return Lib().PQresultErrorField(res, fieldcode); }
char* PQresultErrorMessage(const PGresult* res) { return Lib().PQresultErrorMessage(res); }
ExecStatusType PQresultStatus(const PGresult* res) { return Lib().PQresultStatus(res); }
int PQsendQuery(PGconn* conn, const char* query) { return Lib().PQsendQuery(conn, query); }
int PQsendQueryParams(PGconn* conn, const char* command, int nParams, const Oid* paramTypes,
                      const char* const* paramValues, const int* paramLengths, const int* paramFormats,
                      int resultFormat) {
  return Lib().PQsendQueryParams(conn, command, nParams, paramTypes, paramValues, paramLengths, paramFormats,
                                 resultFormat);
}
PGVerbosity PQsetErrorVerbosity(PGconn* conn, PGVerbosity verbosity) {
  return Lib().PQsetErrorVerbosity(conn, verbosity);
}
PQnoticeReceiver PQsetNoticeReceiver(PGconn* conn, PQnoticeReceiver proc, void* arg) {
  return Lib().PQsetNoticeReceiver(conn, proc, arg);
}
int PQsetSingleRowMode(PGconn* conn) { return Lib().PQsetSingleRowMode(conn); }
int PQsocket(const PGconn* conn) { return Lib().PQsocket(conn); }
ConnStatusType PQstatus(const PGconn* conn) { return Lib().PQstatus(conn); }

}  // extern "C"
