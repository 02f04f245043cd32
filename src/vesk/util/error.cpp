/*
 * Maps each error kind to its display prefix and builds engine errors. The constructor joins
 * prefix and message once, so what() returns a pointer into stored text for the error's lifetime.
 */
#include "vesk/util/error.hpp"

#include <cstring>

namespace vesk {

std::string_view error_prefix(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::SchemaNotFound:
      return "Schema not found: ";
    case ErrorKind::SchemaInvalid:
      return "Schema invalid: ";
    case ErrorKind::Parse:
      return "Parse error: ";
    case ErrorKind::QueryParse:
      return "Query parse error: ";
    case ErrorKind::QueryExecution:
      return "Query execution error: ";
    case ErrorKind::DatabaseConfig:
      return "Database config error: ";
    case ErrorKind::JournalRecovery:
      return "Journal recovery error: ";
    case ErrorKind::Other:
    // These two kinds show the bare message.
    case ErrorKind::InvalidArgument:
      return "";
    case ErrorKind::Io:
      return "IO error: ";
  }
  return "";
}

Error::Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {
  std::string_view prefix = error_prefix(kind_);
  display_.reserve(prefix.size() + message_.size());
  display_.append(prefix).append(message_);
}

Error io_error(std::string_view context, int err) {
  std::string msg(context);
  // An empty context gives just the strerror text, with no leading ": ".
  if (!msg.empty()) msg += ": ";
  msg += std::strerror(err);
  return Error(ErrorKind::Io, std::move(msg));
}

}  // namespace vesk
