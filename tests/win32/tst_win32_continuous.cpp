// Continuous reading in the Windows window: the Read box, the timer it drives,
// how each failing tick reports its reason and stops the polling, one tick at a
// time in the queue, a stall caught up with one tick, a stopped timer that
// wakes nobody, and ReadEdit's updates paced to the display.
#include "Exceptions.h"
#include "WinFixture.h"

#include <mmsystem.h>

#include <atomic>
#include <cstring>
#include <list>

using namespace wintest;
using namespace std::chrono_literals;

namespace {

// The slot of this executable's import table through which its code calls
// `function` of `module`, or null.
void **ImportSlot(const char *module, const char *function)
{
    auto *base = reinterpret_cast<BYTE *>(GetModuleHandleW(nullptr));
    const auto *headers = reinterpret_cast<const IMAGE_NT_HEADERS *>(
        base + reinterpret_cast<const IMAGE_DOS_HEADER *>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY &imports = headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto *library = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR *>(base + imports.VirtualAddress); library->Name;
         ++library) {
        if (_stricmp(reinterpret_cast<const char *>(base + library->Name), module) != 0)
            continue;
        auto *name = reinterpret_cast<IMAGE_THUNK_DATA *>(base + library->OriginalFirstThunk);
        auto *slot = reinterpret_cast<IMAGE_THUNK_DATA *>(base + library->FirstThunk);
        for (; name->u1.AddressOfData; ++name, ++slot) {
            if (IMAGE_SNAP_BY_ORDINAL(name->u1.Ordinal))
                continue;
            const auto *byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME *>(base + name->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char *>(byName->Name), function) == 0)
                return reinterpret_cast<void **>(&slot->u1.Function);
        }
    }
    return nullptr;
}

// Sits in the executable's import of timeSetEvent, through which the window's
// timer starts, and stands between the multimedia timers started meanwhile and
// their callbacks, in whichever thread those run. It counts the expirations:
// the window's thread may never hear of a timer whose ticks are held back while
// one is pending, but the process still wakes up for each of them. And it can
// hold expirations back, as if the next were still to come, and let them
// through one at a time, so that what reaches the window's queue is known.
class MultimediaExpirations {
public:
    MultimediaExpirations()
    {
        Slot = ImportSlot("winmm.dll", "timeSetEvent");
        REQUIRE_MESSAGE(Slot, "timeSetEvent is not imported from winmm.dll");
        Original = reinterpret_cast<decltype(&timeSetEvent)>(*Slot);
        Replace(reinterpret_cast<void *>(&CountingSetEvent));
    }
    ~MultimediaExpirations()
    {
        Replace(reinterpret_cast<void *>(Original));
        Allowance.store(Unlimited);
    }
    MultimediaExpirations(const MultimediaExpirations &) = delete;
    MultimediaExpirations &operator=(const MultimediaExpirations &) = delete;

    // The expirations since the last call, delivered or held back.
    static int Take() { return Count.exchange(0); }
    // From now on expirations reach no callback.
    static void Hold() { Allowance.store(0); }
    // Lets the next expiration through to its callback and waits until that
    // has returned.
    static void LetOneThrough()
    {
        const int delivered = Delivered.load();
        Allowance.store(1);
        for (int waited = 0; Delivered.load() == delivered; ++waited) {
            REQUIRE_MESSAGE(waited < 10'000, "the timer stopped expiring");
            Sleep(1);
        }
    }

private:
    static constexpr int Unlimited = -1;
    struct Started {
        LPTIMECALLBACK Callback;
        DWORD_PTR User;
    };
    void **Slot = nullptr;
    static inline decltype(&timeSetEvent) Original = nullptr;
    static inline std::atomic<int> Count{0};
    static inline std::atomic<int> Delivered{0};
    static inline std::atomic<int> Allowance{Unlimited};
    // Each started timer's callback and data; kept for the process's lifetime,
    // as a timer that was never killed may still call.
    static inline std::list<Started> Timers;

    void Replace(void *function)
    {
        DWORD protection;
        REQUIRE(VirtualProtect(Slot, sizeof(void *), PAGE_READWRITE, &protection));
        *Slot = function;
        VirtualProtect(Slot, sizeof(void *), protection, &protection);
    }
    static MMRESULT WINAPI CountingSetEvent(UINT delay, UINT resolution, LPTIMECALLBACK callback, DWORD_PTR user,
                                            UINT flags)
    {
        if (flags & (TIME_CALLBACK_EVENT_SET | TIME_CALLBACK_EVENT_PULSE))
            return Original(delay, resolution, callback, user, flags);
        Started &started = Timers.emplace_back(Started{callback, user});
        return Original(delay, resolution, &CountingTick, reinterpret_cast<DWORD_PTR>(&started), flags);
    }
    static void CALLBACK CountingTick(UINT id, UINT message, DWORD_PTR user, DWORD_PTR first, DWORD_PTR second)
    {
        Count.fetch_add(1);
        int allowed = Allowance.load();
        while (allowed != Unlimited) {
            if (allowed == 0)
                return;
            if (Allowance.compare_exchange_weak(allowed, allowed - 1))
                break;
        }
        const Started &started = *reinterpret_cast<const Started *>(user);
        started.Callback(id, message, started.User, first, second);
        Delivered.fetch_add(1);
    }
};

// Handles what waits in this thread's queue, and what that handling posts at
// once, without waiting for anything more; returns the number of messages.
int Drain(HWND window)
{
    MSG message;
    int messages = 0;
    while (messages < 10'000 && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        winapp::Dispatch(window, message);
        ++messages;
    }
    return messages;
}

// A window on the simulated device, watching what the status line said each
// time the box was unchecked.
struct Polling {
    SimulatorControl Simulator;
    std::unique_ptr<WindowFixture> Window;

    explicit Polling(const SimulatorControl::Settings &settings = {})
    {
        Simulator.Configure(settings);
        InstallLibrary(L"Simulator.dll");
        Window = std::make_unique<WindowFixture>();
    }
    ~Polling()
    {
        Window.reset();
        RemoveLibrary();
    }
    TMainForm &Form() { return Window->Form(); }

    void LinkAndDetect()
    {
        Window->Link();
        Window->Detect();
        REQUIRE(Window->Status() == L"Detected.");
        Simulator.ClearLog();
    }
    void Start()
    {
        SendMessageW(Form().ReadCheck, BM_CLICK, 0, 0);
        REQUIRE(Checked(Form().ReadCheck));
        REQUIRE(Form().ReadTime.Enabled());
    }
    // Starts polling on this timer source alone.
    void StartOn(winapp::TTimer::Source source)
    {
        struct AnySourceAgain {
            ~AnySourceAgain() { winapp::TTimer::AllowSources(winapp::TTimer::AnySource); }
        } afterwards;
        winapp::TTimer::AllowSources(source);
        Start();
        REQUIRE(Form().ReadTime.ActiveSource() == source);
    }
    bool ReadsReach(int reads)
    {
        return PumpUntil([&] { return Simulator.Reads() >= reads; });
    }
    // Polling has stopped for good: the box is clear, the timer off, and the
    // device sees no further read however long we wait.
    void VerifyStopped()
    {
        CHECK(PumpUntil([&] { return !Checked(Form().ReadCheck); }));
        CHECK_FALSE(Form().ReadTime.Enabled());
        const int reads = Simulator.Reads();
        PumpFor(30ms);
        CHECK(Simulator.Reads() == reads);
    }
};

} // namespace

TEST_SUITE("continuous read")
{
    TEST_CASE("the box is the only switch of the timer, from code as from a click")
    {
        Polling polling;
        TMainForm &form = polling.Form();
        SendMessageW(form.ReadCheck, BM_CLICK, 0, 0);
        CHECK(form.ReadTime.Enabled());
        SendMessageW(form.ReadCheck, BM_CLICK, 0, 0);
        CHECK_FALSE(form.ReadTime.Enabled());
    }

    TEST_CASE("the first tick that cannot read reports why and unchecks the box")
    {
        struct Row {
            const char *Name;
            std::vector<std::string> Before;
            const wchar_t *Status;
        };
        const Row rows[] = {
            {"before Link", {}, L"Not linked, can't read."},
            {"after Link, before Detect", {"Link"}, L"Not detected, can't read."},
            {"after Unlink", {"Link", "Detect", "Unlink"}, L"Not linked, can't read."},
        };
        for (const Row &row : rows) {
            INFO(std::string(row.Name));
            Polling polling;
            for (const std::string &step : row.Before)
                polling.Window->Run(step);
            polling.Simulator.ClearLog();
            polling.Start();
            polling.VerifyStopped();
            CHECK(polling.Window->Status() == row.Status);
            CHECK(polling.Simulator.Reads() == 0);
        }
    }

    TEST_CASE("successful ticks keep the read value current and the status alone")
    {
        Polling polling(SimulatorControl::Settings{{"inputs", "counter"}});
        polling.LinkAndDetect();
        polling.Start();
        CHECK(polling.ReadsReach(20));
        CHECK(polling.Window->Status() == L"Detected.");
        CHECK(Checked(polling.Form().ReadCheck));

        // Unchecked by hand: the value shown at once is the device's latest.
        polling.Window->Click(polling.Form().ReadCheck);
        const std::vector<std::string> log = polling.Simulator.Log();
        REQUIRE(log.back().rfind("DIO_ReadAll 0 -> 0 ", 0) == 0);
        CHECK(Utf8(Text(polling.Form().ReadEdit)) == log.back().substr(19));
        CHECK(polling.Window->Status() == L"Detected.");
        polling.VerifyStopped();
    }

    TEST_CASE("a device that starts failing stops the polling at the first failure")
    {
        Polling polling(SimulatorControl::Settings{{"inputs", "counter"}, {"read_error", "2147483648"}, {"read_error_after", "5"}});
        polling.LinkAndDetect();
        polling.Start();
        polling.VerifyStopped();
        CHECK(polling.Window->Status() == L"Error 2147483648 reading.");
        CHECK(Text(polling.Form().ReadEdit) == L"0005 0000"); // the last good reading, shown at once
        const std::vector<std::string> log = polling.Simulator.Log();
        CHECK(log.size() == 6);
        CHECK(log.back() == "DIO_ReadAll 0 -> 2147483648");
    }

    TEST_CASE("Link, Unlink and Detect reach the polling at its next tick")
    {
        struct Row {
            const char *Change;
            const wchar_t *Status;
        };
        const Row rows[] = {
            {"Unlink", L"Not linked, can't read."},
            {"Link", L"Not detected, can't read."},
            {"Link a text file", L"Not linked, can't read."},
            {"Detect none", L"Not detected, can't read."},
        };
        for (const Row &row : rows) {
            INFO(std::string(row.Change));
            // Found on PATH, so that a file in the program's folder can take
            // its place while it is loaded.
            LibraryOnPath onPath(L"Simulator.dll");
            Polling polling;
            RemoveLibrary();
            polling.LinkAndDetect();
            polling.Start();
            CHECK(polling.ReadsReach(3));
            const std::string change = row.Change;
            if (change == "Unlink" || change == "Link") {
                polling.Window->Run(change);
            } else if (change == "Link a text file") {
                InstallLibrary(L"NotALibrary.txt"); // before the library on PATH
                polling.Window->Link();
                CHECK(polling.Window->Status() == L"Error 193 loading library.");
            } else {
                polling.Simulator.Configure({{"device", "none"}});
                polling.Window->Detect();
                CHECK(polling.Window->Status() == L"Error 19 detecting.");
            }
            polling.VerifyStopped();
            CHECK(polling.Window->Status() == row.Status);
        }
    }

    TEST_CASE("unchecking by hand stops the ticks and keeps what is shown")
    {
        Polling polling(SimulatorControl::Settings{{"inputs", "00ff 1234"}});
        polling.LinkAndDetect();
        polling.Start();
        CHECK(PumpUntil([&] { return Text(polling.Form().ReadEdit) == L"00FF 1234"; }));
        polling.Window->Click(polling.Form().ReadCheck);
        polling.VerifyStopped();
        CHECK(Text(polling.Form().ReadEdit) == L"00FF 1234");
        CHECK(polling.Window->Status() == L"Detected.");
    }

    TEST_CASE("once the box is unchecked by hand, the timer no longer wakes the idle program")
    {
        MultimediaExpirations expirations;
        Polling polling(SimulatorControl::Settings{{"inputs", "counter"}});
        polling.LinkAndDetect();
        polling.StartOn(winapp::TTimer::Multimedia);
        CHECK(polling.ReadsReach(20));
        CHECK(expirations.Take() >= 20); // the count sees the window's timer

        polling.Window->Click(polling.Form().ReadCheck);
        REQUIRE_FALSE(Checked(polling.Form().ReadCheck));
        Pump();
        expirations.Take();
        polling.Simulator.ClearLog();
        // The window's thread idles as the program's loop does, for what would
        // be some 150 expirations of a running timer, or nine frames of the
        // read value's pacing; each return from the wait is a wake-up.
        int wakeUps = 0;
        const auto end = std::chrono::steady_clock::now() + 150ms;
        for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count() + 1;
            MsgWaitForMultipleObjects(0, nullptr, FALSE, DWORD(left), QS_ALLINPUT);
            ++wakeUps;
            Pump();
        }
        CHECK(expirations.Take() == 0);
        CHECK(wakeUps < 5);
        CHECK(polling.Simulator.Reads() == 0);
    }

    TEST_CASE("Read and Write clicks run between ticks")
    {
        Polling polling;
        polling.LinkAndDetect();
        polling.Start();
        CHECK(polling.ReadsReach(3));
        polling.Window->Write(L"a5a5");
        CHECK(polling.Window->Status() == L"Write OK.");
        // The loopback device now reads back what was written, tick after tick.
        CHECK(PumpUntil([&] { return Text(polling.Form().ReadEdit) == L"A5A5 A5A5"; }));
        polling.Window->Read();
        CHECK(polling.Window->Status() == L"Read OK.");
        CHECK(Checked(polling.Form().ReadCheck));
        const int reads = polling.Simulator.Reads();
        CHECK(polling.ReadsReach(reads + 3));
        CHECK(polling.Window->Status() == L"Read OK.");
    }

    TEST_CASE("without a timer the error is reported and the box stays checked")
    {
        Polling polling;
        polling.LinkAndDetect();
        winapp::TTimer::AllowSources(0);
        polling.Window->Click(polling.Form().ReadCheck);
        winapp::TTimer::AllowSources(winapp::TTimer::AnySource);
        const std::vector<SeenBox> boxes = polling.Window->TakeBoxes();
        REQUIRE(boxes.size() == 1);
        CHECK(boxes[0].Title == L"OstrelTest");
        CHECK(boxes[0].Text == L"Not enough timers available.");
        CHECK(Checked(polling.Form().ReadCheck));
        CHECK_FALSE(polling.Form().ReadTime.Enabled());
        PumpFor(20ms);
        CHECK(polling.Simulator.Reads() == 0);

        // Unchecking and checking again tries once more.
        polling.Window->Click(polling.Form().ReadCheck);
        polling.Start();
        CHECK(polling.ReadsReach(3));
    }

    TEST_CASE("every timer source ticks")
    {
        struct Row {
            const char *Name;
            unsigned Source;
        };
        const Row rows[] = {
            {"multimedia timer", winapp::TTimer::Multimedia},
            {"high-resolution waitable timer", winapp::TTimer::HighResolutionWaitable},
            {"waitable timer", winapp::TTimer::Waitable},
        };
        for (const Row &row : rows) {
            INFO(std::string(row.Name));
            Polling polling;
            polling.LinkAndDetect();
            winapp::TTimer::AllowSources(row.Source);
            polling.Window->Click(polling.Form().ReadCheck);
            winapp::TTimer::AllowSources(winapp::TTimer::AnySource);
            const std::vector<SeenBox> boxes = polling.Window->TakeBoxes();
            if (!boxes.empty()) {
                // The system offers no such timer (Wine has no high-resolution
                // waitable timer): the report says so, as for no timer at all.
                MESSAGE(row.Name << " is not available here");
                CHECK(boxes[0].Text == L"Not enough timers available.");
                continue;
            }
            CHECK(polling.Form().ReadTime.ActiveSource() == row.Source);
            CHECK(polling.ReadsReach(20));
            polling.Window->Click(polling.Form().ReadCheck);
            polling.VerifyStopped();
        }
    }

    TEST_CASE("a slow device builds no backlog: one tick waits in the queue at most")
    {
        Polling polling(SimulatorControl::Settings{{"latency_us", "5000"}});
        polling.LinkAndDetect();
        polling.Start();
        CHECK(polling.ReadsReach(2));
        // Nobody handles the queue for a while, as during a slow device call.
        Sleep(60);
        MSG message;
        std::vector<MSG> ticks;
        while (PeekMessageW(&message, polling.Form().Handle, WM_APP + 1, WM_APP + 1, PM_REMOVE))
            ticks.push_back(message);
        CHECK(ticks.size() == 1);
        for (MSG &tick : ticks)
            DispatchMessageW(&tick);
        // The ticks go on after it.
        const int reads = polling.Simulator.Reads();
        CHECK(polling.ReadsReach(reads + 2));
    }

    TEST_CASE("a slow device starves neither the user's input nor the repaints")
    {
        Polling polling(SimulatorControl::Settings{{"latency_us", "5000"}});
        polling.LinkAndDetect();
        polling.Start();
        CHECK(polling.ReadsReach(2));
        HWND edit = polling.Form().ReadEdit;
        InvalidateRect(edit, nullptr, TRUE);
        CHECK(PumpUntil([&] { return !GetUpdateRect(edit, nullptr, FALSE); }, 2s));

        // Space on the focused box, typed while the ticks go on: it unchecks it.
        REQUIRE(Checked(polling.Form().ReadCheck));
        SetFocus(polling.Form().ReadCheck);
        INPUT keys[2] = {};
        keys[0].type = keys[1].type = INPUT_KEYBOARD;
        keys[0].ki.wVk = keys[1].ki.wVk = VK_SPACE;
        keys[1].ki.dwFlags = KEYEVENTF_KEYUP;
        REQUIRE(SendInput(2, keys, sizeof(INPUT)) == 2);
        CHECK(PumpUntil([&] { return !Checked(polling.Form().ReadCheck); }, 2s));
    }

    TEST_CASE("a slow device's ticks follow each other at once, and the read value still shows each frame")
    {
        Polling polling(SimulatorControl::Settings{{"inputs", "counter"}, {"latency_us", "3000"}});
        polling.LinkAndDetect();
        polling.Start();
        // The frame timer (a WM_TIMER, which comes after posted messages) gets
        // its turn: the value shown moves on while the ticks go on.
        std::vector<std::wstring> shown{Text(polling.Form().ReadEdit)};
        CHECK(PumpUntil([&] {
            if (Text(polling.Form().ReadEdit) != shown.back())
                shown.push_back(Text(polling.Form().ReadEdit));
            return shown.size() >= 4;
        }, 3s));
        CHECK(Checked(polling.Form().ReadCheck));
    }

    TEST_CASE("after the window's thread was held up, the ticks that came due meanwhile make one tick")
    {
        MultimediaExpirations expirations;
        Polling polling;
        polling.LinkAndDetect();
        polling.StartOn(winapp::TTimer::Multimedia);
        CHECK(polling.ReadsReach(3));
        // The window's thread is busy elsewhere for some fifty expirations.
        expirations.Take();
        Sleep(50);
        expirations.Hold();
        CHECK(expirations.Take() >= 10);
        // Then it handles its queue, and the timer's next expirations come one
        // at a time, each once the queue has run dry. Each may bring one tick:
        // what came due during the stall adds no more than the tick that was
        // pending and one catch-up tick.
        const int before = polling.Simulator.Reads();
        constexpr int next = 10;
        Drain(polling.Form().Handle);
        for (int expiration = 0; expiration < next; ++expiration) {
            expirations.LetOneThrough();
            Drain(polling.Form().Handle);
        }
        CHECK(polling.Simulator.Reads() - before <= next + 2);
        CHECK(Checked(polling.Form().ReadCheck));
    }

    TEST_CASE("unchecking drops a tick that waits in the queue")
    {
        Polling polling;
        polling.LinkAndDetect();
        polling.Start();
        CHECK(polling.ReadsReach(2));
        Sleep(10); // a tick is posted meanwhile
        const int reads = polling.Simulator.Reads();
        SendMessageW(polling.Form().ReadCheck, BM_CLICK, 0, 0);
        MSG message;
        CHECK_FALSE(PeekMessageW(&message, polling.Form().Handle, WM_APP + 1, WM_APP + 1, PM_NOREMOVE));
        Pump();
        CHECK(polling.Simulator.Reads() == reads);
    }
}

TEST_SUITE("paced read value")
{
    TEST_CASE("readings wait for the next frame; the latest one shows, a set text wins")
    {
        WindowFixture fixture;
        HWND edit = fixture.Form().ReadEdit;
        winapp::PacedText paced;
        paced.Attach(edit, fixture.Form().Handle, 77);
        // The frame timer's WM_TIMER goes to this pacer, not to the window's own.
        const auto pumpUntil = [&](const std::function<bool()> &condition, std::chrono::milliseconds limit) {
            const auto end = std::chrono::steady_clock::now() + limit;
            while (!condition() && std::chrono::steady_clock::now() < end) {
                MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
                MSG message;
                while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                    if (message.message == WM_TIMER && message.wParam == 77)
                        paced.OnFrame();
                    else
                        winapp::Dispatch(fixture.Form().Handle, message);
                }
            }
            return condition();
        };

        paced.SetPaced(L"0001 0000"); // the first reading: no frame shown yet
        CHECK(Text(edit) == L"0001 0000");
        paced.SetPaced(L"0002 0000"); // within the frame: it waits
        paced.SetPaced(L"0003 0000");
        CHECK(Text(edit) == L"0001 0000");
        CHECK(pumpUntil([&] { return Text(edit) == L"0003 0000"; }, 1s)); // the latest, with the frame timer
        CHECK(paced.Updates() == 2);

        paced.SetPaced(L"0004 0000");
        paced.SetNow(L"1234 5678"); // Read: at once, and the waiting reading is forgotten
        CHECK(Text(edit) == L"1234 5678");
        pumpUntil([] { return false; }, 100ms);
        CHECK(Text(edit) == L"1234 5678");

        paced.SetPaced(L"0005 0000");
        paced.Flush(); // the timer stopped: at once
        CHECK(Text(edit) == L"0005 0000");
        const auto updates = paced.Updates();
        pumpUntil([] { return false; }, 50ms);
        paced.SetPaced(L"0005 0000"); // the same reading again: no update
        paced.Flush();
        CHECK(paced.Updates() == updates);

        // What the user typed is replaced by the next reading, even an equal one.
        SetWindowTextW(edit, L"typed");
        paced.ControlEdited();
        paced.SetPaced(L"0005 0000");
        paced.Flush();
        CHECK(Text(edit) == L"0005 0000");
    }
}
