#include "Output.h"

#include "System.h"

#include <cerrno>
#include <cstring>

namespace cli {

Output::Output(const std::string &path)
{
    if (!path.empty() && !NamesStandardOutput(path)) {
        Name = '\'' + path + '\'';
        Owned = true;
        File = os::OpenForWriting(path);
    }
    if (!File)
        Failure = errno ? errno : EIO;
    else
        Terminal = os::IsTerminal(File);
}

Output::~Output()
{
    if (Owned && File)
        std::fclose(File);
}

bool Output::Flush()
{
    // A file that never opened stops here too, so the null File is not written to.
    if (Failure)
        return false;
    errno = 0;
    if (!Buffer.empty() && std::fwrite(Buffer.data(), 1, Buffer.size(), File) != Buffer.size())
        Failure = errno ? errno : EIO;
    else if (std::fflush(File) != 0)
        Failure = errno ? errno : EIO;
    Buffer.clear();
    return !Failure;
}

bool Output::Close()
{
    const bool flushed = Flush();
    if (!Owned || !File)
        return flushed;
    errno = 0;
    const int closed = std::fclose(File);
    File = nullptr;
    // Closing can bring out a delayed write error, kept only when none came earlier.
    if (closed != 0 && !Failure)
        Failure = errno ? errno : EIO;
    return !Failure;
}

std::string Output::FailureSentence() const
{
    return "Cannot write to " + Name + ": " + std::strerror(Failure) + '.';
}

} // namespace cli
