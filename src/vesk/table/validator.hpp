// One parsed record judged against its schema: findings in a fixed order, never an error.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vesk/format/model.hpp"
#include "vesk/format/record_parser.hpp"
#include "vesk/format/schema.hpp"

namespace vesk {

// Judges one parsed record against its schema. Never fails; findings come in a fixed order.
std::vector<ValidationError> validate_file(const ParsedFile& parsed, const Schema& schema);

// The type test of one frontmatter value; a message when it fails.
std::optional<std::string> check_type(const YamlNode& value, FieldType type, const std::string& name);

// A scalar as text: a boolean as true or false, a number in its numeric text form, a string as itself;
// none for anything else.
std::optional<std::string> scalar_text(const YamlNode& value);

// How an undeclared "created" or "modified" value reads: a date when it is one, else a datetime in any form
// a datetime field accepts; none when it is neither.
std::optional<FieldType> stamp_type(const YamlNode& value);
// The same stamp read as its value, a Date or a DateTime; none when it is neither.
std::optional<Value> stamp_value(const YamlNode& value);

// The kind name of a node as messages show it: null, bool, int, float, str, list, mapping, unknown.
std::string_view yaml_type_name(const YamlNode& node);

}  // namespace vesk
