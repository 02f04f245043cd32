// Numbers as text: the shortest float text that reads back exactly.
#pragma once

#include <string>

namespace vesk {

// The shortest decimal text that reads back as `v`, always positional (never exponent form). A whole
// number has no fraction ("2"), NaN is "NaN", infinities are "inf" and "-inf".
std::string format_float(double v);

}  // namespace vesk
