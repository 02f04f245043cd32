#include "table_classes.hpp"

#include <optional>

#include "convert.hpp"
#include "vesk/write/txn.hpp"

namespace vesk::py {

namespace {

// A hand-driven journaled change. It owns its transaction until `commit`; dropping it open leaves the
// journal for the next recovery to undo.
class NativeTableTransaction {
 public:
  NativeTableTransaction(const pyb::object& folder, const pyb::object& operation)
      : txn_(std::in_place, arg_str(folder, "folder"), arg_str(operation, "operation")) {}

  void backup(const pyb::object& path) { open().backup(arg_str(path, "path")); }
  void record_create(const pyb::object& path) { open().record_create(arg_str(path, "path")); }
  void record_delete(const pyb::object& path, const pyb::object& content) {
    std::string p = arg_str(path, "path");
    open().record_delete(p, arg_str(content, "content"));
  }
  void commit() {
    open().commit();
    txn_.reset();
  }
  // The transaction stays open, so that `commit` can remove the journal afterwards.
  void rollback() { open().rollback(); }

 private:
  TableTransaction& open() {
    if (!txn_) throw std::runtime_error("Transaction already committed");
    return *txn_;
  }

  std::optional<TableTransaction> txn_;
};

}  // namespace

void register_table_transaction(pyb::module_& m) {
  using namespace pybind11::literals;
  pyb::class_<NativeTableTransaction>(m, "NativeTableTransaction")
      .def(pyb::init<const pyb::object&, const pyb::object&>(), "folder"_a, "operation"_a,
           "__init__(self, folder, operation)\n--\n\n")
      .def("backup", &NativeTableTransaction::backup, "path"_a, "backup(self, path)\n--\n\n")
      .def("record_create", &NativeTableTransaction::record_create, "path"_a,
           "record_create(self, path)\n--\n\n")
      .def("record_delete", &NativeTableTransaction::record_delete, "path"_a, "content"_a,
           "record_delete(self, path, content)\n--\n\n")
      .def("commit", &NativeTableTransaction::commit, "commit(self)\n--\n\n")
      .def("rollback", &NativeTableTransaction::rollback, "rollback(self)\n--\n\n");
}

}  // namespace vesk::py
