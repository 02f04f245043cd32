// The tables a query reads: rows with the schema that typed them, by name. Queries see only this catalog,
// never folders; the database layer fills it from disk, views and WITH items.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "vesk/format/model.hpp"
#include "vesk/format/schema.hpp"

namespace vesk {

// A table or view as queries and foreign-key checks see it.
struct LoadedTable {
  Schema schema;
  std::vector<Row> rows;
};

// Tables and views by name, as a loaded database (and the WITH items of a statement) provides them.
using TableMap = std::map<std::string, LoadedTable>;

}  // namespace vesk
