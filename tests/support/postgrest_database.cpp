/*
 * Turns a REST request into SQL and runs it on a real database, giving back JSON and a status.
 * Table and column names are checked and quoted into the statement text, while filter and body
 * values travel as numbered parameters. Function calls, reads and writes each build one statement
 * whose result is JSON text, and a shared runner executes it under the requested role in a
 * transaction. One connection serves all requests of a handler, so a mutex takes them in turn.
 * Exceptions thrown while a request is handled become a 400 answer.
 */
#include "postgrest_database.hpp"

#include "temp_dir.hpp"

#include <libpq-fe.h>

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

namespace mbtest {

namespace {

// An identifier as PostgREST accepts it from a URL: plain names only, quoted.
std::string ident(const std::string& name) {
    if (name.empty() || name.size() > 63) throw std::invalid_argument("bad name");
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) throw std::invalid_argument("bad name " + name);
    return "\"" + name + "\"";
}

// A parameter in text form: JSON null becomes SQL NULL, a string goes without its JSON quotes, and
// anything else is sent as its JSON text, so 5 goes as 5 and an object stays JSON.
std::optional<std::string> text_of(const Json& v) {
    if (v.is_null()) return std::nullopt;
    if (v.is_string()) return v.get<std::string>();
    return v.dump();
}

// Requests that share c hold mu, as libpq lets one thread at a time use a connection.
struct Connection {
    explicit Connection(const std::string& conninfo) : c(PQconnectdb(conninfo.c_str())) {
        if (PQstatus(c) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(c));
    }
    ~Connection() { PQfinish(c); }
    PGconn* c;
    std::mutex mu;
};

// The SQLSTATE picks the status: 23505 is a unique violation, 42501 a missing privilege, 42883 and
// 42P01 an unknown function or table. A field the server did not send becomes JSON null.
RestAnswer error_answer(const PGresult* r) {
    auto field = [&](int f) {
        const char* v = PQresultErrorField(r, f);
        return v ? Json(v) : Json();
    };
    const std::string state = PQresultErrorField(r, PG_DIAG_SQLSTATE) ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : "";
    const int status = state == "23505"                     ? 409
                       : state == "42501"                   ? 401
                       : state == "42883" || state == "42P01" ? 404
                                                            : 400;
    return {status, Json{{"code", state},
                         {"message", field(PG_DIAG_MESSAGE_PRIMARY)},
                         {"details", field(PG_DIAG_MESSAGE_DETAIL)},
                         {"hint", field(PG_DIAG_MESSAGE_HINT)}}};
}

// Runs `sql` (one statement, one text result: JSON) under the role, in a transaction of its own.
RestAnswer run(Connection& db, const std::string& role, const std::string& sql, const std::vector<std::optional<std::string>>& params,
               int ok_status) {
    std::lock_guard lk(db.mu);
    auto exec = [&](const std::string& s) { PQclear(PQexec(db.c, s.c_str())); };
    // The role is set with "set local", which lasts until the transaction ends, so commit or
    // rollback also gives the connection its own role back for the next request.
    exec("begin");
    exec("set local role " + ident(role));
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    std::unique_ptr<PGresult, decltype(&PQclear)> r(
        PQexecParams(db.c, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0), &PQclear);
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
        RestAnswer a = error_answer(r.get());
        // A failed statement leaves the transaction aborted, and until this rollback the
        // connection would refuse further statements.
        exec("rollback");
        return a;
    }
    const std::string text = PQntuples(r.get()) > 0 && !PQgetisnull(r.get(), 0, 0) ? PQgetvalue(r.get(), 0, 0) : "null";
    exec("commit");
    return {ok_status, Json::parse(text)};
}

struct Prefer {
    bool ignore_duplicates = false, merge_duplicates = false, representation = false;
};
Prefer prefer_of(const std::string& header) {
    Prefer p;
    p.ignore_duplicates = header.find("resolution=ignore-duplicates") != std::string::npos;
    p.merge_duplicates = header.find("resolution=merge-duplicates") != std::string::npos;
    p.representation = header.find("return=representation") != std::string::npos;
    return p;
}

// The eq filters of a query string as a WHERE clause; `params` gains their values.
std::string where_of(const std::vector<std::pair<std::string, std::string>>& query, std::vector<std::optional<std::string>>& params,
                     std::string& order, std::string& limit, std::string& select, std::string& on_conflict) {
    // Filters are numbered by their place in params: id=eq.7 and name=eq.x give where "id"::text =
    // $1 and "name"::text = $2, with 7 and x as the values. The cast lets a text parameter meet a
    // column of another type.
    std::string where;
    for (const auto& [k, v] : query) {
        if (k == "select") select = v;
        else if (k == "order") order = v;
        else if (k == "limit") limit = std::to_string(std::stoi(v));
        else if (k == "on_conflict") on_conflict = v;
        else if (v.rfind("eq.", 0) == 0) {
            params.emplace_back(v.substr(3));
            where += std::string(where.empty() ? " where " : " and ") + ident(k) + "::text = $" + std::to_string(params.size());
        } else {
            throw std::invalid_argument("the stand-in passes only eq filters through: " + k);
        }
    }
    return where;
}

// Checks and quotes a comma list name by name: a,b gives "a", "b". An empty piece, as after a
// trailing comma, reaches ident() and throws.
std::string columns_of(const std::string& list) {
    if (list.empty() || list == "*") return "*";
    std::string out;
    std::size_t at = 0;
    while (at <= list.size()) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        out += (out.empty() ? "" : ", ") + ident(list.substr(at, comma - at));
        at = comma + 1;
    }
    return out;
}

}  // namespace

std::string run_sql(const std::string& conninfo, const std::string& script) {
    Connection db(conninfo);
    // PQexec takes several statements at once and stops at the first that fails. Unless the script
    // controls transactions itself they run as one, so a failure also undoes the statements before
    // it.
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(db.c, script.c_str()), &PQclear);
    const ExecStatusType st = PQresultStatus(r.get());
    return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK ? std::string() : PQresultErrorMessage(r.get());
}

// The role and tables come first, and the file runs only when they succeeded. A second run on the
// same cluster fails at create role, as roles belong to the cluster.
std::string set_up_standby(const std::string& conninfo, const std::string& sql_file) {
    const std::string base = run_sql(conninfo,
                                     "create role anon nologin; grant usage on schema public to anon;"
                                     "create table public.storefronts (id text primary key); insert into public.storefronts values ('SF1');"
                                     "create table public.vendors (id text primary key);");
    return base.empty() ? run_sql(conninfo, read_file(sql_file)) : base;
}

PostgrestServer::Database postgrest_database(const std::string& conninfo, const std::string& role) {
    // Copies of the returned function share this connection, which closes with the last of them.
    auto db = std::make_shared<Connection>(conninfo);
    return [db, role](const PostgrestServer::Request& req) -> RestAnswer {
        try {
            const Json body = req.body.empty() ? Json() : Json::parse(req.body);
            std::vector<std::optional<std::string>> params;
            if (req.table.rfind("rpc/", 0) == 0) {
                const std::string fn = "public." + ident(req.table.substr(4));
                std::string args;
                if (body.is_object())
                    for (const auto& [k, v] : body.items()) {
                        // Arguments are passed by name, so the order of the body's keys does not
                        // matter: keys a and b give "a" => $1, "b" => $2.
                        params.push_back(text_of(v));
                        args += (args.empty() ? "" : ", ") + ident(k) + " => $" + std::to_string(params.size());
                    }
                // A function of a set answers its rows; any other its value.
                bool set = false;
                {
                    // This lock ends with the block, before run() takes the same mutex; held on,
                    // it would deadlock.
                    std::lock_guard lk(db->mu);
                    const std::string name = req.table.substr(4);
                    const char* v[] = {name.c_str()};
                    std::unique_ptr<PGresult, decltype(&PQclear)> r(
                        PQexecParams(db->c, "select bool_or(proretset) from pg_proc where proname = $1 and pronamespace = 'public'::regnamespace",
                                     1, nullptr, v, nullptr, nullptr, 0),
                        &PQclear);
                    // bool_or over no rows is null, which is how an unknown function shows.
                    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQgetisnull(r.get(), 0, 0))
                        return {404, Json{{"code", "PGRST202"}, {"message", "Could not find the function " + fn}, {"details", nullptr}, {"hint", nullptr}}};
                    set = std::string(PQgetvalue(r.get(), 0, 0)) == "t";
                }
                // json_agg over no rows is null as well, hence the fallback to an empty array.
                const std::string sql = set ? "select coalesce(json_agg(r), '[]') from " + fn + "(" + args + ") r"
                                            : "select to_json(" + fn + "(" + args + "))";
                return run(*db, role, sql, params, 200);
            }
            const std::string table = "public." + ident(req.table);
            std::string order, limit, select, on_conflict;
            const std::string where = where_of(req.params, params, order, limit, select, on_conflict);
            const Prefer prefer = prefer_of(req.prefer);
            if (req.method == "GET") {
                std::string sql = "select " + columns_of(select) + " from " + table + where;
                if (!order.empty()) {
                    const auto dot = order.find('.');
                    sql += " order by " + ident(order.substr(0, dot)) + (dot != std::string::npos && order.substr(dot + 1) == "desc" ? " desc" : "");
                }
                // The text went through an integer conversion in where_of(), so it can stand in
                // the statement without a parameter.
                if (!limit.empty()) sql += " limit " + limit;
                return run(*db, role, "select coalesce(json_agg(t), '[]') from (" + sql + ") t", params, 200);
            }
            const Json rows = body.is_array() ? body : Json::array({body});
            // The union of the rows' keys makes the column list. A column that no row names is
            // left out and gets its default on insert; one that just some rows name is null in the
            // others.
            std::set<std::string> keys;
            for (const Json& r : rows)
                if (r.is_object())
                    for (const auto& [k, v] : r.items()) keys.insert(k);
            if (keys.empty()) return {400, Json{{"code", "PGRST102"}, {"message", "Empty or invalid json"}, {"details", nullptr}, {"hint", nullptr}}};
            std::string cols;
            for (const std::string& k : keys) cols += (cols.empty() ? "" : ", ") + ident(k);
            // The body goes after the filters' values, so their numbers stay right: with one
            // filter it is $2.
            params.emplace_back(rows.dump());
            const std::string data = "$" + std::to_string(params.size()) + "::json";
            std::string sql;
            if (req.method == "POST") {
                sql = "insert into " + table + " (" + cols + ") select " + cols + " from json_populate_recordset(null::" + table +
                      ", " + data + ")";
                // Without a resolution a conflict is a conflict (409), as PostgREST answers it.
                if (!on_conflict.empty() && prefer.ignore_duplicates) sql += " on conflict (" + columns_of(on_conflict) + ") do nothing";
                if (!on_conflict.empty() && prefer.merge_duplicates) {
                    std::string set;
                    for (const std::string& k : keys) set += (set.empty() ? "" : ", ") + ident(k) + " = excluded." + ident(k);
                    sql += " on conflict (" + columns_of(on_conflict) + ") do update set " + set;
                }
            } else {
                // An update takes its new values from the first row of the body, converted to the
                // columns' types by json_populate_record.
                std::string set;
                for (const std::string& k : keys)
                    set += (set.empty() ? "" : ", ") + ident(k) + " = (json_populate_record(null::" + table + ", " + data + "->0))." + ident(k);
                sql = "update " + table + " set " + set + where;
            }
            // "returning *" hands the written rows to the outer select, so a write gives JSON as a
            // read does; a row skipped by "do nothing" is not among them.
            const RestAnswer a = run(*db, role, "with w as (" + sql + " returning *) select coalesce(json_agg(w), '[]') from w", params,
                                     req.method == "POST" ? 201 : 200);
            if (a.status >= 300 || prefer.representation) return a;
            return {req.method == "POST" ? 201 : 204, Json()};
        } catch (const std::exception& e) {
            return {400, Json{{"code", "PGRST100"}, {"message", e.what()}, {"details", nullptr}, {"hint", nullptr}}};
        }
    };
}

}  // namespace mbtest
