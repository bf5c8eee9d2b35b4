// The errors the platform raises and the application's default error report shows.
#pragma once

#include <QString>
#include <exception>

namespace platform {

// Base of the platform's errors: carries the message the error report shows.
class Exception : public std::exception {
public:
    explicit Exception(const QString &message) : Message(message), Utf8(message.toUtf8()) {}
    const char *what() const noexcept override { return Utf8.constData(); }

    const QString Message;

private:
    const QByteArray Utf8;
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

} // namespace platform
