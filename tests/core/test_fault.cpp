// A device library that faults inside its call: the command ends with EExternal
// and the platform's message, the rest of the handler does not run, polling
// stops first, and the link works afterwards. A fault in the program's own code
// still ends the process.
#include "DeviceFault.h"
#include "DeviceLink.h"
#include "EntryPointCall.h"
#include "Support.h"

#include <doctest/doctest.h>

#include <regex>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace testing;

namespace {

// The message the platform gives each kind of fault in the library, as a pattern.
#ifdef _WIN32
const std::string Address = "[0-9A-F]{" + std::to_string(2 * sizeof(void *)) + "}";
const std::string Null = std::string(2 * sizeof(void *), '0');
const std::string Module = " in module 'KavroUSB\\.dll'\\.";
const std::string NullRead = "Access violation at address " + Address + Module + " Read of address " + Null + "\\.";
const std::string NullWrite = "Access violation at address " + Address + Module + " Write of address " + Null + "\\.";
const std::string DivideByZero = "Integer divide by zero at address " + Address + Module;
const std::string Illegal = "Illegal instruction at address " + Address + Module;
const std::string CallToNull = "Access violation at address " + Null + "\\. Execution of address " + Null + "\\.";
#else
const std::string Address = "0x[0-9a-f]+";
const std::string Module = " in module 'KavroUSB\\.dll'\\.";
const std::string NullRead = "Segmentation fault at address " + Address + Module + " Read of address 0x0\\.";
const std::string NullWrite = "Segmentation fault at address " + Address + Module + " Write of address 0x0\\.";
const std::string DivideByZero = "Integer divide by zero at address " + Address + Module;
const std::string Illegal = "Illegal instruction at address " + Address + Module;
const std::string CallToNull = "Segmentation fault at address 0x0\\. Execution of address 0x0\\.";
#endif

struct FaultFixture {
    FakeForm Form;

    FaultFixture() { InstallLibrary(FixtureFile("Faulting")); }
    ~FaultFixture()
    {
        Faults("", "");
        core::UnlinkButtonClick(Form);
        RemoveLibrary();
    }
    static void Faults(const std::string &entry, const std::string &kind)
    {
        SetEnvironment("FAULTING_ENTRY", entry);
        SetEnvironment("FAULTING_KIND", kind);
    }
    // Clicks the control and returns the message of the EExternal it throws.
    std::string FaultOf(const std::string &control)
    {
        try {
            Form.Click(control);
        } catch (const platform::EExternal &fault) {
            return fault.what();
        }
        FAIL("no fault left " << control);
        return {};
    }
};

} // namespace

TEST_CASE_FIXTURE(FaultFixture, "a fault in each entry point leaves its handler with the platform's message")
{
    struct Row {
        const char *name;
        const char *entry;
        const char *kind;
        const char *control;
        std::vector<std::string> before; // the clicks that lead up to it
        std::string message;
        std::string status;              // the status line, which the handler never reached
    };
    const Row rows[] = {
        {"null read in ResolveDeviceIndex", "ResolveDeviceIndex", "read", "Detect", {"Link"}, NullRead, "Linked."},
        {"null write in ResolveDeviceIndex", "ResolveDeviceIndex", "write", "Detect", {"Link"}, NullWrite, "Linked."},
        {"divide by zero in ResolveDeviceIndex", "ResolveDeviceIndex", "divide", "Detect", {"Link"}, DivideByZero,
         "Linked."},
        {"null read in DIO_ReadAll", "DIO_ReadAll", "read", "Read", {"Link", "Detect"}, NullRead, "Detected."},
        {"null write in DIO_ReadAll", "DIO_ReadAll", "write", "Read", {"Link", "Detect"}, NullWrite, "Detected."},
        {"divide by zero in DIO_ReadAll", "DIO_ReadAll", "divide", "Read", {"Link", "Detect"}, DivideByZero,
         "Detected."},
        {"illegal instruction in DIO_ReadAll", "DIO_ReadAll", "illegal", "Read", {"Link", "Detect"}, Illegal,
         "Detected."},
        {"call to address 0 in DIO_ReadAll", "DIO_ReadAll", "call", "Read", {"Link", "Detect"}, CallToNull,
         "Detected."},
        {"null read in DIO_WriteAll", "DIO_WriteAll", "read", "Write", {"Link", "Detect"}, NullRead, "Detected."},
        {"null write in DIO_WriteAll", "DIO_WriteAll", "write", "Write", {"Link", "Detect"}, NullWrite, "Detected."},
        {"divide by zero in DIO_WriteAll", "DIO_WriteAll", "divide", "Write", {"Link", "Detect"}, DivideByZero,
         "Detected."},
    };
    for (const Row &row : rows) {
        INFO(std::string(row.name));
        core::UnlinkButtonClick(Form);
        Form = FakeForm();
        Faults(row.entry, row.kind);
        for (const std::string &control : row.before)
            Form.Click(control);
        Form.Events.clear();

        // Twice: a fault leaves the next call guarded as the first was.
        for (int round = 0; round < 2; ++round) {
            const std::string message = FaultOf(row.control);
            CHECK_MESSAGE(std::regex_match(message, std::regex(row.message)), message);
            CHECK(Form.Status == row.status);
            CHECK(LinkIsConsistent());
        }
        CHECK(Form.ReadEdit.empty());

        // The link as the handler left it: Unlink, Link again, and the device
        // answers once the library stops faulting.
        Faults("", "");
        for (const char *control : {"Unlink", "Link", "Detect", "Read"})
            Form.Click(control);
        CHECK(Form.Status == "Read OK.");
        CHECK(Form.ReadEdit == "0001 0001");
    }
}

TEST_CASE_FIXTURE(FaultFixture, "a tick whose read faults stops polling before the fault leaves it")
{
    Form.Click("Link");
    Form.Click("Detect");
    Form.Click("Check");
    Form.Click("Tick");
    Faults("DIO_ReadAll", "read");
    Form.Events.clear();

    const std::string message = FaultOf("Tick");
    CHECK_MESSAGE(std::regex_match(message, std::regex(NullRead)), message);
    CHECK_FALSE(Form.ReadCheck);
    CHECK_FALSE(Form.ReadTime);
    CHECK(Form.Events == std::vector<std::string>{"check off", "timer off"});
    CHECK(Form.Status == "Detected.");
}

namespace {

// Makes one guarded call of the simulated library, so the fault handling is
// installed, then faults in this program's own code.
[[noreturn]] void FaultOutsideDeviceCall()
{
    InstallLibrary(SimulatorFile());
    core::LoadAndBind();
    core::DetectDevice();
    // A bad address other than null, which the undefined-behaviour
    // sanitizer would report before the processor faults.
    volatile int *volatile nowhere = reinterpret_cast<int *>(16);
    *nowhere = 1;
    std::abort();
}

#ifndef _WIN32
// The exit status of a child whose own SIGSEGV handler ran.
constexpr int OwnHandlerStatus = 42;

void OnOwnFault(int)
{
    _exit(OwnHandlerStatus);
}
#endif

} // namespace

TEST_CASE("a fault in the program's own code still ends the process")
{
#ifdef _WIN32
    if (GetEnvironmentVariableA("OSTREL_FAULT_OUTSIDE", nullptr, 0)) {
        SetErrorMode(SEM_NOGPFAULTERRORBOX); // no crash dialog: the parent reads the status
        FaultOutsideDeviceCall();
    }
    char program[MAX_PATH];
    REQUIRE(GetModuleFileNameA(nullptr, program, MAX_PATH));
    std::string command = std::string("\"") + program + "\" --test-case=\"a fault in the program's own code*\"";
    SetEnvironmentVariableA("OSTREL_FAULT_OUTSIDE", "1");
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    const BOOL started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                        &startup, &child);
    SetEnvironmentVariableA("OSTREL_FAULT_OUTSIDE", nullptr);
    REQUIRE(started);
    // At most 30 s: a fault handled by returning to the faulting instruction
    // would repeat for ever.
    const bool ended = WaitForSingleObject(child.hProcess, 30000) == WAIT_OBJECT_0;
    if (!ended)
        TerminateProcess(child.hProcess, 1);
    DWORD status = 0;
    GetExitCodeProcess(child.hProcess, &status);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    CHECK_MESSAGE(ended, "the process did not end");
    CHECK(status == DWORD(EXCEPTION_ACCESS_VIOLATION));
#else
    // Each case in a process of its own, started afresh, so that its first
    // guarded call is its own and comes after its handler, if any, is in place.
    if (const char *mode = std::getenv("OSTREL_FAULT_OUTSIDE")) {
        if (std::string(mode) == "own handler") {
            struct sigaction own = {};
            own.sa_handler = OnOwnFault;
            sigemptyset(&own.sa_mask);
            sigaction(SIGSEGV, &own, nullptr);
        }
        FaultOutsideDeviceCall();
    }
    // A fault outside the guarded calls goes where it would go without the
    // guard: to the handler the program installed before, or else to the
    // default action (under AddressSanitizer, its handler, installed first).
    for (const char *mode : {"default action", "own handler"}) {
        CAPTURE(mode);
        const pid_t child = fork();
        REQUIRE(child >= 0);
        if (child == 0) {
            setenv("OSTREL_FAULT_OUTSIDE", mode, 1);
            execl("/proc/self/exe", "core_tests", "--test-case=a fault in the program's own code*", nullptr);
            _exit(127);
        }
        // At most 10 s: a fault handled by returning to the faulting instruction
        // would repeat for ever.
        int status = 0;
        pid_t ended = 0;
        for (int wait = 0; wait < 1000 && ended == 0; ++wait) {
            ended = waitpid(child, &status, WNOHANG);
            if (ended == 0)
                usleep(10000);
        }
        if (ended == 0) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        REQUIRE_MESSAGE(ended == child, "the process did not end");
        if (std::string(mode) == "own handler") {
            CHECK_MESSAGE((WIFEXITED(status) && WEXITSTATUS(status) == OwnHandlerStatus),
                          "the program's own handler did not run: status " << status);
            continue;
        }
#if defined(__SANITIZE_ADDRESS__)
        CHECK((WIFEXITED(status) && WEXITSTATUS(status) != 0));
#else
        CHECK_MESSAGE((WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV), "status " << status);
#endif
    }
#endif
}
