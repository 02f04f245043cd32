// Fuzz target: a database folder's config file through the record parser and the config reader, which
// fails only with the parser's Parse error or a DatabaseConfig error.
#include "fuzz_check.hpp"
#include "vesk/db/database_config.hpp"
#include "vesk/format/record_parser.hpp"
#include "vesk/util/error.hpp"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    database_config_from_parsed(parse_file_content(fuzz::as_text(data, size), "_vesk.md", false));
  } catch (const Error& e) {
    fuzz::check(e.kind() == ErrorKind::Parse || e.kind() == ErrorKind::DatabaseConfig,
                "a bad config is a Parse or DatabaseConfig error");
  }
  return 0;
}
