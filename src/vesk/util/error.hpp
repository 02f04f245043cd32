// The one engine error: a kind and a message; `what()` carries the kind's display prefix. The binding maps
// each kind to a Python exception in one place.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vesk {

enum class ErrorKind {
  SchemaNotFound,
  SchemaInvalid,
  Parse,
  QueryParse,
  QueryExecution,
  DatabaseConfig,
  JournalRecovery,
  Other,
  Io,
  // A caller's argument names nothing usable (a missing table, a statement of the wrong kind); no prefix.
  InvalidArgument,
};

// The one engine error. `message()` is the payload; `what()` is the display text with the kind's prefix.
class Error : public std::exception {
 public:
  Error(ErrorKind kind, std::string message);

  ErrorKind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return display_.c_str(); }
  // Where in the statement text a query parse error was found, in characters from the start; the
  // message texts keep their own wording, so this is where a caller finds the place to point at.
  std::optional<size_t> offset() const noexcept { return offset_; }
  void set_offset(size_t offset) noexcept { offset_ = offset; }
  // The data's own rules refused a write (a record that would not validate, a file name already taken,
  // references a RESTRICT keeps): not a fault of the statement or of the system. The kind, and so the
  // message, stays what it is; a front end may raise a narrower class for it.
  bool constraint() const noexcept { return constraint_; }
  Error& mark_constraint() noexcept {
    constraint_ = true;
    return *this;
  }

 private:
  ErrorKind kind_;
  std::optional<size_t> offset_;
  bool constraint_ = false;
  std::string message_;
  std::string display_;
};

std::string_view error_prefix(ErrorKind kind);

// An Io error from the current errno, as "<context>: <strerror>".
Error io_error(std::string_view context, int err);

}  // namespace vesk
