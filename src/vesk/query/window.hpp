// The window stage of the SELECT pipeline: partitions, ranks, offsets and aggregates over a window.
#pragma once

#include <vector>

#include "vesk/format/model.hpp"
#include "vesk/query/eval.hpp"
#include "vesk/sql/ast.hpp"

namespace vesk {

// Computes the window functions of a projection list into the rows, under each item's output name.
// Only items that are themselves a window call are computed; the rows keep their order.
void apply_window_functions(std::vector<Row>& rows, const std::vector<sql::SelectExpr>& items,
                            EvalContext& ctx);

}  // namespace vesk
