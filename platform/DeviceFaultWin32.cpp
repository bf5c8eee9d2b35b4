// Faults in a library call on Windows: a vectored exception handler, added at
// the first guarded call, sees a structured exception before anything else.
// While the faulting thread is inside a guarded call and the exception is one
// of the hardware faults below, it notes the exception record and resumes the
// thread in LeaveFaultedCall, which jumps back to where the call began; every
// other exception, and every exception outside a guarded call, goes on to the
// handlers that would have had it anyway.
#include "DeviceFault.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <mutex>
#include <string_view>

namespace platform {
namespace {

struct Fault {
    DWORD Code = 0;
    std::uintptr_t Instruction = 0;
    ULONG_PTR Access = 0;
    std::uintptr_t DataAddress = 0;
    bool HasData = false;
};

struct Guard {
    // The jump buffer of __builtin_setjmp: frame, resume address, stack pointer.
    void *Return[5];
#ifndef _WIN64
    // The head of the thread's chain of exception registrations (fs:0) when the
    // call began: the library's own registrations lay in the frames the jump
    // leaves.
    void *Registrations;
#endif
};

thread_local Guard *Active = nullptr;
thread_local Fault Noted;

bool Caught(DWORD code)
{
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
        return true;
    default:
        return false;
    }
}

// Runs in the faulting thread as if the library had called it, after the
// exception's dispatch has ended.
[[noreturn]] void LeaveFaultedCall()
{
    __builtin_longjmp(Active->Return, 1);
}

LONG CALLBACK OnException(EXCEPTION_POINTERS *exception)
{
    const EXCEPTION_RECORD &record = *exception->ExceptionRecord;
    if (!Active || !Caught(record.ExceptionCode))
        return EXCEPTION_CONTINUE_SEARCH;

    Noted = {record.ExceptionCode, std::uintptr_t(record.ExceptionAddress), 0, 0, false};
    if ((record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION || record.ExceptionCode == EXCEPTION_IN_PAGE_ERROR)
        && record.NumberParameters >= 2) {
        Noted.Access = record.ExceptionInformation[0];
        Noted.DataAddress = std::uintptr_t(record.ExceptionInformation[1]);
        Noted.HasData = true;
    }

    // Resume below the faulting frame, the stack aligned as a call leaves it,
    // the direction flag clear as every call expects.
    CONTEXT &context = *exception->ContextRecord;
#ifdef _WIN64
    context.Rsp = ((context.Rsp - 128) & ~DWORD64(15)) - 8;
    context.Rip = DWORD64(&LeaveFaultedCall);
#else
    context.Esp = ((context.Esp - 128) & ~DWORD(15)) - 4;
    context.Eip = DWORD(&LeaveFaultedCall);
#endif
    context.EFlags &= ~DWORD(0x400);
    return EXCEPTION_CONTINUE_EXECUTION;
}

// All the address's digits, upper case, as the system writes addresses.
std::string Hex(std::uintptr_t address)
{
    std::string text(2 * sizeof address, '0');
    for (std::size_t digit = text.size(); digit-- > 0; address >>= 4)
        text[digit] = "0123456789ABCDEF"[address & 0xF];
    return text;
}

std::string FaultName(DWORD code)
{
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
        return "Access violation";
    case EXCEPTION_IN_PAGE_ERROR:
        return "In-page error";
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
        return "Integer divide by zero";
    case EXCEPTION_INT_OVERFLOW:
        return "Integer overflow";
    case EXCEPTION_PRIV_INSTRUCTION:
        return "Privileged instruction";
    default:
        return "Illegal instruction";
    }
}

// The file name, without its folder, of the module that holds the address, UTF-8.
std::string ModuleName(std::uintptr_t address)
{
    // A null address would name the program itself, as a null module name does.
    HMODULE module = nullptr;
    if (!address || !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(address), &module))
        return {};
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    if (!length || length == MAX_PATH)
        return {};
    std::wstring_view name(path, length);
    name.remove_prefix(name.find_last_of(L"\\/") + 1);
    const int size = WideCharToMultiByte(CP_UTF8, 0, name.data(), int(name.size()), nullptr, 0, nullptr, nullptr);
    std::string text(std::size_t(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, name.data(), int(name.size()), text.data(), size, nullptr, nullptr);
    return text;
}

std::string Describe(const Fault &fault)
{
    std::string message = FaultName(fault.Code) + " at address " + Hex(fault.Instruction);
    if (const std::string module = ModuleName(fault.Instruction); !module.empty())
        message += " in module '" + module + '\'';
    message += '.';
    if (fault.HasData) {
        const char *what = fault.Access == 0 ? "Read" : fault.Access == 1 ? "Write" : "Execution";
        message += std::string(" ") + what + " of address " + Hex(fault.DataAddress) + '.';
    }
    return message;
}

} // namespace

namespace detail {

void RunCatchingFaults(void (*body)(void *), void *context)
{
    static std::once_flag added;
    std::call_once(added, [] { AddVectoredExceptionHandler(1, OnException); });

    // The jump restores only the frame and stack pointers, and the library may
    // have left any register changed. Declared clobbered here, the registers a
    // call must preserve are saved on entry and put back on every return.
#ifdef _WIN64
    __asm__ volatile("" ::: "rbx", "rsi", "rdi", "r12", "r13", "r14", "r15", "xmm6", "xmm7", "xmm8", "xmm9",
                     "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "memory");
#else
    __asm__ volatile("" ::: "ebx", "esi", "edi", "memory");
#endif
    Guard guard;
    Guard *const outer = Active;
#ifndef _WIN64
    __asm__ volatile("movl %%fs:0, %0" : "=r"(guard.Registrations));
#endif
    if (__builtin_setjmp(guard.Return) == 0) {
        Active = &guard;
        body(context);
        Active = outer;
        return;
    }
    Active = outer;
#ifndef _WIN64
    __asm__ volatile("movl %0, %%fs:0" : : "r"(guard.Registrations) : "memory");
#endif
    throw EExternal(Describe(Noted));
}

} // namespace detail
} // namespace platform
