/*
 * Serves REST reads, database-backed writes and files over HTTP, with faults and delays a test can
 * set and traffic it can count. Handlers run on the library's worker threads while a test calls
 * the other methods from its own, so tables, counters and fault settings are guarded by mu_. A
 * read is recorded, may be held back, has its key checked, and then takes the first that applies
 * of a break, a failure, a raw answer, the database and the in-memory rows. The constructor
 * returns once the server is running, and the destructor stops it and waits for its thread.
 */
#include "postgrest_server.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <stdexcept>

#include "core/loose.hpp"
#include "core/timestamp.hpp"

namespace mbtest {

namespace {

std::string http_date(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char date[64];
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return date;
}

}  // namespace

// Port 0 takes any free port. The routes are set before the bind and the thread starts after it,
// so port_ is known and no request meets a missing route.
PostgrestServer::PostgrestServer(std::string apikey, std::string host, int port)
    : apikey_(std::move(apikey)), host_(std::move(host)), svr_(std::make_unique<httplib::Server>()) {
    svr_->set_keep_alive_max_count(1000);
    svr_->set_keep_alive_timeout(30);
    // Each kept-alive connection holds a worker thread, and a client may open one per parallel read.
    svr_->new_task_queue = [] { return new httplib::ThreadPool(64); };
    // As a real backend does; otherwise Nagle and delayed ACKs add 40 ms to every answer.
    svr_->set_tcp_nodelay(true);
    svr_->Get(R"(/rest/v1/([A-Za-z0-9_]+))", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string table = req.matches[1];
        // Every answer says the time, as a real backend's does.
        res.set_header("Date", http_date(std::chrono::system_clock::now() + std::chrono::seconds(clock_offset_s_.load())));
        std::map<std::string, std::string> params;
        for (const auto& [k, v] : req.params) params[k] = v;
        std::chrono::milliseconds delay;
        {
            std::unique_lock lk(mu_);
            requests_.push_back(table + "?" + req.target.substr(req.target.find('?') == std::string::npos
                                                                    ? req.target.size()
                                                                    : req.target.find('?') + 1));
            params_.emplace_back(table, params);
            // A kept-alive connection comes with the same address and port again, so the distinct
            // pairs stand for connections.
            peers_.insert({req.remote_addr, req.remote_port});
            delay = delay_;
            max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
            // Holds reads until gather_ of them are in flight. After gather(3, limit) two wait,
            // letting go of mu_ so that others get in, and the third sets gather_ to 0 and wakes
            // them. When the limit passes first, the read that timed out does the same, so the
            // hold ends either way and works once per call.
            if (gather_ > 0) {
                if (in_flight_ >= gather_ || !gathered_.wait_for(lk, gather_limit_, [this] { return gather_ == 0; }))
                    gather_ = 0;
                gathered_.notify_all();
            }
        }
        // Called without mu_, so an observer may use the server's other methods.
        if (observer_) observer_(table);
        // Counts the read out on each later return from the handler. It is declared before the
        // lock further down, so that lock is released first; the other way round this destructor
        // would wait for a mutex its own thread holds.
        struct Landed {
            PostgrestServer& s;
            ~Landed() {
                std::lock_guard lk(s.mu_);
                --s.in_flight_;
            }
        } landed{*this};
        if (delay.count() > 0) std::this_thread::sleep_for(delay);

        auto reply = [&](int status, const Json& body) {
            res.status = status;
            res.set_content(body.dump(), "application/json; charset=utf-8");
        };
        if (req.get_header_value("apikey") != apikey_ ||
            req.get_header_value("Authorization") != "Bearer " + apikey_)
            return reply(401, rest_error("PGRST301", "Invalid API key"));

        // Stays held to the end of an in-memory read, since answer_read keeps pointers into the
        // table's rows.
        std::unique_lock lk(mu_);
        if (auto b = breaks_.find(table); b != breaks_.end()) {
            // Copied before the unlock, after which clear_failures() may remove the entry.
            const auto [how, hang] = b->second;
            lk.unlock();
            if (how == Break::hang) {
                std::this_thread::sleep_for(hang);
                return reply(500, rest_error("57014", "canceling statement due to statement timeout"));
            }
            // Promise a whole answer, send its first bytes, then hang up.
            res.set_content_provider(1000, "application/json; charset=utf-8",
                                     [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         // Called again after the 9 bytes, it reports failure, and
                                         // the library closes the connection with 991 of the
                                         // promised 1000 bytes unsent.
                                         if (offset > 0) return false;
                                         sink.write("[{\"id\": \"O", 9);
                                         return true;
                                     });
            return;
        }
        if (auto f = failures_.find(table); f != failures_.end())
            return reply(f->second.first, rest_error("XX000", f->second.second));
        if (auto r = raw_.find(table); r != raw_.end()) {
            res.status = r->second.status;
            res.set_content(r->second.body, r->second.type);
            return;
        }
        if (database_ && passed_.count(table)) {
            // Let go first, so a slow query does not hold up other requests or the test's own
            // calls.
            lk.unlock();
            return serve_database(req, res, "GET", table);
        }
        auto t = tables_.find(table);
        std::vector<std::pair<std::string, std::string>> all(req.params.begin(), req.params.end());
        const RestAnswer answer = answer_read(table, t == tables_.end() ? nullptr : &t->second, all);
        reply(answer.status, answer.body);
    });

    // Writes reach only a database the test put behind the address (pass_to).
    for (const char* method : {"POST", "PATCH"}) {
        // Writes are recorded with their method and meet a set failure before the key check;
        // delays, breaks and raw answers do not apply to them.
        auto handler = [this, method](const httplib::Request& req, httplib::Response& res) {
            res.set_header("Date", http_date(std::chrono::system_clock::now() + std::chrono::seconds(clock_offset_s_.load())));
            const std::string table = req.matches[1];
            {
                std::lock_guard lk(mu_);
                requests_.push_back(std::string(method) + " " + table);
                if (auto f = failures_.find(table); f != failures_.end()) {
                    res.status = f->second.first;
                    res.set_content(rest_error("XX000", f->second.second).dump(), "application/json; charset=utf-8");
                    return;
                }
            }
            if (req.get_header_value("apikey") != apikey_ || req.get_header_value("Authorization") != "Bearer " + apikey_) {
                res.status = 401;
                res.set_content(rest_error("PGRST301", "Invalid API key").dump(), "application/json; charset=utf-8");
                return;
            }
            // Functions pass as soon as there is a database; a table must also be named in
            // passed_.
            const bool rpc = table.rfind("rpc/", 0) == 0;
            if (!database_ || (!rpc && !passed_.count(table))) {
                res.status = 405;
                res.set_content(rest_error("PGRST105", "this stand-in takes no writes on " + table).dump(),
                                "application/json; charset=utf-8");
                return;
            }
            serve_database(req, res, method, table);
        };
        // The optional rpc/ is inside the capture, so a function arrives as rpc/name and can be
        // told from a table.
        if (std::string(method) == "POST") svr_->Post(R"(/rest/v1/((?:rpc/)?[A-Za-z0-9_]+))", handler);
        else svr_->Patch(R"(/rest/v1/((?:rpc/)?[A-Za-z0-9_]+))", handler);
    }

    svr_->Get(R"(/files/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        std::chrono::milliseconds delay;
        {
            std::lock_guard lk(mu_);
            delay = delay_;
        }
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        std::lock_guard lk(mu_);
        auto f = files_.find(req.path);
        if (f == files_.end()) {
            res.status = 404;
            res.set_content("not found", "text/plain");
            return;
        }
        File& file = f->second;
        // Counts requests answered with 304 too; an unknown path has no entry and is not counted.
        ++file.requests;
        if (!file.etag.empty()) res.set_header("ETag", file.etag);
        if (!file.last_modified.empty()) res.set_header("Last-Modified", file.last_modified);
        // For a file with the ETag "v2", If-None-Match with "v2" gives 304, while
        // If-Modified-Since alone gives the whole file.
        const std::string inm = req.get_header_value("If-None-Match"), ims = req.get_header_value("If-Modified-Since");
        // Strict, as some storage services are: a resource with an ETag is unchanged only by its ETag.
        const bool same = !file.etag.empty() ? inm == file.etag : !ims.empty() && ims == file.last_modified;
        if (same && file.status == 200) {
            ++file.not_modified;
            res.status = 304;
            return;
        }
        res.status = file.status;
        if (!file.location.empty()) res.set_header("Location", file.location);
        res.set_content(file.body, file.type);
    });

    int listening = -1;
    // The bind below creates the socket and calls this back, which is where its descriptor can be
    // had. The callback replaces the library's default options, so they are applied here by hand.
    svr_->set_socket_options([&listening](socket_t sock) {
        httplib::default_socket_options(sock);
        listening = sock;
    });
    if (port == 0) {
        port_ = svr_->bind_to_any_port(host_);
    } else {
        port_ = svr_->bind_to_port(host_, port) ? port : -1;
    }
    if (port_ <= 0) throw std::runtime_error("test server could not bind");
    // The library listens with a backlog of 5: a client opening several connections at once would
    // see the rest dropped and retried a second later.
    if (listening >= 0) ::listen(listening, 128);
    thread_ = std::thread([this] { svr_->listen_after_bind(); });
    // stop() only reaches a server that is already listening.
    for (int i = 0; i < 500 && !svr_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!svr_->is_running()) {
        thread_.detach();
        (void)svr_.release();  // the detached thread may still use it
        throw std::runtime_error("test server did not start");
    }
}

void PostgrestServer::serve_database(const httplib::Request& req, httplib::Response& res, const std::string& method,
                                     const std::string& table) {
    Request r{method, table, {req.params.begin(), req.params.end()}, req.get_header_value("Prefer"), req.body};
    const RestAnswer a = database_(r);
    res.status = a.status;
    // A null body, as after a write that was not asked for its rows, is sent as none.
    if (!a.body.is_null()) res.set_content(a.body.dump(), "application/json; charset=utf-8");
}

// The handlers use the members, so the thread must have ended before those are destroyed.
PostgrestServer::~PostgrestServer() {
    svr_->stop();
    if (thread_.joinable()) thread_.join();
}

// Blocks until the listening thread ends; the destructor then finds nothing left to join.
void PostgrestServer::wait_forever() {
    if (thread_.joinable()) thread_.join();
}

// Takes a table as a bare array of rows or as an object with columns and rows. The object form can
// name columns that no row has, and replaces the table whole.
void PostgrestServer::load(const Json& tables) {
    for (const auto& [name, def] : tables.items()) {
        if (def.is_array()) {
            // set_rows locks mu_ itself, so the lock is taken just in the other branch; around
            // both it would deadlock.
            set_rows(name, std::vector<Json>(def.begin(), def.end()));
        } else {
            std::lock_guard lk(mu_);
            Table t;
            for (const auto& c : def.value("columns", Json::array())) t.columns.push_back(c.get<std::string>());
            tables_[name] = t;
            for (const auto& r : def.value("rows", Json::array())) {
                tables_[name].rows.push_back(r);
                for (const auto& [k, v] : r.items())
                    if (std::find(tables_[name].columns.begin(), tables_[name].columns.end(), k) ==
                        tables_[name].columns.end())
                        tables_[name].columns.push_back(k);
            }
        }
    }
}

// Columns stay from earlier rows and grow by new keys, so an emptied table still answers a select
// of them with no rows instead of an error.
void PostgrestServer::set_rows(const std::string& table, std::vector<Json> rows) {
    std::lock_guard lk(mu_);
    Table& t = tables_[table];
    t.rows.clear();
    for (auto& r : rows) {
        for (const auto& [k, v] : r.items())
            if (std::find(t.columns.begin(), t.columns.end(), k) == t.columns.end()) t.columns.push_back(k);
        t.rows.push_back(std::move(r));
    }
}

void PostgrestServer::insert(const std::string& table, Json row) {
    std::lock_guard lk(mu_);
    Table& t = tables_[table];
    for (const auto& [k, v] : row.items())
        if (std::find(t.columns.begin(), t.columns.end(), k) == t.columns.end()) t.columns.push_back(k);
    t.rows.push_back(std::move(row));
}

void PostgrestServer::update(const std::string& table, const std::string& id, const Json& patch) {
    std::lock_guard lk(mu_);
    for (auto& r : tables_[table].rows)
        if (mb::id_text(mb::field(r, "id")) == id)
            for (const auto& [k, v] : patch.items()) r[k] = v;
}

// Replaces what stood at the path, its validators and counters included.
void PostgrestServer::serve_file(const std::string& path, int status, const std::string& content_type,
                                 std::string body, const std::string& location) {
    std::lock_guard lk(mu_);
    files_[path] = File{status, content_type, std::move(body), location, {}, {}, 0, 0};
}

// Changes the entry in place and keeps its counters, so a test can publish a new version and go on
// counting requests and 304 answers.
void PostgrestServer::serve_versioned_file(const std::string& path, const std::string& content_type, std::string body,
                                           const std::string& etag, const std::string& last_modified) {
    std::lock_guard lk(mu_);
    File& f = files_[path];
    f.status = 200, f.type = content_type, f.body = std::move(body), f.location.clear();
    f.etag = etag, f.last_modified = last_modified;
}

std::size_t PostgrestServer::file_requests(const std::string& path) const {
    std::lock_guard lk(mu_);
    auto f = files_.find(path);
    return f == files_.end() ? 0 : f->second.requests;
}

std::size_t PostgrestServer::file_not_modified(const std::string& path) const {
    std::lock_guard lk(mu_);
    auto f = files_.find(path);
    return f == files_.end() ? 0 : f->second.not_modified;
}

void PostgrestServer::fail_table(const std::string& table, int status, const std::string& message) {
    std::lock_guard lk(mu_);
    failures_[table] = {status, message};
}

void PostgrestServer::set_clock_offset(std::chrono::seconds offset) { clock_offset_s_ = offset.count(); }

void PostgrestServer::answer_raw(const std::string& table, std::string body, int status,
                                 const std::string& content_type) {
    std::lock_guard lk(mu_);
    raw_[table] = Raw{std::move(body), status, content_type};
}

void PostgrestServer::break_table(const std::string& table, Break how, std::chrono::milliseconds hang) {
    std::lock_guard lk(mu_);
    breaks_[table] = {how, hang};
}

// Ends breaks, failures and raw answers; the delay, the clock offset and a gather stay set.
void PostgrestServer::clear_failures() {
    std::lock_guard lk(mu_);
    breaks_.clear();
    failures_.clear();
    raw_.clear();
}

void PostgrestServer::set_delay(std::chrono::milliseconds d) {
    std::lock_guard lk(mu_);
    delay_ = d;
}

std::string PostgrestServer::url() const { return "http://" + host_ + ":" + std::to_string(port_); }

// Counts reads and writes, those refused for their key included; file downloads are not recorded
// in requests_.
std::size_t PostgrestServer::request_count() const {
    std::lock_guard lk(mu_);
    return requests_.size();
}

// Counts reads alone, as writes add nothing to params_.
std::size_t PostgrestServer::request_count(const std::string& table) const {
    std::lock_guard lk(mu_);
    return std::count_if(params_.begin(), params_.end(), [&](const auto& p) { return p.first == table; });
}

std::size_t PostgrestServer::connection_count() const {
    std::lock_guard lk(mu_);
    return peers_.size();
}

std::vector<std::string> PostgrestServer::requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

std::vector<std::map<std::string, std::string>> PostgrestServer::request_params(const std::string& table) const {
    std::lock_guard lk(mu_);
    std::vector<std::map<std::string, std::string>> out;
    for (const auto& [t, p] : params_)
        if (t == table) out.push_back(p);
    return out;
}

void PostgrestServer::reset_counters() {
    std::lock_guard lk(mu_);
    requests_.clear();
    params_.clear();
    peers_.clear();
    // Not zero, because reads still in flight belong to the new count as well.
    max_in_flight_ = in_flight_;
}

// Applies to reads that arrive afterwards. With n above what the client sends at once, they wait
// until the limit passes.
void PostgrestServer::gather(std::size_t n, std::chrono::milliseconds limit) {
    std::lock_guard lk(mu_);
    gather_ = n;
    gather_limit_ = limit;
}

std::size_t PostgrestServer::max_in_flight() const {
    std::lock_guard lk(mu_);
    return max_in_flight_;
}

}  // namespace mbtest
