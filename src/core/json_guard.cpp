/*
 * Checks the size and shape of a JSON text in one pass over its characters, before the parser
 * builds anything from it. The scan keeps a stack of open objects and lists and throws
 * JsonLimitError as soon as a limit is passed. It does not check syntax, which is left to
 * Json::parse at the end, and it notes numbers too large for a double so they can be quoted first.
 */
#include "core/json_guard.hpp"

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace mb {

namespace {

bool number_char(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

}  // namespace

Json parse_json_checked(std::string_view text, const JsonLimits& limits) {
    struct Level {
        bool object;
        std::size_t members;  // of an object; commas of an array
    };
    // Containers and object keys count too, so {"a":1} makes three: the object, the key and the
    // number.
    std::size_t values = 0;
    auto count_value = [&] {
        if (++values > limits.max_values)
            throw JsonLimitError("it holds more than " + std::to_string(limits.max_values) + " values");
    };
    std::vector<Level> stack;
    std::vector<std::pair<std::size_t, std::size_t>> huge;  // numbers to keep as text: offset, length
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Skips the escaped character, so that \" does not end the string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                count_value();
                break;
            case '{':
            case '[':
                count_value();
                if (static_cast<int>(stack.size()) >= limits.max_depth)
                    throw JsonLimitError("it is nested deeper than " + std::to_string(limits.max_depth) + " levels");
                stack.push_back({c == '{', 0});
                break;
            case '}':
            case ']':
                // Brackets are not matched by kind, and a surplus one is ignored here; the parser
                // refuses such text.
                if (!stack.empty()) stack.pop_back();
                break;
            case ':':
                if (!stack.empty() && stack.back().object && ++stack.back().members > limits.max_members)
                    throw JsonLimitError("an object in it has more than " + std::to_string(limits.max_members) +
                                         " members");
                break;
            case ',':
                // Commas are one fewer than elements, hence >= here and > for members: with a
                // limit of 3, the third comma announces a fourth element.
                if (!stack.empty() && !stack.back().object && ++stack.back().members >= limits.max_elements)
                    throw JsonLimitError("a list in it has more than " + std::to_string(limits.max_elements) +
                                         " elements");
                break;
            case 't':
            case 'f':
            case 'n':
                count_value();
                // The rest of the literal is letters no case above takes.
                break;
            default:
                if (c == '-' || (c >= '0' && c <= '9')) {
                    count_value();
                    std::size_t end = i;
                    while (end < text.size() && number_char(text[end])) ++end;
                    const std::string token(text.substr(i, end - i));
                    const double v = std::strtod(token.c_str(), nullptr);
                    if (std::isinf(v)) huge.emplace_back(i, end - i);
                    // Stops on the last character of the number, because the loop's own ++i moves
                    // past it.
                    i = end - 1;
                }
        }
    }
    if (huge.empty()) return Json::parse(text);
    // PostgreSQL's numeric holds numbers no double can: keep them as their text.
    std::string fixed;
    fixed.reserve(text.size() + 2 * huge.size());
    std::size_t at = 0;
    // Copies the text between the numbers unchanged and adds the quotes: [1,1e400] has one entry,
    // offset 3 and length 5, and becomes [1,"1e400"].
    for (const auto& [off, len] : huge) {
        fixed.append(text.substr(at, off - at));
        fixed += '"';
        fixed.append(text.substr(off, len));
        fixed += '"';
        at = off + len;
    }
    fixed.append(text.substr(at));
    return Json::parse(fixed);
}

}  // namespace mb
