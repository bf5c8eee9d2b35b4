// Faults in a library call on POSIX systems: one handler for SIGSEGV, SIGBUS,
// SIGFPE and SIGILL, installed at the first guarded call. While the calling
// thread is inside a guarded call the handler notes the fault and jumps back
// to where the call began; otherwise it hands the signal on to whatever
// handled it before (a sanitizer's report, say) or lets the default action end
// the process, exactly as if the handler were not there.
#include "DeviceFault.h"

#include <dlfcn.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <ucontext.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <mutex>

namespace platform {
namespace {

constexpr int CaughtSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

enum class Access { Unknown, Read, Write, Execution };

// What the handler learns of a fault; read once the jump is back.
struct Fault {
    int Signal = 0;
    int Code = 0;
    std::uintptr_t Instruction = 0;
    std::uintptr_t DataAddress = 0;
    Access Kind = Access::Unknown;
};

struct Guard {
    sigjmp_buf Return;
};

// The guarded call the thread is in, if any, and the fault that ended its last
// one. The fault lives outside the guarded frame: the jump may leave that
// frame's own variables as they were when the call began.
thread_local Guard *Active = nullptr;
thread_local Fault Noted;

struct sigaction Previous[std::size(CaughtSignals)];

std::size_t Slot(int signal)
{
    std::size_t slot = 0;
    while (CaughtSignals[slot] != signal)
        ++slot;
    return slot;
}

std::uintptr_t InstructionAddress(const void *context)
{
    const auto *machine = &static_cast<const ucontext_t *>(context)->uc_mcontext;
#if defined(__x86_64__)
    return std::uintptr_t(machine->gregs[REG_RIP]);
#elif defined(__i386__)
    return std::uintptr_t(machine->gregs[REG_EIP]);
#elif defined(__aarch64__)
    return std::uintptr_t(machine->pc);
#else
    (void)machine;
    return 0;
#endif
}

// x86 tells a page fault's kind in the error code the processor pushed: bit 4
// is set for an instruction fetch, bit 1 for a write.
Access AccessKind(int signal, const void *context)
{
#if defined(__x86_64__) || defined(__i386__)
    if (signal == SIGSEGV) {
        const auto error = static_cast<const ucontext_t *>(context)->uc_mcontext.gregs[REG_ERR];
        return (error & 0x10) ? Access::Execution : (error & 2) ? Access::Write : Access::Read;
    }
#else
    (void)signal;
    (void)context;
#endif
    return Access::Unknown;
}

void OnFault(int signal, siginfo_t *info, void *context)
{
    // Only a fault the processor raised counts (si_code > 0), not the same
    // signal sent by another process.
    if (Guard *guard = Active; guard && info->si_code > 0) {
        Active = nullptr;
        Noted = {signal, info->si_code, InstructionAddress(context), std::uintptr_t(info->si_addr),
                 AccessKind(signal, context)};
        siglongjmp(guard->Return, 1);
    }

    // Not ours: whoever handled the signal before does, as if we were not here.
    const struct sigaction &previous = Previous[Slot(signal)];
    if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction) {
        previous.sa_sigaction(signal, info, context);
        return;
    }
    if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
        return;
    }
    // The default action: the faulting instruction runs again on return and
    // ends the process; a signal sent by another process is raised again.
    struct sigaction standard = {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    sigaction(signal, &standard, nullptr);
    if (info->si_code <= 0)
        raise(signal);
}

void InstallHandler()
{
    struct sigaction action = {};
    action.sa_sigaction = OnFault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (const int signal : CaughtSignals)
        sigaction(signal, &action, &Previous[Slot(signal)]);
}

std::string Hex(std::uintptr_t address)
{
    char text[2 + 2 * sizeof address + 1];
    std::snprintf(text, sizeof text, "0x%" PRIxPTR, address);
    return text;
}

std::string FaultName(const Fault &fault)
{
    switch (fault.Signal) {
    case SIGSEGV:
        return "Segmentation fault";
    case SIGBUS:
        return "Bus error";
    case SIGFPE:
        if (fault.Code == FPE_INTDIV)
            return "Integer divide by zero";
        if (fault.Code == FPE_INTOVF)
            return "Integer overflow";
        return "Floating-point exception";
    default:
        return fault.Code == ILL_PRVOPC ? "Privileged instruction" : "Illegal instruction";
    }
}

// The file name, without its folder, of the loaded object that holds the address.
std::string ModuleName(std::uintptr_t address)
{
    Dl_info found;
    if (!address || !dladdr(reinterpret_cast<void *>(address), &found) || !found.dli_fname)
        return {};
    const std::string path = found.dli_fname;
    return path.substr(path.find_last_of('/') + 1);
}

std::string Describe(const Fault &fault)
{
    std::string message = FaultName(fault) + " at address " + Hex(fault.Instruction);
    if (const std::string module = ModuleName(fault.Instruction); !module.empty())
        message += " in module '" + module + '\'';
    message += '.';
    if (fault.Signal == SIGSEGV || fault.Signal == SIGBUS) {
        const char *what = fault.Kind == Access::Read        ? "Read"
                           : fault.Kind == Access::Write     ? "Write"
                           : fault.Kind == Access::Execution ? "Execution"
                                                             : "Access";
        message += std::string(" ") + what + " of address " + Hex(fault.DataAddress) + '.';
    }
    return message;
}

} // namespace

namespace detail {

void RunCatchingFaults(void (*body)(void *), void *context)
{
    static std::once_flag installed;
    std::call_once(installed, InstallHandler);

    Guard guard;
    Guard *const outer = Active;
    // The signal mask is not saved, which would cost a system call per call;
    // after a fault the one signal the handler blocked is unblocked instead.
    if (sigsetjmp(guard.Return, 0) == 0) {
        Active = &guard;
        body(context);
        Active = outer;
        return;
    }
    Active = outer;
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, Noted.Signal);
    pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);
    throw EExternal(Describe(Noted));
}

} // namespace detail
} // namespace platform
