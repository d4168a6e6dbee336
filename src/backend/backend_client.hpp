#pragma once
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace mb {

struct BackendError : std::runtime_error {
    explicit BackendError(const std::string& what, bool passing = false, long http_status = 0)
        : std::runtime_error(what), transient(passing), status(http_status) {}
    // The network failed or the backend was briefly unwell (5xx, 408, 429): the same read may pass later.
    bool transient = false;
    long status = 0;  // the HTTP status of a refusal, 0 when there was no answer
};

struct BackendTimeouts {
    long connect_ms = 10'000;  // a dead network fails fast
    long request_ms = 30'000;  // a backend that accepts but never answers cannot hold the watcher
};

class BackendClient;

// A read query on one table, built in order: columns, filters, order, limit, then execute.
class TableQuery {
public:
    TableQuery& select(std::string columns);
    // Column equals a value (an id as text or a boolean); the value is always encoded.
    TableQuery& eq(std::string column, const Json& value);
    TableQuery& not_null(std::string column);
    // Column is at or after a value (a time stamp as the backend serves it); the value is always encoded.
    TableQuery& gte(std::string column, const std::string& value);
    // Rows after (value, id) in (column, id_column) order: a later value, or the same value and a greater
    // id, so rows that share a value are paged neither twice nor never. An empty id: from `value` on.
    TableQuery& after(const std::string& column, const std::string& value, const std::string& id_column,
                      const std::string& id);
    // A second call adds a tie-breaker.
    TableQuery& order(std::string column, bool descending = false);
    TableQuery& limit(int n);
    std::vector<Json> execute();

    // The path and query string that execute() requests.
    std::string path_and_query() const;

private:
    friend class BackendClient;
    TableQuery(BackendClient& client, std::string table);

    BackendClient& client_;
    std::string table_;
    std::string select_ = "*";
    std::vector<std::pair<std::string, std::string>> params_;
    std::optional<std::string> order_;
    std::optional<int> limit_;
};

// One read answered without a network, by a stand-in of the backend: its HTTP status and body, and
// the backend's clock less this computer's as its Date header would say. A read that gets no answer
// throws (a passing BackendError).
struct BackendAnswer {
    long status = 200;
    std::string body;
    std::optional<std::chrono::milliseconds> clock_offset;
};
using BackendAnswerer = std::function<BackendAnswer(const std::string& path_and_query)>;
// One write answered the same way (its status and body), or none (it throws).
using BackendWriter = std::function<BackendAnswer(const std::string& method, const std::string& path_and_query,
                                                  const Json& body, const std::string& prefer)>;

// Read-only PostgREST client. One connection per client, reused across queries.
class BackendClient {
public:
    BackendClient(std::string url, std::string anon_key, BackendTimeouts timeouts = {});
    // Reads answered by `answer` instead of the network; everything else as with a backend.
    explicit BackendClient(BackendAnswerer answer);
    // Reads and writes answered without the network.
    BackendClient(BackendAnswerer answer, BackendWriter write);
    ~BackendClient();
    BackendClient(const BackendClient&) = delete;
    BackendClient& operator=(const BackendClient&) = delete;

    TableQuery table(std::string name);

    // GET {url}/rest/v1/{path_and_query}; JSON array of rows out. Takes a prefetched answer when one waits.
    std::vector<Json> get_rows(const std::string& path_and_query);
    // A write the manager opted into (the standby's lease and claims): `method` POST or PATCH on
    // `path_and_query` under /rest/v1/, with a JSON body and PostgREST's Prefer header. The answer's JSON
    // (null for none). Throws BackendError, with the status of a refusal.
    Json write(const std::string& method, const std::string& path_and_query, const Json& body,
               const std::string& prefer = "");

    // Issues these reads together (one round trip where the connections allow) and keeps each answer,
    // or its error, for the get_rows call of the same path. A path listed twice is read twice; an
    // answer already waiting for a path stands for one of its reads.
    void prefetch(const std::vector<std::string>& paths);
    // Drops answers nobody asked for, so a later read never sees stale rows: all, or those of these paths.
    void forget_prefetched();
    void forget_prefetched(const std::vector<std::string>& paths);

    // The backend's clock less this computer's, from the Date header of its latest answer; nothing
    // before an answer with one. Bill stamps are in the backend's time.
    std::optional<std::chrono::milliseconds> clock_offset() const;

    // At most this many requests run at once against the backend.
    static constexpr int MAX_PARALLEL = 10;

private:
    struct Outcome {
        std::vector<Json> rows;
        std::exception_ptr error;
    };
    std::vector<Outcome> fetch_all(const std::vector<std::string>& paths);

    struct Curl;
    std::string base_;
    std::string key_;
    std::string host_, port_;
    BackendTimeouts timeouts_;
    std::mutex mu_;
    std::unique_ptr<Curl> curl_;
    BackendAnswerer answer_;
    BackendWriter writer_;
    std::map<std::string, std::deque<Outcome>> prefetched_;
    mutable std::mutex clock_mu_;
    std::optional<std::chrono::milliseconds> clock_offset_;
};

// An HTTP Date header ("Tue, 15 Nov 1994 08:12:31 GMT"), or nothing for anything else.
std::optional<std::chrono::system_clock::time_point> parse_http_date(const std::string& text);

// What one answer may hold, from what the agent reads of its table: a query's own limit, or, for a
// table read whole, a bound far above any restaurant's (hundreds of items, not millions).
struct AnswerLimits {
    std::string table;
    std::size_t max_rows = 1000;
};
AnswerLimits answer_limits(const std::string& path_and_query);

// The rows of one finished answer (HTTP status and body), or the BackendError it stands for.
std::vector<Json> rows_of_answer(long status, const std::string& body, const AnswerLimits& limits = {});

// Percent-encodes everything but unreserved characters.
std::string url_encode(const std::string& s);

}  // namespace mb
