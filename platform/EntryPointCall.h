// Calls an entry point of a dynamically loaded library.
//
// On 32-bit x86 Windows the entry points are __stdcall: the called function
// removes its arguments from the stack. A library built with the C convention
// by mistake leaves them there, and the caller, which trusts the stack pointer
// to be where the convention says, would go on with a shifted stack: wrong
// locals, a wrong return address, a crash or quiet corruption. So the call
// keeps the stack pointer in a register that both conventions preserve and
// puts it back after the entry point returns, whatever the entry point did
// with its arguments. Elsewhere there is one convention, and the call is plain.
// Either way a fault raised during the call throws EExternal (DeviceFault.h).
#pragma once

#include "DeviceFault.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace platform {

#if defined(_WIN32) && defined(__i386__) && defined(__GNUC__)

namespace detail {

// Calls `entry` with up to two 32-bit arguments pushed as __stdcall and the C
// convention both expect (the last first), and returns EAX. A function of one
// argument never reads the second word. ESI is callee-saved in both
// conventions, so it still holds the stack pointer afterwards.
inline std::uint32_t GuardedCall(const void *entry, std::uint32_t first, std::uint32_t second)
{
    std::uint32_t result;
    __asm__ volatile(
        "movl %%esp, %%esi\n\t"
        "pushl %[second]\n\t"
        "pushl %[first]\n\t"
        "call *%[entry]\n\t"
        "movl %%esi, %%esp"
        : "=a"(result)
        : [entry] "r"(entry), [first] "r"(first), [second] "r"(second)
        : "ecx", "edx", "esi", "memory", "cc");
    return result;
}

template <typename T>
std::uint32_t Word(T value)
{
    static_assert(sizeof(T) == 4 && (std::is_integral_v<T> || std::is_pointer_v<T>),
                  "entry-point arguments are 32-bit words");
    std::uint32_t word;
    std::memcpy(&word, &value, sizeof word);
    return word;
}

} // namespace detail

template <typename Result, typename... Parameters, typename... Arguments>
Result CallEntryPoint(Result(__stdcall *entry)(Parameters...), Arguments... arguments)
{
    static_assert(sizeof...(Parameters) >= 1 && sizeof...(Parameters) <= 2, "one or two arguments");
    static_assert(sizeof(Result) == 4 && std::is_integral_v<Result>, "a 32-bit integer result");
    const std::uint32_t words[3] = {detail::Word(static_cast<Parameters>(arguments))..., 0};
    return CatchingFaults([&] {
        return static_cast<Result>(detail::GuardedCall(reinterpret_cast<const void *>(entry), words[0], words[1]));
    });
}

#else

template <typename Entry, typename... Arguments>
auto CallEntryPoint(Entry entry, Arguments... arguments)
{
    return CatchingFaults([&] { return entry(arguments...); });
}

#endif

} // namespace platform
