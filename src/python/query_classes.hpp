// The read-only classes that describe a parsed statement, and `parse_query` which builds them.
#pragma once

#include <pybind11/pybind11.h>

namespace vesk::py {

namespace pyb = pybind11;

// Registers Query, Comparison, BoolOp, OrderSpec, JoinInfo, InsertQuery, UpdateQuery, DeleteQuery,
// AlterRenameFieldQuery, AlterDropFieldQuery, AlterMergeFieldsQuery, CreateViewQuery and DropViewQuery,
// in this order.
void register_query_classes(pyb::module_& m);

pyb::object parse_query(pyb::object sql);

}  // namespace vesk::py
