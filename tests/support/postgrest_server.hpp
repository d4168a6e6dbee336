#pragma once
// A PostgREST-compatible HTTP server over in-memory tables, for tests and demos.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "postgrest_query.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
}

namespace mbtest {

using mb::Json;

class PostgrestServer {
public:
    explicit PostgrestServer(std::string apikey = "test-anon-key", std::string host = "127.0.0.1", int port = 0);
    ~PostgrestServer();

    // {"table": [rows]} or {"table": {"columns": [...], "rows": [...]}}.
    void load(const Json& tables);
    void set_rows(const std::string& table, std::vector<Json> rows);
    void insert(const std::string& table, Json row);
    // Sets `patch`'s members on every row whose `id` text equals `id`.
    void update(const std::string& table, const std::string& id, const Json& patch);

    // Every request on `table` answers with this status and PostgREST-style message until cleared.
    void fail_table(const std::string& table, int status, const std::string& message);
    // Requests on `table` break the connection until failures are cleared: the answer stops after its
    // first bytes and the connection closes, or nothing is answered for `hang`.
    enum class Break { close_mid_answer, hang };
    void break_table(const std::string& table, Break how, std::chrono::milliseconds hang = std::chrono::seconds(2));
    void clear_failures();
    // Every request on `table` answers with exactly this body, until failures are cleared.
    void answer_raw(const std::string& table, std::string body, int status = 200,
                    const std::string& content_type = "application/json; charset=utf-8");
    // A plain file outside the REST API, for addresses found in records (a vendor's logo).
    // A 3xx status with `location` set answers as a redirect.
    void serve_file(const std::string& path, int status, const std::string& content_type, std::string body,
                    const std::string& location = "");
    // A file answered with these validators; a request that names the current ones (If-None-Match, or
    // If-Modified-Since without an If-None-Match) gets 304 Not Modified and no body.
    void serve_versioned_file(const std::string& path, const std::string& content_type, std::string body,
                              const std::string& etag, const std::string& last_modified);
    // Requests for the file at `path`, and how many of them were answered 304.
    std::size_t file_requests(const std::string& path) const;
    std::size_t file_not_modified(const std::string& path) const;
    std::string file_url(const std::string& path) const { return url() + path; }
    // The backend's clock, this far from this computer's, in the Date header of every answer.
    void set_clock_offset(std::chrono::seconds offset);
    // Every request (files too) waits this long before answering.
    void set_delay(std::chrono::milliseconds d);

    // Requests on these tables (reads and writes), and every /rest/v1/rpc/ call, go to `db` instead of the
    // in-memory tables: a real database behind the same address. Set before use.
    struct Request {
        std::string method;  // GET, POST, PATCH
        std::string table;   // or "rpc/<function>"
        std::vector<std::pair<std::string, std::string>> params;
        std::string prefer, body;
    };
    using Database = std::function<RestAnswer(const Request&)>;
    void pass_to(std::set<std::string> tables, Database db) {
        passed_ = std::move(tables);
        database_ = std::move(db);
    }

    std::string url() const;
    const std::string& apikey() const { return apikey_; }
    int port() const { return port_; }

    std::size_t request_count() const;
    std::size_t request_count(const std::string& table) const;
    std::size_t connection_count() const;
    // Called on the server's thread as each REST request arrives, before any delay. Set before use.
    void observe(std::function<void(const std::string& table)> f) { observer_ = std::move(f); }
    // The next REST requests wait until `n` are in flight together (or `limit` passes), then all answer:
    // reads issued together meet, reads issued one after another are held and cannot.
    void gather(std::size_t n, std::chrono::milliseconds limit);
    // The most REST requests being answered at the same moment since the counters were reset.
    std::size_t max_in_flight() const;
    std::vector<std::string> requests() const;  // "table?query" as received
    std::vector<std::map<std::string, std::string>> request_params(const std::string& table) const;
    void reset_counters();

    void wait_forever();

private:
    using Table = RestTable;

    std::string apikey_;
    std::string host_;
    int port_ = 0;
    std::unique_ptr<httplib::Server> svr_;
    std::thread thread_;

    mutable std::mutex mu_;
    std::map<std::string, Table> tables_;
    std::map<std::string, std::pair<int, std::string>> failures_;
    std::map<std::string, std::pair<Break, std::chrono::milliseconds>> breaks_;
    struct Raw {
        std::string body;
        int status;
        std::string type;
    };
    std::map<std::string, Raw> raw_;
    struct File {
        int status;
        std::string type, body, location;
        std::string etag, last_modified;
        std::size_t requests = 0, not_modified = 0;
    };
    std::map<std::string, File> files_;
    std::chrono::milliseconds delay_{0};
    std::vector<std::string> requests_;
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> params_;
    std::set<std::pair<std::string, int>> peers_;
    std::size_t in_flight_ = 0;
    std::size_t max_in_flight_ = 0;
    std::function<void(const std::string&)> observer_;
    std::atomic<long long> clock_offset_s_{0};
    std::size_t gather_ = 0;
    std::chrono::milliseconds gather_limit_{0};
    std::condition_variable gathered_;
    std::set<std::string> passed_;
    Database database_;
    void serve_database(const httplib::Request& req, httplib::Response& res, const std::string& method,
                        const std::string& table);
};

}  // namespace mbtest
