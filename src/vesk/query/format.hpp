// Result rows as text: the terminal-sized table, RFC 4180 CSV and JSON.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/format/model.hpp"

namespace vesk {

// What a table's widths count: characters (the fixed format every caller gets by default), or terminal
// cells, so that wide characters, emoji and combining marks keep their columns on a terminal.
enum class TableWidths { Characters, Cells };

// Renders a result as "table" (aligned, fitted to the terminal when `max_width` is 0, both in `widths`),
// "csv" or "json", or in the two line formats of the command line: "jsonl" (one compact object per row,
// nothing for no rows) and "markdown" (a pipe table; its header alone for no rows). Any other name is the
// table format.
std::string format_results(const std::vector<Row>& rows,
                           const std::optional<std::vector<std::string>>& columns, std::string_view format,
                           size_t max_width, TableWidths widths = TableWidths::Characters);

// One line, at most `max` characters: longer texts keep max - 3 characters and end in "...".
std::string truncate_str(std::string_view text, size_t max);

// JSON value of a cell; objects are emitted with sorted keys.
nlohmann::json value_to_json(const Value& v);

// The CSV field of a cell, quoted (RFC 4180) when it holds a comma, a double quote, CR or LF.
std::string csv_value(const Value& v);

}  // namespace vesk
