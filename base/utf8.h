// UTF-8 validity, shared by the JSON writer (which replaces invalid bytes) and the error
// record (which drops them).
#pragma once

#include <cstddef>
#include <string_view>

namespace base {

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when the byte there does not
// start one (overlong forms, surrogates and code points past U+10FFFF are invalid).
size_t Utf8SequenceAt(std::string_view s, size_t i);

}  // namespace base
