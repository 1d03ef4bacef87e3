#pragma once
// Failed lookups (unknown token ids, no end-of-text token, bytes that are not
// one token). The Python binding turns this into KeyError; everything else
// uses the standard exceptions (runtime_error, invalid_argument).

#include <stdexcept>
#include <string>

namespace fennimar {

class KeyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace fennimar
