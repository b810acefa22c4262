#include "utils/valid_debug_parse_ret.h"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

namespace utils {

namespace {

constexpr std::string_view kParseResultSchema = R"({
  "type": "array",
  "items": {
    "type": "object",
    "properties": {
      "id": {"type": "string"},
      "cid": {"type": "string"},
      "time": {"type": "integer", "format": "int64"},
      "values": {
        "type": "object",
        "additionalProperties": {"type": ["string", "number", "boolean"]}
      }
    },
    "required": ["id", "values"],
    "additionalProperties": false
  }
})";

// The validator names a node as "<root>", "[0]", "[values]", "[d1]"; the answer names it
// "0.values.d1".
std::string FieldPath(const std::vector<std::string>& context) {
  std::string out;
  for (const auto& part : context) {
    if (part == "<root>") continue;
    std::string_view name = part;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
      name = name.substr(1, name.size() - 2);
    }
    if (!out.empty()) out += '.';
    out += name;
  }
  return out;
}

// The validator follows every failure inside an item or a property with a notice at the
// enclosing node that merely says so ("Failed to validate item #0 in array."); the answer
// lists each violation once, where it is.
bool PassedUp(const std::vector<std::string>& context, const std::vector<std::string>* previous) {
  return previous && previous->size() > context.size() &&
         std::equal(context.begin(), context.end(), previous->begin());
}

}  // namespace

base::Result<ValueValidRet> ValidDebugParseRetJson(std::string_view document) {
  nlohmann::json schema_doc = nlohmann::json::parse(kParseResultSchema, nullptr, false);
  nlohmann::json doc = nlohmann::json::parse(document, nullptr, false);
  if (schema_doc.is_discarded()) return base::NewError("unreadable schema");
  if (doc.is_discarded()) return base::NewError("unreadable document");

  valijson::ValidationResults results;
  try {
    valijson::Schema schema;
    valijson::SchemaParser parser;
    parser.populateSchema(valijson::adapters::NlohmannJsonAdapter(schema_doc), schema);
    valijson::Validator validator;
    validator.validate(schema, valijson::adapters::NlohmannJsonAdapter(doc), &results);
  } catch (const std::exception& e) {
    return base::NewError(e.what());
  }

  ValueValidRet ret;
  ret.Valid = results.numErrors() == 0;
  const std::vector<std::string>* previous = nullptr;
  for (const auto& err : results) {
    if (!PassedUp(err.context, previous)) {
      ret.Desc.push_back(FieldPath(err.context) + ": " + err.description);
    }
    previous = &err.context;
  }
  return ret;
}

}  // namespace utils
