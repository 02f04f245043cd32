// What the fuzz targets share: the report of a broken property (a message, then abort, which libFuzzer
// records as a crash together with the input) and the view of the input as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vesk::fuzz {

// `context` (the text under test, for one) is shown with the message.
inline void check(bool ok, const char* property, std::string_view context = {}) {
  if (ok) return;
  std::fprintf(stderr, "fuzz property broken: %s\n", property);
  std::fwrite(context.data(), 1, context.size(), stderr);
  std::fputc('\n', stderr);
  std::abort();
}

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace vesk::fuzz
