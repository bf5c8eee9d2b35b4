// A device library that faults inside its call, in the Windows window: the
// error report shows the fault with the platform's message, the rest of the
// handler does not run, the window goes on working, and polling stops before
// its one report. (That a fault outside a device call still ends the process is
// core_tests' to show, on every system.)
#include "WinFixture.h"

#include <regex>

using namespace wintest;
using namespace std::chrono_literals;

namespace {

const std::string Address = "[0-9A-F]{" + std::to_string(2 * sizeof(void *)) + "}";
const std::string Null = std::string(2 * sizeof(void *), '0');
const std::string Where = " at address " + Address + " in module 'KavroUSB\\.dll'\\.";
const std::string NullRead = "Access violation" + Where + " Read of address " + Null + "\\.";
const std::string NullWrite = "Access violation" + Where + " Write of address " + Null + "\\.";
const std::string DivideByZero = "Integer divide by zero" + Where;

void Faults(const char *entry, const char *kind, const char *after = "0")
{
    SetEnvironmentVariableA("FAULTING_ENTRY", entry);
    SetEnvironmentVariableA("FAULTING_KIND", kind);
    SetEnvironmentVariableA("FAULTING_AFTER", after);
}

void VerifyReport(const SeenBox &box, const std::string &pattern)
{
    CHECK(box.Title == L"OstrelTest");
    CHECK_MESSAGE(std::regex_match(Utf8(box.Text), std::regex(pattern)), Utf8(box.Text));
    CHECK(box.ErrorIcon);
    CHECK(box.Buttons == 1);
}

// After the fault the window works: Unlink, Link the simulated library, Read.
void VerifyWorksAfterwards(WindowFixture &window)
{
    Faults("", "");
    window.Unlink();
    CHECK(window.Status() == L"Unlinked.");
    InstallLibrary(L"Simulator.dll"); // a loaded library cannot be replaced
    window.Link();
    window.Detect();
    window.Read();
    CHECK(window.Status() == L"Read OK.");
    CHECK(Text(window.Form().ReadEdit) == L"0000 0000");
}

// Whether polling was still on each time a message box came up.
class PollingAtReport {
public:
    explicit PollingAtReport(TMainForm &form) : Hook(SetWindowsHookExW(WH_CBT, &CbtProc, nullptr, GetCurrentThreadId()))
    {
        Form = &form;
        Seen.clear();
    }
    ~PollingAtReport() { UnhookWindowsHookEx(Hook); }
    static inline std::vector<bool> Seen;

private:
    HHOOK Hook;
    static inline TMainForm *Form = nullptr;

    static LRESULT CALLBACK CbtProc(int code, WPARAM wParam, LPARAM lParam)
    {
        wchar_t className[32] = {};
        if (code == HCBT_ACTIVATE && GetClassNameW(reinterpret_cast<HWND>(wParam), className, 32)
            && std::wstring(className) == L"#32770") {
            Seen.push_back(Checked(Form->ReadCheck) || Form->ReadTime.Enabled());
            Form->ReadTime.SetEnabled(false); // a box per tick would pile up; the test fails on Seen instead
        }
        return CallNextHookEx(nullptr, code, wParam, lParam);
    }
};

} // namespace

TEST_SUITE("a faulting device library")
{
    TEST_CASE("a fault in each entry point is reported and the window goes on")
    {
        struct Row {
            const char *Entry;
            const char *Button;
            const wchar_t *Status; // as before the click: the handler never reached it
        };
        const Row entries[] = {
            {"ResolveDeviceIndex", "Detect", L"Linked."},
            {"DIO_ReadAll", "Read", L"Detected."},
            {"DIO_WriteAll", "Write", L"Detected."},
        };
        const std::pair<const char *, std::string> kinds[] = {
            {"read", NullRead}, {"write", NullWrite}, {"divide", DivideByZero}};
        for (const Row &row : entries) {
            for (const auto &[kind, message] : kinds) {
                const std::string name = std::string(kind) + " in " + row.Entry;
                INFO(name);
                Faults(row.Entry, kind);
                InstallLibrary(L"Faulting.dll");
                WindowFixture window;
                SetWindowTextW(window.Form().WriteEdit, L"12ab");
                window.Link();
                if (std::string(row.Button) != "Detect")
                    window.Detect();
                REQUIRE(window.Status() == row.Status);

                window.Run(row.Button);
                const std::vector<SeenBox> boxes = window.TakeBoxes();
                REQUIRE(boxes.size() == 1);
                VerifyReport(boxes[0], message);
                CHECK(window.Status() == row.Status);
                CHECK(Text(window.Form().ReadEdit).empty());
                VerifyWorksAfterwards(window);
            }
        }
    }

    TEST_CASE("a tick whose read faults stops polling before its one report")
    {
        Faults("DIO_ReadAll", "read", "20");
        InstallLibrary(L"Faulting.dll");
        WindowFixture window;
        window.Link();
        window.Detect();
        PollingAtReport polling(window.Form());
        window.Click(window.Form().ReadCheck);

        std::vector<SeenBox> boxes;
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (boxes.empty() && std::chrono::steady_clock::now() < end) {
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
            Pump();
            boxes = window.TakeBoxes();
        }
        REQUIRE(boxes.size() == 1);
        VerifyReport(boxes[0], NullRead);
        PumpFor(200ms); // another box meanwhile fails the test, named
        CHECK(PollingAtReport::Seen == std::vector<bool>{false});
        CHECK_FALSE(Checked(window.Form().ReadCheck));
        CHECK_FALSE(window.Form().ReadTime.Enabled());
        // The twentieth call, the last that succeeded, is what ReadEdit shows.
        CHECK(Text(window.Form().ReadEdit) == L"0014 0014");
        CHECK(window.Status() == L"Detected.");
        VerifyWorksAfterwards(window);
    }
}
