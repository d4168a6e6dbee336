#pragma once
// One PostgREST read over in-memory rows, answered as PostgREST answers it: the filters the agent uses
// (eq, gte, is.null, not.is.null, or=/and= trees of eq/gt/gte/lt/lte), order with tie-breakers,
// limit, select. The test server answers its reads with it, and so does the print simulation, without
// a network between.
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace mbtest {

using mb::Json;

struct RestTable {
    std::vector<std::string> columns;
    std::vector<Json> rows;
};

struct RestAnswer {
    int status = 200;
    Json body;  // the rows, or PostgREST's error object
};

// The parameters of a query string ("a=eq.1&order=b.desc"), decoded, in their order.
std::vector<std::pair<std::string, std::string>> query_params(const std::string& query);

// `table` is nullptr when there is no table of that name. Of select, order and limit the last one counts.
RestAnswer answer_read(const std::string& name, const RestTable* table,
                       const std::vector<std::pair<std::string, std::string>>& params);

Json rest_error(const std::string& code, const std::string& message);

}  // namespace mbtest
