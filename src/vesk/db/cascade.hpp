// Foreign-key deletes over the tables of a database: planning (pure) and execution under the locks and
// journals of every table, with one commit marker that decides the whole change.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vesk/db/database_config.hpp"
#include "vesk/query/join.hpp"

namespace vesk {

struct CascadeDelete {
  std::string table;
  std::string file;
};

struct CascadePrune {
  std::string table;
  std::string file;
  std::string field;
  std::string value;
};

using CascadeAction = std::variant<CascadeDelete, CascadePrune>;

// What deleting records entails across the tables of a database. Planning changes nothing.
struct CascadePlan {
  std::vector<std::pair<std::string, std::string>> primary_deletes;  // (table, file), in request order
  std::vector<CascadeAction> actions;                                // in discovery order
  std::vector<std::string> violations;                               // restrict mode only
};

// Report texts: "{table}/{file}", "DELETE {table}/{file}", "PRUNE {table}/{file} remove '{value}' from
// {field}".
std::string primary_delete_text(const std::pair<std::string, std::string>& d);
std::string cascade_action_text(const CascadeAction& a);

// The text of a record's value in a column ("path" is the file name itself), or none.
std::optional<std::string> resolve_fk_value(const std::string& table, const std::string& file,
                                            const std::string& column, const TableMap& tables);

// Breadth-first: scalar references are deleted (and followed), list references are pruned.
CascadePlan build_cascade_plan(const std::string& table, const std::vector<std::string>& files,
                               const DatabaseConfig& config, const TableMap& tables);
// Every direct reference to the requested records becomes a violation; nothing is followed.
CascadePlan build_restrict_plan(const std::string& table, const std::vector<std::string>& files,
                                const DatabaseConfig& config, const TableMap& tables);

// Carries out a plan under the locks of every table it touches (taken in sorted name order) and one
// journal per table; the first failure rolls every table back. "DELETE {n}", with a cascade summary.
std::string execute_cascade_plan(const std::string& database_folder, const CascadePlan& plan);
// The same for a caller that holds the lock of every table the plan touches; `operation` labels the
// journals.
std::string execute_cascade_plan_locked(const std::string& database_folder, const CascadePlan& plan,
                                        const std::string& operation = "CASCADE DELETE");

// Removes the block-list items equal to `value` under `field`; a flow list on the field line stays.
std::string prune_list_item(std::string_view text, const std::string& field, const std::string& value);

}  // namespace vesk
