// Fuzz target: a journal file's text through Journal::from_json, which fails only with an Other error;
// a journal it reads writes back to text that reads as the same journal.
#include "fuzz_check.hpp"
#include "vesk/table/txn.hpp"
#include "vesk/util/error.hpp"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Journal journal;
  try {
    journal = Journal::from_json(fuzz::as_text(data, size));
  } catch (const Error& e) {
    fuzz::check(e.kind() == ErrorKind::Other, "a bad journal is an Other error");
    return 0;
  }
  std::string text = journal.to_json();
  fuzz::check(Journal::from_json(text).to_json() == text, "a journal reads back as itself");
  return 0;
}
