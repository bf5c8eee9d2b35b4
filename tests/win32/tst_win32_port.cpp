// Read and Write through the Windows window, with what reached the simulated
// device.
#include "WinFixture.h"

using namespace wintest;

namespace {

// Brings a test to the state "Detected." with an empty log, and takes it down again. A test that
// needs another start, such as one that stops before Detect, has to set itself up by hand.
struct Linked {
    SimulatorControl Simulator;
    std::unique_ptr<WindowFixture> Window;

    explicit Linked(const SimulatorControl::Settings &settings = {})
    {
        // The settings are in place before Link and Detect, so that they count for detection too.
        Simulator.Configure(settings);
        InstallLibrary(L"Simulator.dll");
        Window = std::make_unique<WindowFixture>();
        Window->Link();
        Window->Detect();
        REQUIRE(Window->Status() == L"Detected.");
        // Whatever Link and Detect logged is dropped, so a test can compare the whole log with its
        // own calls.
        Simulator.ClearLog();
    }
    ~Linked()
    {
        // The window goes before the library file, because Windows does not remove a file that is
        // still loaded as a library. Members are destroyed only after this body has run, hence the
        // explicit reset.
        Window.reset();
        RemoveLibrary();
    }
};

std::wstring Wide(const std::string &text)
{
    return winapp::Widen(text);
}

} // namespace

TEST_SUITE("port")
{
    TEST_CASE("Write sends the low 16 bits in both words")
    {
        struct Row {
            const char *Text, *Sent;
        };
        // It is the value that counts, not the number of digits: 12345 is cut to its low 16 bits,
        // 2345, and sixteen digits pass because the leading zeros add nothing.
        const Row rows[] = {
            {"0000", "0000 0000"}, {"1234", "1234 1234"}, {"beef", "BEEF BEEF"},
            {"7", "0007 0007"},    {"12345", "2345 2345"}, {"FFFFFFFF", "FFFF FFFF"},
            {"000000000000ABCD", "ABCD ABCD"},
        };
        for (const Row &row : rows) {
            INFO(std::string(row.Text));
            Linked linked;
            linked.Window->Write(Wide(row.Text));
            CHECK(linked.Window->Status() == L"Write OK.");
            // Comparing the whole log also shows that there was just one call, to device 0, which
            // returned 0.
            CHECK(linked.Simulator.Log() == std::vector<std::string>{std::string("DIO_WriteAll 0 ") + row.Sent + " -> 0"});
            // The edit keeps what was typed: "7" does not turn into "0007".
            CHECK(Text(linked.Window->Form().WriteEdit) == Wide(row.Text));
        }
    }

    TEST_CASE("a value that is no hexadecimal number is reported, and nothing is sent")
    {
        // Blanks, a sign and a prefix are refused as well as wrong letters. "123456789" has only
        // valid digits but needs 33 bits, one more than the largest accepted value, FFFFFFFF.
        for (const char *text : {"", " 12", "12 ", "-1", "0x12", "123456789", "12G4", "\xc3\xa9"}) {
            INFO("'" << std::string(text) << "'");
            Linked linked;
            WindowFixture &window = *linked.Window;
            window.Write(Wide(text));
            const std::vector<SeenBox> boxes = window.TakeBoxes();
            REQUIRE(boxes.size() == 1);
            CHECK(boxes[0].Title == L"OstrelTest");
            // The message quotes the text behind a dollar sign, so the empty edit gives "'$' is
            // not a valid integer value."
            CHECK(boxes[0].Text == L"'$" + Wide(text) + L"' is not a valid integer value.");
            CHECK(boxes[0].ErrorIcon);
            CHECK(boxes[0].Owner == window.Form().Handle);
            CHECK(linked.Simulator.Log().empty());
            CHECK(window.Status() == L"Detected.");
            CHECK(Text(window.Form().WriteEdit) == Wide(text));

            // The refused value cost neither the link nor the detected device: a good one goes
            // through without a new Link or Detect.
            window.Write(L"1");
            CHECK(window.Status() == L"Write OK.");
        }
    }

    TEST_CASE("Read shows both words as four upper-case hexadecimal digits")
    {
        struct Row {
            const char *Inputs, *Shown;
        };
        const Row rows[] = {
            {"0000 0000", "0000 0000"}, {"00ff 1234", "00FF 1234"}, {"FFFF FFFF", "FFFF FFFF"}, {"0001 8000", "0001 8000"}};
        for (const Row &row : rows) {
            INFO(std::string(row.Inputs));
            Linked linked(SimulatorControl::Settings{{"inputs", row.Inputs}});
            linked.Window->Read();
            CHECK(linked.Window->Status() == L"Read OK.");
            CHECK(Text(linked.Window->Form().ReadEdit) == Wide(row.Shown));
            CHECK(linked.Simulator.Log() == std::vector<std::string>{std::string("DIO_ReadAll 0 -> 0 ") + row.Shown});
        }
    }

    TEST_CASE("Read gets back what was written on a loopback device")
    {
        Linked linked;
        // Write sends the one value in both words, so both words read back are C0DE, in upper case
        // although typed in lower.
        linked.Window->Write(L"c0de");
        linked.Window->Read();
        CHECK(Text(linked.Window->Form().ReadEdit) == L"C0DE C0DE");
    }

    TEST_CASE("refusals name the first missing precondition")
    {
        // Before lists the buttons to press first. "NoDevice" is no button but makes the simulator
        // lose its device at that point.
        struct Row {
            const char *Name;
            std::vector<std::string> Before;
            const char *Command;
            const wchar_t *Status;
        };
        // In noDevice the first Detect succeeds and the second fails, so the rows using it show
        // that a failed Detect also takes back an earlier success.
        const std::vector<std::string> nothing, link{"Link"}, unlinked{"Link", "Detect", "Unlink"},
            noDevice{"Link", "Detect", "NoDevice", "Detect"};
        const Row rows[] = {
            {"read before Link", nothing, "Read", L"Not linked, can't read."},
            {"write before Link", nothing, "Write", L"Not linked, can't write."},
            {"read after Unlink", unlinked, "Read", L"Not linked, can't read."},
            {"write after Unlink", unlinked, "Write", L"Not linked, can't write."},
            {"read before Detect", link, "Read", L"Not detected, can't read."},
            {"write before Detect", link, "Write", L"Not detected, can't write."},
            {"read after Detect failed", noDevice, "Read", L"Not detected, can't read."},
            {"write after Detect failed", noDevice, "Write", L"Not detected, can't write."},
        };
        SimulatorControl simulator;
        InstallLibrary(L"Simulator.dll");
        for (const Row &row : rows) {
            INFO(std::string(row.Name));
            // Configured anew for each row, since a row before may have taken the device away.
            simulator.Configure();
            WindowFixture window;
            for (const std::string &step : row.Before) {
                if (step == "NoDevice")
                    simulator.Configure({{"device", "none"}});
                else
                    window.Run(step);
            }
            // Set after the steps, so that finding this text unchanged shows that the refused
            // command did not touch the edit.
            SetWindowTextW(window.Form().ReadEdit, L"1111 2222");
            // A bad value to write must not matter: the refusal comes before the conversion.
            SetWindowTextW(window.Form().WriteEdit, L"not hex");
            simulator.ClearLog();
            window.Run(row.Command);
            CHECK(window.Status() == row.Status);
            CHECK(simulator.Log().empty());
            CHECK(window.TakeBoxes().empty());
            CHECK(Text(window.Form().ReadEdit) == L"1111 2222");
        }
        RemoveLibrary();
    }

    TEST_CASE("device errors show their code unsigned")
    {
        // The codes lie on both sides of the sign bit: as a signed number 2147483648 would show as
        // -2147483648, and 4294967295 as -1.
        for (const char *code : {"1", "2147483647", "2147483648", "4294967295"}) {
            INFO(std::string(code));
            // With read_error_after at 1 the first read succeeds and the second fails, so there is
            // a shown value that the failure could spoil.
            Linked linked(SimulatorControl::Settings{{"inputs", "1234 5678"}, {"read_error", code}, {"read_error_after", "1"}, {"write_error", code}});
            WindowFixture &window = *linked.Window;
            window.Read();
            CHECK(Text(window.Form().ReadEdit) == L"1234 5678");
            window.Read();
            CHECK(window.Status() == L"Error " + Wide(code) + L" reading.");
            CHECK(Text(window.Form().ReadEdit) == L"1234 5678");
            window.Write(L"0F0F");
            CHECK(window.Status() == L"Error " + Wide(code) + L" writing.");
            REQUIRE_FALSE(linked.Simulator.Log().empty());
            // Only the last entry is compared, as the two reads come before it in the log.
            CHECK(linked.Simulator.Log().back() == std::string("DIO_WriteAll 0 0F0F 0F0F -> ") + code);
        }
    }
}
