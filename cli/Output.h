// Output: the text a command writes, gathered and written to a file or to
// standard output at once, with the first failure to write kept. On a
// terminal, text that waits for a chance to flush is written at once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace cli {

// Whether a file name on the command line names standard output: "-", as
// wherever the program writes a file.
inline bool NamesStandardOutput(const std::string &path)
{
    return path == "-";
}

// Text gathered for a file or standard output. Flush writes it out; a failure
// is kept, and every later flush fails too.
class Output {
public:
    // Standard output when the path is empty or "-"; otherwise the file,
    // opened for writing here and closed by Close or the destructor. A file
    // that cannot be opened is a failure from the start.
    explicit Output(const std::string &path = {});
    ~Output();
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    std::string &Text() { return Buffer; }
    bool Pending() const { return !Buffer.empty(); }

    // The text, gathered at timeUs: the time of the oldest text not yet
    // written is kept for FlushBefore.
    std::string &TextAt(std::int64_t timeUs)
    {
        if (Buffer.empty())
            OldestUs = timeUs;
        return Buffer;
    }
    // Flushes when waiting to nextUs, the next chance to flush, would leave the
    // oldest text unwritten for a second or more, and on a terminal always, so
    // that whoever watches sees each line as it comes; false after any failure.
    bool FlushBefore(std::int64_t nextUs)
    {
        constexpr std::int64_t MaxWaitUs = 1000000;
        return !Pending() || (!Terminal && nextUs - OldestUs < MaxWaitUs) || Flush();
    }

    bool Failed() const { return Failure != 0; }

    // Writes out what was gathered; false after any failure to write.
    bool Flush();
    // Flushes and closes a file; false if anything failed to be written.
    bool Close();

    // "Cannot write to '<name>': <reason>." after a failure.
    std::string FailureSentence() const;

private:
    std::FILE *File = stdout;
    std::string Name = "standard output";
    bool Owned = false;
    bool Terminal = false;
    int Failure = 0;
    std::string Buffer;
    std::int64_t OldestUs = 0;
};

} // namespace cli
