// The errors that may leave a command and reach the window's error report.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace core {

// Base of the errors a window reports: carries the message the report shows,
// UTF-8.
class Exception : public std::exception {
public:
    explicit Exception(std::string message) : Message(std::move(message)) {}
    const char *what() const noexcept override { return Message.c_str(); }

    const std::string Message;
};

// A text that is not a valid number.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// The platform could not supply a resource, such as a timer.
class EOutOfResources : public Exception {
public:
    using Exception::Exception;
};

} // namespace core
