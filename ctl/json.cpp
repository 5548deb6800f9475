/*
 * Converts between PObject and nlohmann::json both ways. ToJson walks a value recursively:
 * integers at or above 2^63 are reinterpreted as signed, strings and map keys pass through as
 * UTF-8, binaries become a nested object and any other type becomes null. FromJson recurses the
 * other way, refusing floats and unknown kinds with a message, and JsonToPObject reports parse
 * errors under the same 0/-1 convention.
 */
#include "ctl/json.h"

#include <cstdint>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

json ToJson(const PObject& v) {
    switch (v.getType()) {
        case PObject::TYPE_INTEGER: {
            const uint64_t u = v.asUInt64();
            // e.g. 2^64 - 1 is written as -1 and 2^63 as the smallest int64.
            if (u >= (uint64_t{1} << 63))
                return json(static_cast<int64_t>(u));
            return json(u);
        }
        case PObject::TYPE_STRING:
            return json(std::string(v.asString().c_str_utf8()));
        case PObject::TYPE_BINARY: {
            const PObject::binary_type& b = v.asBinary();
            return json{{"binary",
                         {{"path", std::string(b.path.c_str_utf8())},
                          {"offset", b.offset},
                          {"length", b.length}}}};
        }
        case PObject::TYPE_ARRAY: {
            json arr = json::array();
            for (const PObject& e : v.asArray())
                arr.push_back(ToJson(e));
            return arr;
        }
        case PObject::TYPE_MAP: {
            json obj = json::object();
            for (const auto& [key, value] : v.asMap())
                obj[std::string(key.c_str_utf8())] = ToJson(value);
            return obj;
        }
        default:
            return json(nullptr);
    }
}

// 0, or -1 with the reason in `error`.
int FromJson(const json& j, PObject& out, std::string& error) {
    switch (j.type()) {
        case json::value_t::null:
            out.clear();
            return 0;
        case json::value_t::boolean:
            out = j.get<bool>();
            return 0;
        case json::value_t::number_unsigned:
            out = j.get<uint64_t>();
            return 0;
        case json::value_t::number_integer:
            out = j.get<int64_t>();
            return 0;
        case json::value_t::number_float:
            error = "a number with a fraction or beyond 64 bits (" + j.dump() +
                    "): only whole numbers can be sent";
            return -1;
        case json::value_t::string:
            out = ustring(j.get<std::string>().c_str());
            return 0;
        case json::value_t::array: {
            PObject::array_type arr;
            for (const json& e : j) {
                PObject item;
                if (FromJson(e, item, error) != 0)
                    return -1;
                arr.push_back(std::move(item));
            }
            // An empty JSON array still makes an array PObject.
            out = arr;
            return 0;
        }
        case json::value_t::object: {
            out.asMap();  // an empty JSON object stays an (empty) map
            for (const auto& [key, value] : j.items()) {
                // operator[] creates each entry and converts into it in place; a failure midway
                // leaves `out` partly filled.
                if (FromJson(value, out[ustring(key.c_str())], error) != 0)
                    return -1;
            }
            return 0;
        }
        default:
            error = "a value of a kind that cannot be sent";
            return -1;
    }
}

}  // namespace

std::string PObjectToJson(const PObject& value, int indent) {
    // Invalid UTF-8 in a path must not abort the output: replace what cannot be shown.
    return ToJson(value).dump(indent > 0 ? indent : -1, ' ', false, json::error_handler_t::replace);
}

int JsonToPObject(const std::string& text, PObject& out, std::string& error) {
    json j;
    try {
        j = json::parse(text);
    } catch (const json::exception& e) {
        error = e.what();
        return -1;
    }
    // `out` is cleared only after a successful parse, so a parse error leaves it unchanged.
    out.clear();
    return FromJson(j, out, error);
}
