// A byte stream read by blocking code: files, spooled upload parts, stored content.
#pragma once

#include <cstddef>

#include "util/result.h"

namespace util {

class Reader {
public:
    virtual ~Reader() = default;
    // Up to n bytes into buf; 0 at the end of the stream.
    virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
};

}  // namespace util
