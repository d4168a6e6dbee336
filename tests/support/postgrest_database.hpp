#pragma once
// PostgREST over a real PostgreSQL, for the tables and functions a test passes through the stand-in
// (PostgrestServer::pass_to): each request in a transaction of its own under the anonymous role, as
// PostgREST runs it, answered in PostgREST's documented forms: a function's JSON from POST /rpc/<name>
// (an array of rows for one that returns a set, the value itself otherwise); POST on a table with
// on_conflict and Prefer resolution=ignore-duplicates or return=representation (201); PATCH with eq
// filters (200 with the rows, or 204); GET with select, eq filters, order and limit; errors as
// {"code", "message", "details", "hint"} with 409 for a unique violation, 401 for a refusal of the
// anonymous role, 404 for an unknown function or table, 400 otherwise.
#include <string>

#include "postgrest_server.hpp"

namespace mbtest {

PostgrestServer::Database postgrest_database(const std::string& conninfo, const std::string& role = "anon");

// Runs a script of statements on the database as the connection's user (a test's set-up, or what it
// does behind the agents' backs); its error, or empty.
std::string run_sql(const std::string& conninfo, const std::string& script);

// The backend's side of the standby in a fresh database: the anonymous role, the storefront SF1, and
// docs/backend/standby.sql at `sql_file`; its error, or empty.
std::string set_up_standby(const std::string& conninfo, const std::string& sql_file);

}  // namespace mbtest
