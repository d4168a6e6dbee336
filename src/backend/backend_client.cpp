/*
 * Reads table rows from a PostgREST backend over libcurl and sends single writes to it. A
 * TableQuery gathers filters and turns them into a path; get_rows answers that path from the
 * prefetched store or through fetch_all, which runs a batch on one multi handle and has
 * rows_of_answer turn each finished transfer into rows or a BackendError. get_rows and prefetch
 * hold mu_ for their whole duration, transfers included, while the clock offset has a mutex of its
 * own. A client built with an answerer has no curl state, but what it returns goes through the
 * same checks as a network answer.
 */
#include "backend/backend_client.hpp"

#include "backend/backend_address.hpp"
#include "backend/curl_trust.hpp"
#include "core/name_lookup.hpp"
#include "core/stop_check.hpp"

#include <curl/curl.h>

#include <cstdio>

#include "core/activity_log.hpp"
#include "core/json_guard.hpp"
#include "core/loose.hpp"

namespace mb {

namespace {
// curl_global_init is not thread-safe in every libcurl build, so clients made on several threads
// at once pass through one flag.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The answers read together (one order's reads), as decoded, may be this large: far above any page of
// rows, far below this computer's memory.
constexpr std::size_t MAX_ANSWER = std::size_t{32} << 20;

// One transfer's decoded bytes. The counter behind `together` belongs to the whole batch, so the
// limit holds for the sum of its answers; it must be set before the transfer starts, as collect
// follows it unchecked.
struct Body {
    std::string text;
    bool too_large = false;
    std::size_t* together = nullptr;  // what the reads made with this one have taken so far
};

// Called by libcurl for each decoded chunk. Returning less than was handed over ends the transfer
// with a write error, and too_large lets fetch_all tell that apart from a failed network.
size_t collect(char* ptr, size_t size, size_t nmemb, void* userdata) {
    auto* body = static_cast<Body*>(userdata);
    // With 31 MB already taken by the batch, a chunk of exactly 1 MB still fits; one byte more is
    // refused.
    if (*body->together + size * nmemb > MAX_ANSWER) {
        body->too_large = true;
        return 0;  // ends the transfer
    }
    *body->together += size * nmemb;
    body->text.append(ptr, size * nmemb);
    return size * nmemb;
}

// Called by libcurl once for each complete header line, which is not null-terminated. A later Date
// line replaces an earlier one. The full size is returned for every line, since anything less
// would end the transfer.
size_t keep_date(char* ptr, size_t size, size_t nmemb, void* userdata) {
    const std::string_view line(ptr, size * nmemb);
    // HTTP/2 sends header names in lower case, HTTP/1.1 servers mostly with a capital.
    if (line.size() > 5 && (line.substr(0, 5) == "Date:" || line.substr(0, 5) == "date:")) {
        std::string_view v = line.substr(5);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
        *static_cast<std::string*>(userdata) = std::string(v);
    }
    return size * nmemb;
}

// A short one-line excerpt of an error body: a gateway's HTML page gives its title (or its text),
// white space of any kind becomes one blank, and the cut never splits a character.
std::string body_excerpt(const std::string& body) {
    std::string text = body.substr(0, 64 * 1024);
    // Lower-casing ASCII letters keeps byte positions, so what is found here indexes `body` as
    // well. A title that does not close within the first 4096 bytes counts as absent.
    const std::string lower = to_lower_ascii(body.substr(0, 4096));
    if (lower.find("<html") != std::string::npos || lower.find("<!doctype") != std::string::npos) {
        const auto open = lower.find("<title>");
        const auto close = lower.find("</title>");
        // 7 is the length of "<title>": in "<title>502</title>" open is 0 and close is 10, so 3
        // characters are taken from position 7.
        if (open != std::string::npos && close != std::string::npos && close > open)
            text = body.substr(open + 7, close - open - 7);
        else {
            // Without a title the tags are dropped. Each ">" leaves a blank so that words do not
            // run together: "<p>Bad</p><p>Gateway</p>" ends up as "Bad Gateway" once the blanks
            // are merged below.
            text.clear();
            bool tag = false;
            for (char c : body) {
                if (c == '<') tag = true;
                else if (c == '>') tag = false, text += ' ';
                else if (!tag) text += c;
            }
        }
    }
    // Leading white space is never added and a run gives a single blank, so at most one blank is
    // left at the end for trim.
    std::string flat;
    for (char c : text) {
        const bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
        if (space) {
            if (!flat.empty() && flat.back() != ' ') flat += ' ';
        } else {
            flat += c;
        }
    }
    return outside_text(trim(flat), 200);
}

}  // namespace

std::string url_encode(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The byte must be unsigned: with a signed char, values from 0x80 up would give a negative
    // index into `hex`. 0xE9 gives 14 and 9, so "%E9"; a UTF-8 character is encoded byte by byte.
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// ---- TableQuery ----

TableQuery::TableQuery(BackendClient& client, std::string table) : client_(client), table_(std::move(table)) {}

// A second call replaces the columns of the first; with no call the query asks for "*".
TableQuery& TableQuery::select(std::string columns) {
    select_ = std::move(columns);
    return *this;
}

// Booleans are spelled out as true or false, and other values go through id_text. The filter is
// stored unencoded, since path_and_query does the encoding; encoding it here too would do it
// twice.
TableQuery& TableQuery::eq(std::string column, const Json& value) {
    std::string text = value.is_boolean() ? (value.get<bool>() ? "true" : "false") : id_text(value);
    params_.emplace_back(std::move(column), "eq." + text);
    return *this;
}

TableQuery& TableQuery::not_null(std::string column) {
    params_.emplace_back(std::move(column), "not.is.null");
    return *this;
}

TableQuery& TableQuery::gte(std::string column, const std::string& value) {
    params_.emplace_back(std::move(column), "gte." + value);
    return *this;
}

namespace {
// A value inside a logical filter, quoted as PostgREST reads it: the time stamp's dots and colons, and
// anything else, stay part of the value.
std::string quoted_value(const std::string& v) {
    // A quote or backslash inside the value gets a backslash before it, so it cannot end the
    // quoted text early: a"b becomes "a\"b".
    std::string out = "\"";
    for (char c : v) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}
}  // namespace

// For column "at", value T, id column "id" and id 7 this gives
// or=(at.gt."T",and(at.eq."T",id.gt."7")). It sets no order itself: paging works only if the
// caller also orders by `column` and then `id_column`, both ascending.
TableQuery& TableQuery::after(const std::string& column, const std::string& value, const std::string& id_column,
                              const std::string& id) {
    if (id.empty()) return gte(column, value);
    const std::string v = quoted_value(value);
    params_.emplace_back("or", "(" + column + ".gt." + v + ",and(" + column + ".eq." + v + "," + id_column + ".gt." +
                                   quoted_value(id) + "))");
    return *this;
}

// Calls add up in the order they are made: order("at", true) and then order("id") give
// "at.desc,id.asc".
TableQuery& TableQuery::order(std::string column, bool descending) {
    const std::string one = column + (descending ? ".desc" : ".asc");
    order_ = order_ ? *order_ + "," + one : one;
    return *this;
}

// The limit also binds the answer: answer_limits reads it back out of the path, and rows_of_answer
// refuses an answer with more rows.
TableQuery& TableQuery::limit(int n) {
    limit_ = n;
    return *this;
}

// The result doubles as the key of the prefetched answers, so a query finds its prefetched rows
// only if its filters were added in the same order. Because names and values are encoded, an "&"
// inside a value cannot start a new parameter, which answer_limits relies on.
std::string TableQuery::path_and_query() const {
    std::string q = url_encode(table_) + "?select=" + url_encode(select_);
    for (const auto& [col, val] : params_) q += "&" + url_encode(col) + "=" + url_encode(val);
    if (order_) q += "&order=" + url_encode(*order_);
    if (limit_) q += "&limit=" + std::to_string(*limit_);
    return q;
}

// Goes through get_rows, so it uses up a prefetched answer if one waits, and throws the error that
// was kept for it.
std::vector<Json> TableQuery::execute() { return client_.get_rows(path_and_query()); }

// ---- BackendClient ----

namespace {
// One transfer's handle; kept between requests so its settings and buffers are reused.
struct Easy {
    // Owned by this struct; null until curl_easy_init succeeds, which the destructor allows for.
    CURL* h = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {0};  // libcurl keeps this pointer as long as the handle lives
    Body body;
    std::string date;  // the answer's Date header
    ~Easy() {
        if (h) curl_easy_cleanup(h);
    }
};

}  // namespace

// Works from the path alone, so prefetched reads, direct reads and the answerer's reads get the
// same bounds. A limit in the query takes the place of the table's own bound.
AnswerLimits answer_limits(const std::string& path_and_query) {
    AnswerLimits l;
    const auto q = path_and_query.find('?');
    l.table = path_and_query.substr(0, q);
    if (l.table == "menu_items") l.max_rows = 5000;
    if (q != std::string::npos) {
        // The "&" put in front lets a limit that comes first be found too, and keeps a longer name
        // that merely ends in "limit" from matching. "orders?select=*&limit=50" gives a bound of
        // 50.
        const std::string query = "&" + path_and_query.substr(q + 1);
        if (const auto at = query.find("&limit="); at != std::string::npos) {
            std::size_t n = 0, i = at + 7;
            // Digits are read only while n is below a million, so n stays under ten million and
            // cannot overflow.
            for (; i < query.size() && query[i] >= '0' && query[i] <= '9' && n < 1'000'000; ++i)
                n = n * 10 + static_cast<std::size_t>(query[i] - '0');
            // A limit without digits leaves the bound as it was, and a limit of 0 counts as 1.
            if (i > at + 7) l.max_rows = std::max<std::size_t>(n, 1);
        }
    }
    return l;
}

// The parse comes before the status check because an error's JSON may carry a message worth
// showing. The size limits therefore hold for error bodies as well.
std::vector<Json> rows_of_answer(long status, const std::string& body, const AnswerLimits& limits) {
    const std::string refused =
        "Backend answer" + (limits.table.empty() ? std::string() : " for " + outside_text(limits.table, 60)) + " is refused: ";
    Json parsed;
    bool json_ok = true;
    JsonLimits json;
    // Rows of a few dozen fields; a field may hold a short list of its own.
    json.max_elements = std::max<std::size_t>(limits.max_rows, 1000);
    // A bound of 1000 rows allows 210,000 values; a bound of 1 is counted as 10 rows and allows
    // 12,000.
    json.max_values = std::max<std::size_t>(limits.max_rows, 10) * 200 + 10'000;
    try {
        parsed = parse_json_checked(body, json);
    } catch (const JsonLimitError& e) {
        // Too large is final: the error is not marked passing, since the same read would likely
        // bring the same answer.
        throw BackendError(refused + e.what() + ".");
    } catch (const std::exception&) {
        // Only noted here, because an error status often comes with an HTML page, which
        // body_excerpt can still describe.
        json_ok = false;
    }
    if (status < 200 || status >= 300) {
        std::string msg = json_ok ? filled_text(parsed, "message") : std::string();
        msg = msg.empty() ? body_excerpt(body) : outside_text(msg, 200);
        // These statuses may clear by themselves. Others, such as 401 or 404, are reported as
        // lasting.
        const bool passing = status >= 500 || status == 408 || status == 429;
        throw BackendError("Backend error (HTTP " + std::to_string(status) + ")" + (msg.empty() ? "" : ": " + msg),
                           passing);
    }
    // A 2xx whose body cannot be read was cut short or garbled on the way (a proxy, a portal page).
    if (!json_ok) throw BackendError("Backend answer is not JSON.", true);
    if (parsed.is_null()) return {};
    if (!parsed.is_array()) throw BackendError("Backend answer is not a list of rows.");
    // The parser lets at least 1000 elements through, so smaller bounds are enforced here: two
    // rows for a query with limit 1 pass the parser and are refused at this point.
    if (parsed.size() > limits.max_rows)
        throw BackendError(refused + "it has more than " + std::to_string(limits.max_rows) +
                           (limits.max_rows == 1 ? " row." : " rows."));
    std::vector<Json> rows;
    rows.reserve(parsed.size());
    for (auto& r : parsed) rows.push_back(std::move(r));
    return rows;
}

namespace {
// What every request to the backend is held to: time limits, verified TLS, http(s) only, no redirect.
void set_backend_options(CURL* h, const BackendTimeouts& t) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, t.connect_ms);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, t.request_ms);
    // Keeps libcurl from using signals for its timeouts, which would not work well in a program
    // with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 demands that the certificate names the host asked for; the option above checks only the
    // chain of trust.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    set_trusted_certificates(h);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect thus arrives as a plain 3xx answer, which the status check turns into a
    // BackendError.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // No proxy from http_proxy and friends: the backend is reached directly.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
}
}  // namespace

struct BackendClient::Curl {
    // Every request runs through one multi handle: its connection cache is shared by all transfers,
    // so the connections opened for one batch serve the next (and one HTTP/2 connection serves all).
    CURLM* multi = nullptr;
    // Slot i serves path i of the current batch; the pool grows to the largest batch seen. Each
    // Easy sits behind a pointer because libcurl holds the addresses of its body, date and errbuf,
    // which must not move when the vector grows.
    std::vector<std::unique_ptr<Easy>> pool;
    // libcurl does not copy this list, so it must outlive the handles that use it.
    curl_slist* headers = nullptr;
    // The backend's addresses, looked up by us within the connect limit and handed to libcurl, whose
    // own lookup cannot be cut short. Kept for a minute.
    curl_slist* resolve = nullptr;
    // The default is the clock's epoch, so the first read looks the addresses up.
    std::chrono::steady_clock::time_point resolved_until{};
    // The order matters: first the easy handles, then the multi handle they ran on, and last the
    // lists they point to.
    ~Curl() {
        pool.clear();
        if (multi) curl_multi_cleanup(multi);
        if (headers) curl_slist_free_all(headers);
        if (resolve) curl_slist_free_all(resolve);
    }
};

// The address is checked before libcurl is touched, so an unusable one throws with nothing to
// undo.
BackendClient::BackendClient(std::string url, std::string anon_key, BackendTimeouts timeouts) : timeouts_(timeouts) {
    const BackendAddress address = parse_backend_address(url, anon_key);
    base_ = address.base;
    key_ = address.key;
    host_ = address.host;
    port_ = address.port;

    // Has to come before every other libcurl call.
    global_init();
    curl_ = std::make_unique<Curl>();
    curl_->multi = curl_multi_init();
    if (!curl_->multi) throw BackendError("Could not initialise the HTTP client.");
    // Further transfers wait inside the multi handle: of 25 reads over HTTP/1.1, 10 run and 15
    // queue.
    curl_multi_setopt(curl_->multi, CURLMOPT_MAX_HOST_CONNECTIONS, long(MAX_PARALLEL));
    curl_multi_setopt(curl_->multi, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
    // curl_slist_append copies the text, so the temporary string may end with the statement.
    curl_->headers = curl_slist_append(curl_->headers, ("apikey: " + key_).c_str());
    curl_->headers = curl_slist_append(curl_->headers, ("Authorization: Bearer " + key_).c_str());
    curl_->headers = curl_slist_append(curl_->headers, "Accept: application/json");
}

// curl_ stays null here, so every path that reaches libcurl has to check answer_ or writer_ first.
BackendClient::BackendClient(BackendAnswerer answer) : answer_(std::move(answer)) {}

BackendClient::BackendClient(BackendAnswerer answer, BackendWriter write)
    : answer_(std::move(answer)), writer_(std::move(write)) {}

// Defined here because Curl is incomplete in the header, and unique_ptr needs the full type to
// delete it.
BackendClient::~BackendClient() = default;

// The query keeps a reference to this client and must not outlive it.
TableQuery BackendClient::table(std::string name) { return TableQuery(*this, std::move(name)); }

// Gives one outcome per path, in the order of `paths`. A failed read is kept in its own outcome
// and leaves the others alone; only a handle that cannot be created throws. Both callers hold mu_,
// which guards the pool.
std::vector<BackendClient::Outcome> BackendClient::fetch_all(const std::vector<std::string>& paths) {
    std::vector<Outcome> out(paths.size());
    if (paths.empty()) return out;
    if (answer_) {
        for (std::size_t i = 0; i < paths.size(); ++i) {
            try {
                const BackendAnswer a = answer_(paths[i]);
                // Taken before the status is judged, so an error answer sets the clock too, as it
                // does over the network.
                if (a.clock_offset) {
                    std::lock_guard lk(clock_mu_);
                    clock_offset_ = a.clock_offset;
                }
                out[i].rows = rows_of_answer(a.status, a.body, answer_limits(paths[i]));
            } catch (...) {
                out[i].error = std::current_exception();
            }
        }
        return out;
    }
    // An IP literal needs no lookup. For a name, the addresses found serve all reads of the next
    // minute.
    if (!is_ip_literal(host_) && std::chrono::steady_clock::now() >= curl_->resolved_until) {
        try {
            const auto found = lookup_within(host_, port_, std::chrono::milliseconds(timeouts_.connect_ms));
            // The old list goes only after the new lookup succeeded. No pooled handle is in a
            // transfer at this point, and each one is given the new list below before it runs.
            if (curl_->resolve) curl_slist_free_all(curl_->resolve);
            curl_->resolve = curl_slist_append(nullptr, resolve_line(host_, port_, found).c_str());
            curl_->resolved_until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        } catch (const std::exception& e) {
            // With no address nothing is sent, and every read gets the same passing error.
            // resolved_until is unchanged, so the next batch tries the lookup again.
            for (auto& o : out)
                o.error = std::make_exception_ptr(BackendError(std::string("Backend request failed: ") + e.what(), true));
            return out;
        }
    }
    while (curl_->pool.size() < paths.size()) {
        auto e = std::make_unique<Easy>();
        e->h = curl_easy_init();
        if (!e->h) throw BackendError("Could not initialise the HTTP client.");
        curl_->pool.push_back(std::move(e));
    }
    std::vector<std::string> urls(paths.size());
    // The batch's shared byte count. The handles reach it through their Body, so they must be off
    // the multi handle before this function returns.
    std::size_t together = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        Easy& e = *curl_->pool[i];
        CURL* h = e.h;
        urls[i] = base_ + "/rest/v1/" + paths[i];
        // Pooled handles still carry the previous batch's text, flags, date and error, which would
        // otherwise pass for this one's.
        e.body = {};
        e.body.together = &together;
        e.date.clear();
        e.errbuf[0] = 0;
        curl_easy_setopt(h, CURLOPT_URL, urls[i].c_str());
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, curl_->headers);
        curl_easy_setopt(h, CURLOPT_RESOLVE, curl_->resolve);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &e.body);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, keep_date);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &e.date);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, e.errbuf);
        // The index itself travels as the pointer and is never followed; it leads a finished
        // transfer back to its path.
        curl_easy_setopt(h, CURLOPT_PRIVATE, reinterpret_cast<char*>(i));
        set_backend_options(h, timeouts_);
        // An empty string offers every encoding this libcurl can decode. collect sees the decoded
        // bytes, so MAX_ANSWER bounds the unpacked size of a compressed answer.
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
        // Over HTTPS, wait to learn whether the connection being opened multiplexes before opening more.
        curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
        curl_multi_add_handle(curl_->multi, h);
    }

    std::vector<bool> done(paths.size(), false);
    int running = 0;
    // Each round moves the transfers on, waits for activity and then takes what has finished. As
    // messages are read after the transfers are driven, the round that brings `running` to 0 still
    // collects the last answers.
    do {
        CURLMcode mc = curl_multi_perform(curl_->multi, &running);
        // A stop abandons the reads under way within a fifth of a second, whatever the backend does.
        if (mc == CURLM_OK && running > 0) mc = curl_multi_poll(curl_->multi, nullptr, 0, 200, nullptr);
        // Answers already taken keep their rows. All others, even one that finished in this very
        // round, get the passing error. With nothing left running, the batch is completed despite
        // the stop.
        if (running > 0 && stop_requested()) {
            for (std::size_t i = 0; i < paths.size(); ++i)
                if (!done[i])
                    out[i].error = std::make_exception_ptr(BackendError("Backend request stopped.", true));
            break;
        }
        // Covers a failure of the transfer step as well as of the wait; the whole batch ends, as
        // the handles share one multi.
        if (mc != CURLM_OK) {
            for (std::size_t i = 0; i < paths.size(); ++i)
                if (!done[i])
                    out[i].error = std::make_exception_ptr(
                        BackendError(std::string("Backend request failed: ") + curl_multi_strerror(mc), true));
            break;
        }
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(curl_->multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            char* tag = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &tag);
            const auto i = reinterpret_cast<std::size_t>(tag);
            if (i >= paths.size() || done[i]) continue;
            done[i] = true;
            const CURLcode rc = msg->data.result;
            Easy& e = *curl_->pool[i];
            try {
                // Must come before the check of rc: collect ended this transfer itself, and the
                // write error that follows would otherwise be reported as a passing network
                // failure.
                if (e.body.too_large)
                    throw BackendError("Backend answer for " + outside_text(answer_limits(paths[i]).table, 60) +
                                       " is refused: " + (paths.size() > 1 ? "with the reads made with it, " : "") +
                                       "it is larger than " + std::to_string(MAX_ANSWER >> 20) + " MB.");
                // errbuf was emptied before the transfer, so any text in it belongs to this one;
                // without it the general text for the code is used.
                if (rc != CURLE_OK)
                    throw BackendError(
                        std::string("Backend request failed: ") + (e.errbuf[0] ? e.errbuf : curl_easy_strerror(rc)),
                        true);
                long status = 0;
                curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &status);
                // A header of 08:12:31 that arrives when this computer says 08:12:29.200 gives
                // 31.5 - 29.2, an offset of +2300 ms.
                if (auto at = parse_http_date(e.date)) {
                    // The backend's clock, less this computer's, as the answer arrived (to the second).
                    const auto now = std::chrono::system_clock::now();
                    std::lock_guard lk(clock_mu_);
                    // The header drops the fraction of its second: half a second is the best guess of it.
                    clock_offset_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                        *at + std::chrono::milliseconds(500) - now);
                }
                out[i].rows = rows_of_answer(status, e.body.text, answer_limits(paths[i]));
            } catch (...) {
                out[i].error = std::current_exception();
            }
        }
    } while (running > 0);
    // Each handle must leave the multi before it can be added again for the next batch; the
    // connections stay in the multi's cache.
    for (std::size_t i = 0; i < paths.size(); ++i) {
        curl_multi_remove_handle(curl_->multi, curl_->pool[i]->h);
        // Swapping with an empty string releases the memory, where clear() would leave a large
        // buffer in the pool.
        std::string().swap(curl_->pool[i]->body.text);
        if (!done[i] && !out[i].error)
            out[i].error = std::make_exception_ptr(BackendError("Backend request failed: no answer", true));
    }
    return out;
}

namespace {
// A chunk refused here makes curl_easy_perform fail, so write throws before it looks at the
// status.
size_t collect_text(char* ptr, size_t size, size_t nmemb, void* userdata) {
    auto* text = static_cast<std::string*>(userdata);
    // An answer to a write is a few rows: anything larger is no answer of the backend's.
    if (text->size() + size * nmemb > (1u << 20)) return 0;
    text->append(ptr, size * nmemb);
    return size * nmemb;
}
}  // namespace

namespace {
// A write's answer: its JSON, or a BackendError with the status of a refusal.
Json write_answer(long status, const std::string& answer) {
    // An empty body counts as null, since a write may be answered without content. Unreadable text
    // gives a discarded value instead of an exception, so a refusal with an HTML body still
    // reports its status.
    const Json parsed = answer.empty() ? Json() : Json::parse(answer, nullptr, false);
    if (status < 200 || status >= 300) {
        std::string msg = parsed.is_object() ? filled_text(parsed, "message") : std::string();
        msg = msg.empty() ? body_excerpt(answer) : outside_text(msg, 200);
        throw BackendError("Backend error (HTTP " + std::to_string(status) + ")" + (msg.empty() ? "" : ": " + msg),
                           status >= 500 || status == 408 || status == 429, status);
    }
    if (parsed.is_discarded()) throw BackendError("Backend answer is not JSON.", true);
    return parsed;
}
}  // namespace

// Leaves the prefetched answers alone: a caller that wants to read back what it wrote must forget
// those paths first.
Json BackendClient::write(const std::string& method, const std::string& path_and_query, const Json& body,
                          const std::string& prefer) {
    if (writer_) {
        const BackendAnswer a = writer_(method, path_and_query, body, prefer);
        return write_answer(a.status, a.body);
    }
    // An answerer without a writer has no curl_, which the code below depends on.
    if (answer_) throw BackendError("This backend takes no writes.");
    CURL* h = curl_easy_init();
    if (!h) throw BackendError("Could not initialise the HTTP client.");
    // Frees the handle and the header list on every way out, the throws below included.
    struct Free {
        CURL* h;
        curl_slist* headers = nullptr;
        ~Free() {
            curl_slist_free_all(headers);
            curl_easy_cleanup(h);
        }
    } free{h};
    // Appending to the shared list would add this write's headers to every later read, so the
    // write gets a copy.
    for (const curl_slist* l = curl_->headers; l; l = l->next) free.headers = curl_slist_append(free.headers, l->data);
    free.headers = curl_slist_append(free.headers, "Content-Type: application/json");
    if (!prefer.empty()) free.headers = curl_slist_append(free.headers, ("Prefer: " + prefer).c_str());
    // libcurl keeps only a pointer to the payload, so it has to live until the transfer is over.
    const std::string url = base_ + "/rest/v1/" + path_and_query, payload = body.dump();
    std::string answer;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Changes only the method's name; the body set below is what makes the request carry data, for
    // PATCH as for POST.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, free.headers);
    curl_easy_setopt(h, CURLOPT_RESOLVE, curl_->resolve);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_text);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    set_backend_options(h, timeouts_);
    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK)
        throw BackendError(std::string("Backend request failed: ") + (errbuf[0] ? errbuf : curl_easy_strerror(rc)), true);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return write_answer(status, answer);
}

void BackendClient::prefetch(const std::vector<std::string>& paths) {
    std::lock_guard lk(mu_);
    // An answer already waiting (read early, at an announcement) serves one of the reads asked for.
    std::map<std::string, std::size_t> waiting;
    // Counts of what waits, used up below. With one answer waiting for A, the paths A, A, B leave
    // A and B to be fetched.
    for (const auto& [path, answers] : prefetched_) waiting[path] = answers.size();
    std::vector<std::string> wanted;
    for (const std::string& p : paths) {
        if (auto it = waiting.find(p); it != waiting.end() && it->second > 0)
            --it->second;
        else
            wanted.push_back(p);
    }
    auto outcomes = fetch_all(wanted);
    // Added at the back, so get_rows hands out the oldest answer of a path first. Errors are
    // stored like rows.
    for (std::size_t i = 0; i < wanted.size(); ++i) prefetched_[wanted[i]].push_back(std::move(outcomes[i]));
}

void BackendClient::forget_prefetched() {
    std::lock_guard lk(mu_);
    prefetched_.clear();
}

void BackendClient::forget_prefetched(const std::vector<std::string>& paths) {
    std::lock_guard lk(mu_);
    for (const std::string& p : paths) prefetched_.erase(p);
}

// A prefetched answer serves one call only. A kept error is likewise thrown once, after which the
// next call for that path reads from the network, unless another answer waits.
std::vector<Json> BackendClient::get_rows(const std::string& path_and_query) {
    std::lock_guard lk(mu_);
    Outcome got;
    // A used-up queue stays in the map, so finding the path is not enough.
    if (auto it = prefetched_.find(path_and_query); it != prefetched_.end() && !it->second.empty()) {
        got = std::move(it->second.front());
        it->second.pop_front();
    } else {
        got = std::move(fetch_all({path_and_query}).front());
    }
    if (got.error) std::rethrow_exception(got.error);
    // A member of a local is not moved by itself on return; without the move the rows would be
    // copied.
    return std::move(got.rows);
}

}  // namespace mb

namespace mb {

std::optional<std::chrono::system_clock::time_point> parse_http_date(const std::string& text) {
    // IMF-fixdate, the form every server sends: "Tue, 15 Nov 1994 08:12:31 GMT".
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Three characters and the closing zero, matching the %3s widths below.
    char wday[4] = {}, mon[4] = {}, zone[4] = {};
    int day = 0, year = 0, h = 0, m = 0, sec = 0;
    // All eight fields must be read, so an empty text, as when no Date header came, gives nothing.
    if (std::sscanf(text.c_str(), "%3s, %d %3s %d %d:%d:%d %3s", wday, &day, mon, &year, &h, &m, &sec, zone) != 8)
        return std::nullopt;
    // 60 is let through for a leap second.
    if (std::string(zone) != "GMT" || h > 23 || m > 59 || sec > 60) return std::nullopt;
    // Counts from 0, and 12 means no name matched; hence the + 1 below.
    int month = 0;
    while (month < 12 && std::string(mon) != months[month]) ++month;
    if (month == 12) return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month + 1),
                                          std::chrono::day(static_cast<unsigned>(day))};
    // Refuses days the month does not have, such as 30 Feb.
    if (!ymd.ok()) return std::nullopt;
    return std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(m) + std::chrono::seconds(sec);
}

// Takes clock_mu_ and not mu_, so it does not wait for a batch under way.
std::optional<std::chrono::milliseconds> BackendClient::clock_offset() const {
    std::lock_guard lk(clock_mu_);
    return clock_offset_;
}

}  // namespace mb
