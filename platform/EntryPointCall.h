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

// Neither convention preserves the x87 stack, the MMX, SSE or AVX-512 mask
// registers across a call, so the compiler must keep no value of its own in
// them. It takes only registers that the target it compiles for has.
#if defined(_SOFT_FLOAT)
#define OSTREL_CALL_CHANGES_X87
#else
#define OSTREL_CALL_CHANGES_X87 , "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)"
#endif
#if defined(__MMX__)
#define OSTREL_CALL_CHANGES_MMX , "mm0", "mm1", "mm2", "mm3", "mm4", "mm5", "mm6", "mm7"
#else
#define OSTREL_CALL_CHANGES_MMX
#endif
#if defined(__SSE__)
#define OSTREL_CALL_CHANGES_SSE , "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7"
#else
#define OSTREL_CALL_CHANGES_SSE
#endif
#if defined(__AVX512F__)
#define OSTREL_CALL_CHANGES_MASK , "k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7"
#else
#define OSTREL_CALL_CHANGES_MASK
#endif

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
        : "ecx", "edx", "esi", "memory", "cc" OSTREL_CALL_CHANGES_X87 OSTREL_CALL_CHANGES_MMX OSTREL_CALL_CHANGES_SSE
          OSTREL_CALL_CHANGES_MASK);
    return result;
}

#undef OSTREL_CALL_CHANGES_X87
#undef OSTREL_CALL_CHANGES_MMX
#undef OSTREL_CALL_CHANGES_SSE
#undef OSTREL_CALL_CHANGES_MASK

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
