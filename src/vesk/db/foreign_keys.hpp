// The foreign keys of a database checked over its loaded tables: every reference names an existing record.
#pragma once

#include <vector>

#include "vesk/db/database_config.hpp"
#include "vesk/format/model.hpp"
#include "vesk/query/catalog.hpp"

namespace vesk {

// One finding per reference that names no record of the target column (each item of a list field is a
// reference), and one per key naming a table the map lacks. Never fails.
std::vector<ValidationError> validate_foreign_keys(const DatabaseConfig& config, const TableMap& tables);

}  // namespace vesk
