#pragma once
// One exception root for the engine: everything a caller may catch is a tvx::Error.
#include <stdexcept>
#include <string>

namespace tvx {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& msg) : std::runtime_error(msg) {}
};

// A file that cannot be opened or created ("Cannot open file ..." / "Cannot create file ...").
class EFileError : public Error {
public:
    using Error::Error;
};

// Input/output error of temporary storage ("Unable to create ...").
class EInOutError : public Error {
public:
    using Error::Error;
};

}  // namespace tvx
