// The table, database and transaction classes: handles that own an engine object for their lifetime.
#pragma once

#include <pybind11/pybind11.h>

namespace vesk::py {

namespace pyb = pybind11;

// Registers `NativeTable`.
void register_table(pyb::module_& m);
// Registers `NativeDatabase` (after `NativeTable`, which it hands out).
void register_database(pyb::module_& m);
// Registers `NativeTableTransaction`.
void register_table_transaction(pyb::module_& m);

}  // namespace vesk::py
