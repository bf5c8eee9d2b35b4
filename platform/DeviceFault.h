// A fault raised by a loaded library's code while it runs one of its calls
// (a bad address, a division by zero, an illegal instruction) ends that call
// with an exception instead of the process, as a handler's error would: the
// caller reports it and goes on. Only the calls made through CatchingFaults are
// covered; a fault anywhere else ends the process as it always did, so the
// program's own bugs are never hidden.
//
// Linux: SIGSEGV, SIGBUS, SIGFPE and SIGILL. Windows: access violation, in-page
// error, integer division by zero or overflow, illegal and privileged
// instruction. One implementation per system.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace platform {

// The fault, with the message the report shows, UTF-8, ending in a full stop:
// "Access violation at address 1000123F in module 'KavroUSB.dll'. Read of
// address 00000000." on Windows, "Segmentation fault at address 0x7f3a12c4 in
// module 'KavroUSB.dll'. Read of address 0x0." on Linux.
class EExternal : public std::exception {
public:
    explicit EExternal(std::string message) : Message(std::move(message)) {}
    const char *what() const noexcept override { return Message.c_str(); }

    const std::string Message;
};

namespace detail {

// Runs body(context); when a fault ends it, throws EExternal. The body must
// hold nothing that needs unwinding: after a fault nothing of it runs again.
void RunCatchingFaults(void (*body)(void *), void *context);

} // namespace detail

// Runs call() and returns what it returns; a fault raised while it runs throws
// EExternal.
template <typename Call>
auto CatchingFaults(Call call)
{
    decltype(call()) result{};
    auto body = [&call, &result]() noexcept { result = call(); };
    detail::RunCatchingFaults([](void *context) noexcept { (*static_cast<decltype(body) *>(context))(); }, &body);
    return result;
}

} // namespace platform
