#pragma once
// Records keep the order of their keys, as the settings file and backend rows have them.
#include <nlohmann/json.hpp>

namespace mb {
using Json = nlohmann::ordered_json;
}
