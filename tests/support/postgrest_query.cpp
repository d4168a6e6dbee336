/*
 * Answers one read over rows held in memory. answer_read checks the table and the selected
 * columns, narrows a list of row pointers filter by filter, sorts it, cuts it to the limit and
 * copies the selected columns out at the end; the rows themselves are not changed. Simple filters
 * are matched on the spot, while or/and trees are turned by LogicReader into nested predicates. An
 * unknown column or a filter that cannot be parsed comes back as an error answer.
 */
#include "postgrest_query.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>

#include "core/loose.hpp"
#include "core/timestamp.hpp"

namespace mbtest {

namespace {

// Keeps empty pieces: "a,,b" gives three and an empty string gives one, so the result has at least
// one element and answer_read may use parts[0] unchecked.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    out.push_back(cur);
    return out;
}

std::string cell_text(const Json& v) {
    // Spelled as in a filter, so eq.true matches a JSON true.
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    return mb::id_text(v);
}

// Orders nulls last, then by JSON value.
bool less_value(const Json& a, const Json& b) {
    // Just one of them is null here, and a is less when b is the null one. Two nulls go on below
    // and compare equal.
    if (a.is_null() != b.is_null()) return b.is_null();
    if (a.is_number() && b.is_number()) return a.get<double>() < b.get<double>();
    return a < b;
}

// Compares a cell with a filter's value as PostgreSQL would: time stamps as times, numbers as numbers,
// anything else as text. Negative: less, 0: equal, positive: greater.
int compare_cell(const Json& cell, const std::string& value, const std::optional<mb::Timestamp>& b) {
    const std::string text = cell_text(cell);
    const auto a = b ? mb::parse_iso8601(text) : std::nullopt;
    if (a && b) return a->utc() < b->utc() ? -1 : a->utc() > b->utc() ? 1 : 0;
    if (cell.is_number()) {
        // Cell 10 against "9" is greater as a number but less as text. A value that stod cannot
        // read throws, and the texts are compared instead.
        try {
            const double x = cell.get<double>(), y = std::stod(value);
            return x < y ? -1 : x > y ? 1 : 0;
        } catch (const std::exception&) {
        }
    }
    return text < value ? -1 : text > value ? 1 : 0;
}

// One comparison, "column.op.value": eq, gt, gte, lt, lte. Empty when the text is no comparison.
std::function<bool(const Json&)> comparison(const std::string& column, const std::string& op, const std::string& value) {
    // The filter's value is parsed as a time once, when the predicate is made, not for each row. A
    // null cell passes no comparison, as in SQL.
    auto cmp = [column, value, time = mb::parse_iso8601(value)](const Json& row, auto keep) {
        const Json& cell = mb::field(row, column);
        return !cell.is_null() && keep(compare_cell(cell, value, time));
    };
    if (op == "eq") return [=](const Json& r) { return cmp(r, [](int c) { return c == 0; }); };
    if (op == "gt") return [=](const Json& r) { return cmp(r, [](int c) { return c > 0; }); };
    if (op == "gte") return [=](const Json& r) { return cmp(r, [](int c) { return c >= 0; }); };
    if (op == "lt") return [=](const Json& r) { return cmp(r, [](int c) { return c < 0; }); };
    if (op == "lte") return [=](const Json& r) { return cmp(r, [](int c) { return c <= 0; }); };
    return {};
}

// A logical filter's list, "(a.gt.1,and(b.eq.\"x\",c.gt.2))", read as PostgREST does; throws on nonsense.
struct LogicReader {
    // Held by reference, so the text must outlive the reader; the predicates it returns keep
    // copies and do not need it.
    const std::string& s;
    std::size_t i = 0;
    // Gains the columns as they are read, repeats included, for the caller to check against the
    // table.
    std::vector<std::string>* columns;

    std::function<bool(const Json&)> list(bool all) {
        expect('(');
        std::vector<std::function<bool(const Json&)>> parts;
        for (;;) {
            parts.push_back(item());
            if (peek() == ',') {
                ++i;
                continue;
            }
            expect(')');
            break;
        }
        // One loop serves both kinds: for "and" the first part that fails gives false, for "or"
        // the first that holds gives true. With "or" over a false and a true part, the first
        // equals all and the loop goes on, the second differs and the answer is !all, true.
        return [parts, all](const Json& row) {
            for (const auto& p : parts)
                if (p(row) != all) return !all;
            return all;
        };
    }
    std::function<bool(const Json&)> item() {
        if (s.compare(i, 4, "and(") == 0) {
            // Steps over the word and stops on the parenthesis, which list() expects.
            i += 3;
            return list(true);
        }
        if (s.compare(i, 3, "or(") == 0) {
            i += 2;
            return list(false);
        }
        const std::string column = until('.');
        ++i;
        const std::string op = until('.');
        ++i;
        std::string value;
        // Quotes let a value hold commas and parentheses; after a backslash the next character is
        // taken as it is, a quote included.
        if (peek() == '"') {
            ++i;
            while (i < s.size() && s[i] != '"') {
                if (s[i] == '\\' && i + 1 < s.size()) ++i;
                value += s[i++];
            }
            expect('"');
        } else {
            value = until2(',', ')');
        }
        columns->push_back(column);
        auto f = comparison(column, op, value);
        if (!f) throw std::runtime_error("unknown operator " + op);
        return f;
    }
    char peek() const { return i < s.size() ? s[i] : '\0'; }
    void expect(char c) {
        if (peek() != c) throw std::runtime_error(std::string("expected ") + c);
        ++i;
    }
    // Stops on c without passing it. When the text ends before c it throws, so (a.gt) with no
    // value is refused.
    std::string until(char c) {
        const std::size_t start = i;
        while (i < s.size() && s[i] != c) ++i;
        if (i >= s.size()) throw std::runtime_error("unfinished filter");
        return s.substr(start, i - start);
    }
    // Unlike until(), accepts the end of the text; list() then finds the closing parenthesis
    // missing.
    std::string until2(char a, char b) {
        const std::size_t start = i;
        while (i < s.size() && s[i] != a && s[i] != b) ++i;
        return s.substr(start, i - start);
    }
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decoded(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // %2B is 2 * 16 + 11 = 43, a plus sign. A % without two hex digits after it stays as it
        // is, and a bare + becomes a space, so the + of a time zone has to arrive as %2B.
        if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
            i += 2;
        } else {
            out += s[i] == '+' ? ' ' : s[i];
        }
    }
    return out;
}

}  // namespace

Json rest_error(const std::string& code, const std::string& message) {
    return Json{{"code", code}, {"details", nullptr}, {"hint", nullptr}, {"message", message}};
}

std::vector<std::pair<std::string, std::string>> query_params(const std::string& query) {
    std::vector<std::pair<std::string, std::string>> out;
    // Splitting comes before decoding, so an encoded & stays inside its value. The first = divides
    // the part: x=eq.a=b gives x and eq.a=b.
    for (const std::string& part : split(query, '&')) {
        if (part.empty()) continue;
        const std::size_t eq = part.find('=');
        out.emplace_back(percent_decoded(part.substr(0, eq)),
                         eq == std::string::npos ? std::string() : percent_decoded(part.substr(eq + 1)));
    }
    return out;
}

RestAnswer answer_read(const std::string& table, const RestTable* found,
                       const std::vector<std::pair<std::string, std::string>>& all) {
    RestAnswer answer;
    auto reply = [&](int status, Json body) {
        answer.status = status;
        answer.body = std::move(body);
        return answer;
    };
    // Later values overwrite earlier ones here, which makes the last select, order or limit count;
    // filters are read from the full list, where repeats survive.
    std::map<std::string, std::string> params;
    for (const auto& [k, v] : all) params[k] = v;
    if (!found)
        return reply(404, rest_error("42P01", "relation \"public." + table + "\" does not exist"));
    const RestTable& tb = *found;
    auto has_col = [&](const std::string& c) {
        return std::find(tb.columns.begin(), tb.columns.end(), c) != tb.columns.end();
    };
    auto no_col = [&](const std::string& c) {
        return reply(400, rest_error("42703", "column " + table + "." + c + " does not exist"));
    };

    std::vector<std::string> cols;
    std::string select = params.count("select") ? params["select"] : "*";
    if (select == "*") {
        cols = tb.columns;
    } else {
        for (const auto& c : split(select, ',')) {
            if (!has_col(c)) return no_col(c);
            cols.push_back(c);
        }
    }

    // Pointers into the table, so the caller must keep it unchanged until the answer is made.
    std::vector<const Json*> rows;
    for (const auto& r : tb.rows) rows.push_back(&r);
    for (const auto& [k, v] : all) {  // every filter, a column may have several
        if (k == "select" || k == "order" || k == "limit" || k == "offset") continue;
        if (k == "or" || k == "and") {
            std::vector<std::string> used;
            std::function<bool(const Json&)> logic;
            try {
                LogicReader reader{v, 0, &used};
                logic = reader.list(k == "and");
                // Text after the closing parenthesis, as in (a.eq.1)x, is refused.
                if (reader.i != v.size()) throw std::runtime_error("trailing text");
            } catch (const std::exception&) {
                return reply(400, rest_error("PGRST100", "failed to parse logic tree (" + v + ")"));
            }
            // Checked before the predicate meets a row, so an unknown column is an error even when
            // no rows are left.
            for (const auto& c : used)
                if (!has_col(c)) return no_col(c);
            std::erase_if(rows, [&](const Json* r) { return !logic(*r); });
            continue;
        }
        if (!has_col(k)) return no_col(k);
        std::function<bool(const Json&)> keep;
        if (v.rfind("eq.", 0) == 0) {
            std::string want = v.substr(3);
            keep = [want](const Json& cell) { return !cell.is_null() && cell_text(cell) == want; };
        } else if (v.rfind("gte.", 0) == 0) {
            // Time stamps compare as times, as timestamptz does; anything else as text.
            const std::string from = v.substr(4);
            const auto from_time = mb::parse_iso8601(from);
            keep = [from, from_time](const Json& cell) {
                if (cell.is_null()) return false;
                const std::string text = cell_text(cell);
                const auto when = mb::parse_iso8601(text);
                if (when && from_time) return when->utc() >= from_time->utc();
                return text >= from;
            };
        } else if (v == "is.null") {
            keep = [](const Json& cell) { return cell.is_null(); };
        } else if (v == "not.is.null") {
            keep = [](const Json& cell) { return !cell.is_null(); };
        } else {
            return reply(400, rest_error("PGRST100", "failed to parse filter (" + v + ")"));
        }
        std::erase_if(rows, [&](const Json* r) { return !keep(mb::field(*r, k)); });
    }
    if (params.count("order")) {
        // The last key first: a stable sort per key leaves the first key deciding.
        const auto keys = split(params["order"], ',');
        // For vendor,at.desc the rows are first sorted by at, latest first, then by vendor; those
        // of one vendor keep their order by at.
        for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
            auto parts = split(*key, '.');
            if (!has_col(parts[0])) return no_col(parts[0]);
            bool desc = parts.size() > 1 && parts[1] == "desc";
            // Each cell read once, not at every comparison.
            std::map<const Json*, std::optional<mb::Timestamp>> times;
            for (const Json* r : rows) {
                const Json& cell = mb::field(*r, parts[0]);
                times[r] = cell.is_null() ? std::nullopt : mb::parse_iso8601(cell_text(cell));
            }
            std::stable_sort(rows.begin(), rows.end(), [&](const Json* a, const Json* b) {
                const Json& x = mb::field(*a, parts[0]);
                const Json& y = mb::field(*b, parts[0]);
                if (x.is_null() || y.is_null()) return less_value(x, y);
                // Time stamps in order of time, as timestamptz sorts.
                const auto& a_t = times[a];
                const auto& b_t = times[b];
                if (a_t && b_t) return desc ? b_t->utc() < a_t->utc() : a_t->utc() < b_t->utc();
                // Swapping the operands reverses the order; negating the result would make equal
                // values each less than the other, which a sort does not allow.
                return desc ? less_value(y, x) : less_value(x, y);
            });
        }
    }
    if (params.count("limit")) {
        std::size_t n = std::stoul(params["limit"]);
        if (rows.size() > n) rows.resize(n);
    }
    Json out = Json::array();
    // The selection comes last, so filters and order may use columns that are not returned.
    for (const Json* r : rows) {
        Json o = Json::object();
        for (const auto& c : cols) o[c] = mb::field(*r, c);
        out.push_back(std::move(o));
    }
    return reply(200, out);
}

}  // namespace mbtest
