// The simulated device library, loaded the way the program loads a device
// library: dlopen by path, dlsym for the three entry points. Each case sets the
// simulator's environment, loads it fresh and unloads it again, since the
// environment is read at load.

#include "KavroUSB.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Where a setting comes from: a KAVROSIM_* variable or a control file line.
enum class Source { Environment, ControlFile };

// An errno value no call of the library produces, to see whether it is kept.
constexpr int CallerErrno = 12345;

// Formats both words as four upper-case hex digits, so ports can be compared as text and a failed
// comparison prints readable values. A buffer holding 0x00ab and 0xF00D gives "00AB F00D".
QString wordsOf(const KavroPortBuffer &buffer)
{
    return QString::asprintf("%04X %04X", buffer.Words[0], buffer.Words[1]);
}

// Returns everything before the first equals sign. A line with no equals sign comes back whole and
// "=5" gives an empty key; badSettings relies on both.
QString keyOf(const QString &setting)
{
    return setting.section(u'=', 0, 0);
}

// The key "log_time" becomes KAVROSIM_LOG_TIME.
QByteArray variableFor(const QString &key)
{
    return "KAVROSIM_" + key.toUpper().toLocal8Bit();
}

void clearSimulatorEnvironment()
{
    // The names are collected first and unset afterwards, because removing a variable changes the
    // environ array that the loop walks through. The 9 is the length of the prefix "KAVROSIM_".
    QList<QByteArray> names;
    for (char **entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, "KAVROSIM_", 9) == 0)
            names << QByteArray(*entry).left(QByteArray(*entry).indexOf('='));
    for (const QByteArray &name : names)
        qunsetenv(name.constData());
}

// Settings are "key=value"; the variable for a key is KAVROSIM_ and the key in
// upper case.
void setEnvironment(const QStringList &settings)
{
    // The value is everything after the first equals sign, so a value may itself contain one.
    // "inputs=" sets the variable to an empty string, which is not the same as leaving it unset:
    // the bad setting rows reject "device=".
    for (const QString &setting : settings)
        qputenv(variableFor(keyOf(setting)).constData(), setting.section(u'=', 1).toLocal8Bit());
}

// Drops all settings with this key and keeps the rest in order. Appending a new setting for the
// key to the result therefore replaces the old one and leaves no duplicate.
QStringList withoutKey(const QStringList &settings, const QString &key)
{
    QStringList kept;
    for (const QString &setting : settings)
        if (keyOf(setting) != key)
            kept << setting;
    return kept;
}

// Gives the lines without their newlines and skips blank ones. A file that can't be opened gives
// the same empty list as an empty file, so a caller can't tell the two apart.
QStringList linesOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

QString simulatorPath()
{
    // The kernel lists mapped files by their resolved path, so symbolic links and relative parts
    // have to be resolved before simulatorIsMapped() can search for the name. If that fails, the
    // path is used as configured.
    char resolved[PATH_MAX];
    return QString::fromLocal8Bit(::realpath(OSTREL_SIMULATOR_FILE, resolved) ? resolved : OSTREL_SIMULATOR_FILE);
}

bool simulatorIsMapped()
{
    // The list of mappings shows whether dlclose really removed the library from the process. An
    // unreadable list also counts as not mapped, which is why unloadLeavesNothing checks for true
    // after loading as well as for false after unloading.
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return false;
    return QString::fromLocal8Bit(maps.readAll()).contains(simulatorPath());
}

// What each open descriptor of this process refers to.
QStringList openFiles()
{
    QStringList files;
    DIR *folder = ::opendir("/proc/self/fd");
    if (!folder)
        return files;
    while (const dirent *entry = ::readdir(folder)) {
        // Skips "." and ".." and the descriptor that opendir itself holds; that one belongs to
        // this function and is closed again before it returns.
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == ::dirfd(folder))
            continue;
        // readlink does not terminate its result. The zeroed array and the size of one less than
        // the array leave a terminating zero in place.
        char target[PATH_MAX] = {};
        const QByteArray link = QByteArray("/proc/self/fd/") + entry->d_name;
        if (::readlink(link.constData(), target, sizeof target - 1) < 0)
            continue;
        files << QString::asprintf("%s -> %s", entry->d_name, target);
    }
    ::closedir(folder);
    // The folder has no promised order, so the list is sorted to let two snapshots be compared as
    // a whole.
    files.sort();
    return files;
}

// The simulator, loaded for the lifetime of this object.
class Simulator {
public:
    // A failure is not thrown but left in Error, so each test checks Loaded() before it calls
    // through the pointers. If an entry point is missing the library stays open, and the
    // destructor closes it.
    Simulator()
    {
        // RTLD_NOW makes a missing symbol fail here and not in the middle of a test, and
        // RTLD_LOCAL keeps the library's symbols out of the lookup for others. A fresh load needs
        // the previous object to be gone: opening a library that is still loaded only raises its
        // reference count and keeps its state.
        Handle = ::dlopen(OSTREL_SIMULATOR_FILE, RTLD_NOW | RTLD_LOCAL);
        if (!Handle) {
            Error = QString::fromLocal8Bit(::dlerror());
            return;
        }
        Resolve = reinterpret_cast<ResolveDeviceIndexProc>(::dlsym(Handle, KAVRO_RESOLVE_EXPORT));
        Read = reinterpret_cast<DIO_ReadAllProc>(::dlsym(Handle, KAVRO_READ_ALL_EXPORT));
        Write = reinterpret_cast<DIO_WriteAllProc>(::dlsym(Handle, KAVRO_WRITE_ALL_EXPORT));
        if (!Resolve || !Read || !Write)
            Error = QStringLiteral("an entry point is missing");
    }
    ~Simulator() { Unload(); }
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    bool Loaded() const { return Handle && Error.isEmpty(); }

    // Clearing the handle makes a second call, such as the one from the destructor, do nothing.
    // Resolve, Read and Write keep their old addresses and must not be called after this.
    void Unload()
    {
        if (Handle)
            ::dlclose(Handle);
        Handle = nullptr;
    }

    // Builds the buffer for a write from two plain values, with word0 in Words[0]. The status is
    // returned unchecked, since many tests expect a failure.
    KavroStatus WriteWords(KavroDeviceIndex device, uint16_t word0, uint16_t word1)
    {
        const KavroPortBuffer buffer = {{word0, word1}};
        return Write(device, &buffer);
    }

    QString Error;
    ResolveDeviceIndexProc Resolve = nullptr;
    DIO_ReadAllProc Read = nullptr;
    DIO_WriteAllProc Write = nullptr;

private:
    void *Handle = nullptr;
};

// A read into the middle buffer must leave its neighbours alone.
struct GuardedBuffer {
    // The three buffers are of one type and lie in declaration order, so a store just past either
    // end of the middle one lands in a neighbour. The fill pattern in the middle buffer also shows
    // whether a failed read left it alone.
    KavroPortBuffer Before {{0xA5A5, 0xA5A5}};
    KavroPortBuffer Buffer {{0xA5A5, 0xA5A5}};
    KavroPortBuffer After {{0xA5A5, 0xA5A5}};

    bool NeighboursIntact() const
    {
        return wordsOf(Before) == QLatin1String("A5A5 A5A5") && wordsOf(After) == QLatin1String("A5A5 A5A5");
    }
};

// Port data in read-only memory right before an inaccessible page: a write
// call that stores into the buffer, or reads past its four bytes, crashes.
class ReadOnlyBuffer {
public:
    // If the pages can't be mapped, Buffer stays null, and the user of this class has to check for
    // that before passing it on.
    ReadOnlyBuffer(uint16_t word0, uint16_t word1)
    {
        PageSize = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        void *pages = ::mmap(nullptr, 2 * PageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED)
            return;
        Pages = static_cast<char *>(pages);
        // The buffer ends exactly where the second page begins. With pages of 4096 bytes and a
        // buffer of 4 bytes it starts at offset 4092, so reading a fifth byte touches offset 4096,
        // which is inaccessible.
        auto *buffer = reinterpret_cast<KavroPortBuffer *>(Pages + PageSize - sizeof(KavroPortBuffer));
        // The words have to be stored before the page is made read-only; afterwards this store
        // would crash too.
        buffer->Words[0] = word0;
        buffer->Words[1] = word1;
        ::mprotect(Pages, PageSize, PROT_READ);
        ::mprotect(Pages + PageSize, PageSize, PROT_NONE);
        Buffer = buffer;
    }
    ~ReadOnlyBuffer()
    {
        // Pages is null when the mapping failed, and then there is nothing to release.
        if (Pages)
            ::munmap(Pages, 2 * PageSize);
    }
    ReadOnlyBuffer(const ReadOnlyBuffer &) = delete;
    ReadOnlyBuffer &operator=(const ReadOnlyBuffer &) = delete;

    const KavroPortBuffer *Buffer = nullptr;

private:
    char *Pages = nullptr;
    size_t PageSize = 0;
};

// Sends standard error to a file while it lives.
class StderrCapture {
public:
    explicit StderrCapture(const QString &path) : Path(path)
    {
        // Text still buffered from before the capture has to go to the old standard error, not
        // into the file.
        std::fflush(stderr);
        // Keeps a second descriptor for the original standard error, from which the destructor
        // restores it.
        Saved = ::dup(STDERR_FILENO);
        // O_TRUNC starts each capture with an empty file, so badSettings can use the same path for
        // both of its passes. The descriptor made by dup2 does not inherit O_CLOEXEC; the flag
        // covers just the short-lived one opened here.
        const int file = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(file, STDERR_FILENO);
        ::close(file);
    }
    ~StderrCapture()
    {
        // Flushes while descriptor 2 still refers to the file, so that captured text doesn't
        // appear on the restored standard error.
        std::fflush(stderr);
        ::dup2(Saved, STDERR_FILENO);
        ::close(Saved);
    }
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;

    QStringList Lines() const
    {
        // Messages may still sit in the stream's buffer, so they are pushed out before the file is
        // read.
        std::fflush(stderr);
        return linesOf(Path);
    }

private:
    QString Path;
    int Saved = -1;
};

// What the settings make the device do, in a few calls: which device it
// resolves and errno, the same for another index, two writes, three reads.
QString observe(Simulator &simulator)
{
    // The calls are chosen so that different settings give different text. The second write shows
    // write_error_after=1, the third read shows read_error_after=2, and repeated reads tell a
    // counter from fixed words. With default settings the text starts "resolve 0 errno 12345;
    // resolve other 4294967295 errno 19; write 0".
    QStringList seen;
    errno = CallerErrno;
    // The local variable may share its name with the scope before "::", because lookup of a name
    // in front of "::" ignores variables.
    const KavroDeviceIndex device = simulator.Resolve(device::OnlyDevice);
    seen << QString::asprintf("resolve %u errno %d", device, errno);
    errno = CallerErrno;
    // If no device was found, device is 4294967295 and adding one wraps to 0, so this asks for
    // index 0, which is not found either.
    const KavroDeviceIndex other = simulator.Resolve(device + 1);
    seen << QString::asprintf("resolve other %u errno %d", other, errno);
    seen << QString::asprintf("write %u", simulator.WriteWords(device, 0x1234, 0x5678));
    seen << QString::asprintf("write %u", simulator.WriteWords(device, 0x9ABC, 0xDEF0));
    for (int i = 0; i < 3; ++i) {
        // Refilled for each read, so that a failed read shows up as A5A5 A5A5 and not as the words
        // of the read before it.
        KavroPortBuffer buffer {{0xA5A5, 0xA5A5}};
        const KavroStatus status = simulator.Read(device, &buffer);
        seen << QString::asprintf("read %u ", status) + wordsOf(buffer);
    }
    return seen.join(QLatin1String("; "));
}

// Adds the row once with the settings in the environment and once with them in
// the control file.
template <typename... Values>
void addRows(const char *name, const QStringList &settings, const Values &...values)
{
    // The row gets the source, the settings and then the values, in the order in which the test
    // added its columns. Each value must have exactly the type of its column, which is why the
    // callers write 0u for a uint column and spell out QStringList.
    for (const Source source : {Source::Environment, Source::ControlFile}) {
        QTestData &row = QTest::addRow("%s, %s", name, source == Source::Environment ? "environment" : "control file");
        row << source << settings;
        ((row << values), ...);
    }
}

} // namespace

// For each test, QTest calls the function of the same name ending in _data once to collect the
// rows, and then runs init(), the test and cleanup() for each row. No row therefore sees the
// variables or files of another.
class SimulatorTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void defaultsAfterLoad();
    void resolve_data();
    void resolve();
    void inputs_data();
    void inputs();
    void portErrors_data();
    void portErrors();
    void rejectedPortCalls_data();
    void rejectedPortCalls();
    void latency_data();
    void latency();
    void settle_data();
    void settle();
    void logLines();
    void logTime();

    void controlFileOverridesEnvironment_data();
    void controlFileOverridesEnvironment();
    void controlFileIsReadAgainWhenChanged();
    void controlFileSyntax_data();
    void controlFileSyntax();
    void logFollowsControlFile();
    void badSettings_data();
    void badSettings();
    void badLineReportedOncePerRead();

    void unloadLeavesNothing_data();
    void unloadLeavesNothing();

private:
    // Usable only between init() and cleanup(), when Folder is set. The _data functions run
    // outside that time and can't call it, so their rows hold bare file names.
    QString path(const QString &name) const { return Folder->filePath(name); }
    QString controlPath() const { return path(QStringLiteral("control")); }
    void writeControl(const QByteArray &text, const timespec *modified = nullptr);
    void configure(Source source, const QStringList &settings);

    // A new temporary directory for each row; resetting the pointer deletes the directory with the
    // control file, logs and captured output in it.
    std::unique_ptr<QTemporaryDir> Folder;
};

void SimulatorTest::init()
{
    // Also removes KAVROSIM_ variables inherited from the shell that started the test, which would
    // otherwise change the defaults that many rows expect.
    clearSimulatorEnvironment();
    Folder = std::make_unique<QTemporaryDir>();
    QVERIFY(Folder->isValid());
}

void SimulatorTest::cleanup()
{
    clearSimulatorEnvironment();
    Folder.reset();
}

// Rewrites the control file in place; `modified` sets its modification time.
void SimulatorTest::writeControl(const QByteArray &text, const timespec *modified)
{
    // A failed check in here returns from this helper only; the test is marked as failed, but its
    // caller carries on.
    QFile control(controlPath());
    QVERIFY(control.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(control.write(text), text.size());
    // The file is closed before its time is set, because data flushed on closing would move the
    // modification time again.
    control.close();
    if (modified) {
        const timespec times[2] = {*modified, *modified};
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(controlPath()).constData(), times, 0), 0);
    }
}

void SimulatorTest::configure(Source source, const QStringList &settings)
{
    // Has to run before the Simulator is created, since the environment is read at load. That
    // holds for the control file as well, as its path is passed in a variable.
    if (source == Source::Environment) {
        setEnvironment(settings);
        return;
    }
    // One setting per line: "device=5" and "detect_error=110" become two lines, each with its
    // newline. With no settings the file holds a single blank line, so the row still runs with a
    // control file present.
    writeControl(settings.join(u'\n').toLocal8Bit() + '\n');
    qputenv("KAVROSIM_CONTROL", QFile::encodeName(controlPath()));
}

void SimulatorTest::defaultsAfterLoad()
{
    Simulator simulator;
    QVERIFY2(simulator.Loaded(), qPrintable(simulator.Error));

    // A successful call must leave errno as the caller had it, so it is set to a recognisable
    // value first and compared afterwards.
    errno = CallerErrno;
    QCOMPARE(simulator.Resolve(device::OnlyDevice), 0u);
    QCOMPARE(errno, CallerErrno);

    // The buffer starts with a pattern, so the zeros expected below must have been stored by the
    // read.
    KavroPortBuffer buffer {{0xA5A5, 0xA5A5}};
    QCOMPARE(simulator.Read(0, &buffer), 0u);
    QCOMPARE(wordsOf(buffer), QStringLiteral("0000 0000"));

    QCOMPARE(simulator.WriteWords(0, 0xFEDC, 0x0123), 0u);
    QCOMPARE(simulator.Read(0, &buffer), 0u);
    QCOMPARE(wordsOf(buffer), QStringLiteral("FEDC 0123"));
}

void SimulatorTest::resolve_data()
{
    QTest::addColumn<Source>("source");
    QTest::addColumn<QStringList>("settings");
    QTest::addColumn<uint>("requested");
    QTest::addColumn<uint>("expected");
    QTest::addColumn<int>("expectedErrno");

    // Copied into uint variables because the columns are declared as uint and row values are not
    // converted.
    const uint only = device::OnlyDevice;
    const uint none = device::NoDevice;
    addRows("default device", {}, only, 0u, CallerErrno);
    addRows("device index", {"device=5"}, only, 5u, CallerErrno);
    // The highest index that can be configured: the next value, 4294967295, is what a failed
    // resolve returns, and badSettings_data expects it to be refused as a device.
    addRows("highest index", {"device=4294967294"}, only, 4294967294u, CallerErrno);
    addRows("device index 0 asked for by index", {"device=0"}, 0u, 0u, CallerErrno);
    addRows("device asked for by its index", {"device=5"}, 5u, 5u, CallerErrno);
    // detect_error takes effect only when resolving fails. Here device 0 is found, so errno keeps
    // the caller's value.
    addRows("detect_error alone", {"detect_error=5"}, only, 0u, CallerErrno);
    addRows("no device", {"device=none"}, only, none, 19);
    addRows("no device, detect_error", {"device=none", "detect_error=2"}, only, none, 2);
    // The setting is an unsigned 32-bit number but errno is an int, so 4294967295, with all bits
    // set, is read back as -1.
    addRows("no device, all bits in detect_error", {"device=none", "detect_error=4294967295"}, only, none, -1);
    // A device exists at index 5 but index 0 is asked for. This fails in the same way as having no
    // device, with the configured errno.
    addRows("other index", {"device=5", "detect_error=110"}, 0u, none, 110);
    addRows("no device, index 0", {"device=none"}, 0u, none, 19);
    addRows("asks for NoDevice", {}, none, none, 19);
}

void SimulatorTest::resolve()
{
    QFETCH(Source, source);
    QFETCH(QStringList, settings);
    QFETCH(uint, requested);
    QFETCH(uint, expected);
    QFETCH(int, expectedErrno);

    // A control file that does not exist makes every call's stat fail with
    // ENOENT, and the log is written before errno is set: neither may show.
    const QString log = path(QStringLiteral("calls.log"));
    configure(source, settings + QStringList {"log=" + log});
    if (source == Source::Environment)
        qputenv("KAVROSIM_CONTROL", QFile::encodeName(path(QStringLiteral("missing"))));

    Simulator simulator;
    QVERIFY2(simulator.Loaded(), qPrintable(simulator.Error));
    errno = CallerErrno;
    const KavroDeviceIndex result = simulator.Resolve(requested);
    // Saved straight after the call, before the comparisons below run code that may change errno.
    const int resultErrno = errno;
    QCOMPARE(result, expected);
    QCOMPARE(resultErrno, expectedErrno);
    // The comparison covers the whole log, so it also shows that loading writes no line and that
    // the call is logged once.
    QCOMPARE(linesOf(log), QStringList {QString::asprintf("ResolveDeviceIndex %u -> %u", requested, expected)});
}

void SimulatorTest::inputs_data()
{
    QTest::addColumn<Source>("source");
    QTest::addColumn<QStringList>("settings");
    QTest::addColumn<int>("skippedReads");
    QTest::addColumn<QStringList>("reads");

    // Every case first writes 1111 2222.
    addRows("loopback by default", {}, 0, QStringList {"1111 2222", "1111 2222"});
    addRows("empty value is loopback", {"inputs="}, 0, QStringList {"1111 2222", "1111 2222"});
    // Fixed words replace the loopback: the 1111 2222 written first does not show up.
    addRows("words", {"inputs=00FF 1234"}, 0, QStringList {"00FF 1234", "00FF 1234"});
    addRows("lower-case words", {"inputs=abcd ef01"}, 0, QStringList {"ABCD EF01"});
    addRows("counter", {"inputs=counter"}, 0, QStringList {"0001 0000", "0002 0000", "0003 0000"});
    // The counter is 32 bits wide with its low half in word 0. After 65534 skipped reads, the next
    // one is number 65535, FFFF 0000, and number 65536 carries over to 0000 0001.
    addRows("counter carries into word 1", {"inputs=counter"}, 65534,
            QStringList {"FFFF 0000", "0000 0001", "0001 0001"});

    // Faults of input lines, on the loopback of 1111 2222 and on fixed words.
    addRows("stuck low", {"stuck_low=0010 0002"}, 0, QStringList {"1101 2220", "1101 2220"});
    // Bits set in the mask read as 1: 1111 with 8000 gives 9111, and 2222 with 0001 gives 2223.
    addRows("stuck high", {"stuck_high=8000 0001"}, 0, QStringList {"9111 2223"});
    // Bits set in the mask are flipped: 1111 with 000F gives 111E, and 2222 with F000 gives D222.
    addRows("inverted", {"inverted=000F F000"}, 0, QStringList {"111E D222"});
    addRows("empty masks", {"stuck_low=", "stuck_high=", "inverted="}, 0, QStringList {"1111 2222"});
    // Both ends of a bridge read the same combined value. Bit 0 of word 0 and bit 1 of word 1 are
    // both 1 and stay so; bits 4 and 5 of word 0 are 1 and 0, so both read 0 and 1111 becomes
    // 1101.
    addRows("bridges read the AND", {"bridges=w0_0+w1_1,w0_4+w0_5"}, 0, QStringList {"1101 2222"});
    addRows("bridge across words, AND", {"bridges=w0_0+w1_0"}, 0, QStringList {"1110 2222"});
    // Bit 0 is 1 in word 0 and 0 in word 1, so both read 1 and 2222 becomes 2223. Bits 1 and 2 of
    // word 0 are both 0 and stay 0. The row also shows that spaces around the comma and the plus
    // sign are accepted.
    addRows("bridges_or read the OR", {"bridges_or=w0_0+w1_0, w0_1 + w0_2"}, 0, QStringList {"1111 2223"});
    // Shows the order of the faults. Inverting gives EEEE DDDD first; then stuck high makes EEEF
    // of the first word and stuck low makes 5DDD of the second. In the other order the inversion
    // would undo the stuck bits.
    addRows("stuck over inverted", {"inverted=FFFF FFFF", "stuck_high=0001 0000", "stuck_low=0000 8000"}, 0,
            QStringList {"EEEF 5DDD"});
    addRows("faults on fixed words", {"inputs=00FF 1234", "stuck_high=FF00 0000", "inverted=0000 0030"}, 0,
            QStringList {"FFFF 1204"});
    addRows("faults on the counter", {"inputs=counter", "stuck_high=0000 8000"}, 0,
            QStringList {"0001 8000", "0002 8000"});
}

void SimulatorTest::inputs()
{
    QFETCH(Source, source);
    QFETCH(QStringList, settings);
    QFETCH(int, skippedReads);
    QFETCH(QStringList, reads);

    configure(source, settings);
    Simulator simulator;
    QVERIFY2(simulator.Loaded(), qPrintable(simulator.Error));
    QCOMPARE(simulator.WriteWords(0, 0x1111, 0x2222), 0u);

    KavroPortBuffer skipped;
    // Runs the counter up to just before its carry; the other rows skip nothing. Each status is
    // checked because a failed read would not advance the counter.
    for (int i = 0; i < skippedReads; ++i)
        QCOMPARE(simulator.Read(0, &skipped), 0u);

    for (const QString &expected : reads) {
        // Rejected reads in between do not count.
        KavroPortBuffer rejected {{0, 0}};
        QCOMPARE(simulator.Read(1, &rejected), 19u);
        QCOMPARE(simulator.Read(0, nullptr), 19u);

        GuardedBuffer read;
        QCOMPARE(simulator.Read(0, &read.Buffer), 0u);
        QCOMPARE(wordsOf(read.Buffer), expected);
        QVERIFY(read.NeighboursIntact());
    }
}

void SimulatorTest::portErrors_data()
{
    QTest::addColumn<Source>("source");
    QTest::addColumn<QStringList>("settings");
    QTest::addColumn<QList<uint>>("writes");
    QTest::addColumn<QList<uint>>("reads");

    using Results = QList<uint>;
    addRows("no errors by default", {}, Results {0, 0}, Results {0, 0, 0});
    // The _after settings only delay an error. Without read_error or write_error there is nothing
    // to delay, and all calls succeed.
    addRows("error counts without an error", {"read_error_after=1", "write_error_after=1"}, Results {0, 0, 0},
            Results {0, 0, 0});
    addRows("read fails at once", {"read_error=5"}, Results {0}, Results {5, 5});
    // The count is the number of successes before the error: two reads return 0, and those after
    // them return 5.
    addRows("read fails after two", {"read_error=5", "read_error_after=2"}, Results {0}, Results {0, 0, 5, 5});
    addRows("write fails at once", {"write_error=19"}, Results {19, 19}, Results {0});
    addRows("write fails after one with all bits set", {"write_error=4294967295", "write_error_after=1"},
            Results {0, 4294967295u, 4294967295u}, Results {0});
    // Reads and writes are counted separately: the two successful writes use up none of the reads
    // allowed, so the first read still succeeds.
    addRows("separate counts", {"read_error=1", "read_error_after=1", "write_error=2", "write_error_after=2"},
            Results {0, 0, 2}, Results {0, 1});
}

void SimulatorTest::portErrors()
{
    QFETCH(Source, source);
    QFETCH(QStringList, settings);
    QFETCH(QList<uint>, writes);
    QFETCH(QList<uint>, reads);

    configure(source, settings);
    Simulator simulator;
    QVERIFY2(simulator.Loaded(), qPrintable(simulator.Error));

    // Only successful writes are stored and read back.
    QString stored = QStringLiteral("0000 0000");
    for (int i = 0; i < writes.size(); ++i) {
        // Each write has its own words, 1000 2000 and then 1001 2001, so the value read back tells
        // which write was stored last. In the row with results 0, 4294967295, 4294967295 that is
        // still 1000 2000.
        const ReadOnlyBuffer buffer(static_cast<uint16_t>(0x1000 + i), static_cast<uint16_t>(0x2000 + i));
        QVERIFY(buffer.Buffer);
        QCOMPARE(simulator.Write(0, buffer.Buffer), writes[i]);
        if (writes[i] == 0)
            stored = wordsOf(*buffer.Buffer);
    }
    // A failed read leaves the buffer as it was.
    for (const uint expected : reads) {
        GuardedBuffer read;
        QCOMPARE(simulator.Read(0, &read.Buffer), expected);
        // A successful read must return the last stored words, while a failed one must leave the
        // fill pattern.
        QCOMPARE(wordsOf(read.Buffer), expected == 0 ? stored : QStringLiteral("A5A5 A5A5"));
        QVERIFY(read.NeighboursIntact());
    }
}

void SimulatorTest::rejectedPortCalls_data()
{
    QTest::addColumn<Source>("source");
    QTest::addColumn<QStringList>("settings");
    QTest::addColumn<uint>("index");
    QTest::addColumn<bool>("nullBuffer");
    QTest::addColumn<int>("deviceIndex"); // -1: no device

    addRows("other index", {"device=0"}, 1u, false, 0);
    addRows("NoDevice as index", {}, uint(device::NoDevice), false, 0);
    // OnlyDevice is a request that the resolve call understands. Port calls need the index it
    // returned, here 3, and refuse OnlyDevice like any wrong index.
    addRows("OnlyDevice as index", {"device=3"}, uint(device::OnlyDevice), false, 3);
    addRows("null buffer", {"device=2"}, 2u, true, 2);
    addRows("no device", {"device=none"}, 0u, false, -1);
}

void SimulatorTest::rejectedPortCalls()
{
    QFETCH(Source, source);
    QFETCH(QStringList, settings);
    QFETCH(uint, index);
    QFETCH(bool, nullBuffer);
    QFETCH(int, deviceIndex);

    // The first successful call of each kind succeeds and the second fails,
    // unless a rejected call was counted as a success.
    configure(source, settings + QStringList {"read_error=7", "read_error_after=1", "write_error=8",
                                              "write_error_after=1"});
    Simulator simulator;
    QVERIFY2(simulator.Loaded(), qPrintable(simulator.Error));

    for (int i = 0; i < 2; ++i) {
        const KavroPortBuffer written {{0xBEEF, 0xCAFE}};
        QCOMPARE(simulator.Write(index, nullBuffer ? nullptr : &written), 19u);
        GuardedBuffer read;
        QCOMPARE(simulator.Read(index, nullBuffer ? nullptr : &read.Buffer), 19u);
        QCOMPARE(wordsOf(read.Buffer), QStringLiteral("A5A5 A5A5"));
        QVERIFY(read.NeighboursIntact());
    }
    // With no device there is no index that a port call would accept, so the rest can't be tried.
    if (deviceIndex < 0)
        return;

    const auto device = static_cast<KavroDeviceIndex>(deviceIndex);
    KavroPortBuffer buffer {{0xA5A5, 0xA5A5}};
    QCOMPARE(simulator.Read(device, &buffer), 0u);
    QCOMPARE(wordsOf(buffer), QStringLiteral("0000 0000")); // the rejected writes stored nothing
    // The second successful slot doesn't exist: with read_error_after=1 the read above was the one
    // allowed, so this one returns 7. The writes below follow the same pattern with 8.
    QCOMPARE(simulator.Read(device, &buffer), 7u);
    QCOMPARE(simulator.WriteWords(device, 1, 2), 0u);
    QCOMPARE(simulator.WriteWords(device, 1, 2), 8u);
}

void SimulatorTest::latency_data()
{
    QTest::addColumn<QStringList>("settings");
    QTest::addColumn<bool>("read");
    QTest::addColumn<uint>("index");
    QTest::addColumn<uint>("expectedStatus");

    QTest::newRow("read") << QStringList {} << true << 0u << 0u;
    QTest::newRow("write") << QStringList {} << false << 0u << 0u;
    // Rejected calls and calls that fail with an error are expected to take the configured time
    // too, not only the successful ones.
    QTest::newRow("rejected read") << QStringList {} << true << 1u << 19u;
    QTest::newRow("failing write") << QStringList {"write_error=3"} << false << 0u << 3u;
}

void SimulatorTest::latency()
{
    QFETCH(QStringList, settings);
    QFETCH(bool, read);
    QFETCH(uint, index);
    QFETCH(uint, expectedStatus);

    constexpr qint64 LatencyUs = 20000;
    setEnvironment(settings + QStringList {QStringLiteral("latency_us=%1").arg(LatencyUs)});
    Simulator simulator;
    QVERIFY2(simulator.Loaded(), qPrintable(simulator.Error));

    // Only a lower bound: a busy machine makes calls slower, never faster.
    KavroPortBuffer buffer {{0, 0}};
    QElapsedTimer timer;
    timer.start();
    const KavroStatus status = read ? simulator.Read(index, &buffer) : simulator.Write(index, &buffer);
    // Taken before any check, so that the time covers the port call and not the comparisons. The
    // limit below is 20000 us times 1000, or 20 million ns.
    const qint64 elapsedNs = timer.nsecsElapsed();
    QCOMPARE(status, expectedStatus);
    QVERIFY2(elapsedNs >= LatencyUs * 1000, qPrintable(QStringLiteral("took %1 ns").arg(elapsedNs)));
}

void SimulatorTest::settle_data()
{
    QTest::addColumn<Source>("source");
    QTest::addColumn<QStringList>("settings");
    QTest::addColumn<QStringList>("reads");

    // Writes 1111 2222, reads at once, writes 3333 4444 and reads at once, then
    // reads after 300 ms: the settling time is 200 ms where set.
    addRows("no settling time", {}, QStringList {"1111 2222", "3333 4444", "3333 4444"});
    // The second write comes before the first has settled, so the inputs still show the 0000 0000
    // from load. After the pause they show the latest write, and 1111 2222 is never seen.
    addRows("the inputs keep their old value", {"settle_us=200000"},
            QStringList {"0000 0000", "0000 0000", "3333 4444"});
    // The faults are applied to whatever value the inputs have at the moment: 0000 reads as 0001
    // before settling and 4444 as 4445 afterwards.
    addRows("faults apply while settling", {"settle_us=200000", "stuck_high=0000 0001"},
            QStringList {"0000 0001", "0000 0001", "3333 4445"});
}

void SimulatorTest::settle()
{
    QFETCH(Source, source);
    QFETCH(QStringList, settings);
    QFETCH(QStringList, reads);

    configure(source, settings);
    Simulator simulator;
    QVERIFY2(simulator.Loaded(), qPrintable(simulator.Error));
    QStringList seen;
    // A failed check in here leaves the lambda before the words are added, so the list also comes
    // out too short for the final comparison.
    const auto read = [&] {
        KavroPortBuffer buffer {{0xA5A5, 0xA5A5}};
        QCOMPARE(simulator.Read(0, &buffer), 0u);
        seen << wordsOf(buffer);
    };
    // A busy machine can only make the reads later, so a read at once may miss
    // the settling time only if it is slower than 200 ms.
    QCOMPARE(simulator.WriteWords(0, 0x1111, 0x2222), 0u);
    read();
    QCOMPARE(simulator.WriteWords(0, 0x3333, 0x4444), 0u);
    read();
    // Longer than the 200 ms settling time, counted from the second write.
    QTest::qSleep(300);
    read();
    QCOMPARE(seen, reads);
}

void SimulatorTest::logTime()
{
    const QString log = path(QStringLiteral("calls.log"));
    setEnvironment({"log=" + log, "log_time=1"});
    // Started before the library is loaded, so the time measured here is an upper bound for the
    // stamps, which count from load.
    QElapsedTimer sinceLoad;
    sinceLoad.start();
    Simulator simulator;
    QVERIFY2(simulator.Loaded(), qPrintable(simulator.Error));
    simulator.Resolve(device::OnlyDevice);
    QTest::qSleep(50);
    simulator.WriteWords(0, 0x00ab, 0xF00D);
    KavroPortBuffer buffer {{0, 0}};
    simulator.Read(0, &buffer);
    const qint64 elapsedUs = sinceLoad.nsecsElapsed() / 1000;

    // Each line is the usual line after the microseconds since load.
    const QStringList lines = linesOf(log);
    const QStringList calls {"ResolveDeviceIndex 4294967293 -> 0", "DIO_WriteAll 0 00AB F00D -> 0",
                             "DIO_ReadAll 0 -> 0 00AB F00D"};
    // The sizes are compared first because the loop below indexes both lists.
    QCOMPARE(lines.size(), calls.size());
    QList<qint64> stamps;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString stamp = lines[i].section(u' ', 0, 0);
        // A stamp must consist of digits alone; a sign, a fraction or a missing stamp fails here
        // before the text is converted to a number.
        QVERIFY2(!stamp.isEmpty() && stamp.toStdString().find_first_not_of("0123456789") == std::string::npos,
                 qPrintable(lines[i]));
        QCOMPARE(lines[i].section(u' ', 1), calls[i]);
        stamps << stamp.toLongLong();
    }
    QVERIFY2(stamps[0] <= stamps[1] && stamps[1] <= stamps[2] && stamps[2] <= elapsedUs,
             qPrintable(lines.join(u'|') + QStringLiteral(" within %1 us").arg(elapsedUs)));
    // The first two calls are separated by the 50 ms pause, which is 50000 in the microseconds of
    // the log.
    QVERIFY2(stamps[1] - stamps[0] >= 50000, qPrintable(lines.join(u'|')));
}

void SimulatorTest::logLines()
{
    const QString log = path(QStringLiteral("calls.log"));
    {
        // A line already in the log must survive, which shows that the library appends. The inner
        // block closes the file, and so writes the line out, before the library opens it.
        QFile earlier(log);
        QVERIFY(earlier.open(QIODevice::WriteOnly));
        earlier.write("earlier line\n");
    }
    setEnvironment({"log=" + log, "read_error=3", "read_error_after=1", "write_error=4294967295",
                    "write_error_after=1"});
    Simulator simulator;
    QVERIFY2(simulator.Loaded(), qPrintable(simulator.Error));

    KavroPortBuffer buffer {{0, 0}};
    // The order matters, since the counts advance from call to call: the first write and the first
    // read succeed and the next valid ones fail. The first read logs 00AB F00D, so the failed and
    // the rejected writes in between stored nothing. Failed reads and a write without a buffer log
    // no words.
    const std::pair<std::function<void()>, const char *> calls[] = {
        {[&] { simulator.Resolve(device::OnlyDevice); }, "ResolveDeviceIndex 4294967293 -> 0"},
        {[&] { simulator.Resolve(9); }, "ResolveDeviceIndex 9 -> 4294967295"},
        {[&] { simulator.WriteWords(0, 0x00ab, 0xF00D); }, "DIO_WriteAll 0 00AB F00D -> 0"},
        {[&] { simulator.WriteWords(0, 0x1234, 0); }, "DIO_WriteAll 0 1234 0000 -> 4294967295"},
        {[&] { simulator.WriteWords(1, 1, 2); }, "DIO_WriteAll 1 0001 0002 -> 19"},
        {[&] { simulator.Write(0, nullptr); }, "DIO_WriteAll 0 -> 19"},
        {[&] { simulator.Read(0, &buffer); }, "DIO_ReadAll 0 -> 0 00AB F00D"},
        {[&] { simulator.Read(0, &buffer); }, "DIO_ReadAll 0 -> 3"},
        {[&] { simulator.Read(4294967295u, &buffer); }, "DIO_ReadAll 4294967295 -> 19"},
    };
    QStringList expected {QStringLiteral("earlier line")};
    for (const auto &[call, line] : calls) {
        call();
        expected << QLatin1String(line);
        // Each line is in the file as soon as the call returns.
        QCOMPARE(linesOf(log), expected);
    }
}

void SimulatorTest::controlFileOverridesEnvironment_data()
{
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QStringList>("controlFile");

    QTest::newRow("device") << QStringList {"device=4"} << QStringList {"device=6"};
    // Environment and file both have no default values here, so a result taken from either is
    // recognisable: the environment alone resolves 4, the merged settings resolve nothing and set
    // errno to 8.
    QTest::newRow("device none") << QStringList {"device=4", "detect_error=7"}
                                 << QStringList {"device=none", "detect_error=8"};
    QTest::newRow("index over none") << QStringList {"device=none"} << QStringList {"device=1"};
    QTest::newRow("inputs") << QStringList {"inputs=counter"} << QStringList {"inputs=0102 0304"};
    QTest::newRow("empty inputs") << QStringList {"inputs=0102 0304"} << QStringList {"inputs="};
    QTest::newRow("read_error") << QStringList {"read_error=5"} << QStringList {"read_error=0"};
    // The merge goes key by key: read_error still comes from the environment while the file adds
    // the count, so two reads succeed before error 5.
    QTest::newRow("read_error_after") << QStringList {"read_error=5"} << QStringList {"read_error_after=2"};
    QTest::newRow("write_error") << QStringList {"write_error=6"} << QStringList {"write_error=0"};
    QTest::newRow("write_error_after") << QStringList {"write_error=6", "write_error_after=0"}
                                       << QStringList {"write_error_after=1"};
}

void SimulatorTest::controlFileOverridesEnvironment()
{
    QFETCH(QStringList, environment);
    QFETCH(QStringList, controlFile);

    // What the environment alone gives, and what the environment with the file's
    // values in place of its own gives.
    QString fromEnvironment;
    QString merged;
    // The first pass uses the environment settings alone, the second has the file's settings put
    // in place of those with the same key. Both go through the environment only, so the expected
    // result doesn't depend on the control file.
    for (QString *seen : {&fromEnvironment, &merged}) {
        clearSimulatorEnvironment();
        QStringList settings = environment;
        if (seen == &merged)
            for (const QString &setting : controlFile)
                settings = withoutKey(settings, keyOf(setting)) << setting;
        setEnvironment(settings);
        Simulator simulator;
        QVERIFY2(simulator.Loaded(), qPrintable(simulator.Error));
        *seen = observe(simulator);
    }
    // If both texts were the same, the row could not show which source won.
    QVERIFY(fromEnvironment != merged);

    // The loop leaves the merged settings in the environment. They have to go, or the file would
    // have nothing left to override.
    clearSimulatorEnvironment();
    setEnvironment(environment);
    configure(Source::ControlFile, controlFile);
    Simulator simulator;
    QVERIFY2(simulator.Loaded(), qPrintable(simulator.Error));
    QCOMPARE(observe(simulator), merged);
}

void SimulatorTest::controlFileIsReadAgainWhenChanged()
{
    setEnvironment({"device=3"});
    qputenv("KAVROSIM_CONTROL", QFile::encodeName(controlPath())); // not there yet
    Simulator simulator;
    QVERIFY2(simulator.Loaded(), qPrintable(simulator.Error));

    // Returns index and errno as one text, so that each step below checks both in a single
    // comparison.
    const auto resolved = [&] {
        errno = CallerErrno;
        const KavroDeviceIndex device = simulator.Resolve(device::OnlyDevice);
        return QString::asprintf("%u errno %d", device, errno);
    };
    const QString environmentDevice = QString::asprintf("3 errno %d", CallerErrno);
    QCOMPARE(resolved(), environmentDevice);

    // Explicit modification times: the same size and time would look unchanged.
    timespec modified {1000000, 0};
    writeControl("device=7\n", &modified);
    QCOMPARE(resolved(), QString::asprintf("7 errno %d", CallerErrno));

    // The size goes from 9 to 13 bytes while the time stays the same, so a check of the time alone
    // would miss this change.
    writeControl("device=12345\n", &modified); // only the size differs
    QCOMPARE(resolved(), QString::asprintf("12345 errno %d", CallerErrno));

    ++modified.tv_nsec; // only the nanoseconds differ
    writeControl("device=12346\n", &modified);
    QCOMPARE(resolved(), QString::asprintf("12346 errno %d", CallerErrno));

    // With the line commented out the file no longer sets a device, and the 3 from the environment
    // applies again.
    ++modified.tv_nsec;
    writeControl("# device=9\n", &modified);
    QCOMPARE(resolved(), environmentDevice);

    ++modified.tv_nsec;
    writeControl("device=none\ndetect_error=5\n", &modified);
    QCOMPARE(resolved(), QStringLiteral("4294967295 errno 5"));

    // Port calls look at the file too.
    ++modified.tv_nsec;
    writeControl("read_error=4\n", &modified);
    KavroPortBuffer buffer {{0, 0}};
    // The device index is 3 again because the file now holds only read_error; the 4 is the status
    // set in the file.
    QCOMPARE(simulator.Read(3, &buffer), 4u);

    QVERIFY(QFile::remove(controlPath()));
    QCOMPARE(simulator.Read(3, &buffer), 0u);
    QCOMPARE(resolved(), environmentDevice);

    writeControl("device=8\n", &modified);
    QCOMPARE(resolved(), QString::asprintf("8 errno %d", CallerErrno));

    // Counts run from load, not from the last reading of the file.
    writeControl("inputs=counter\n");
    // The second successful read since load: the one after the file was removed was the first, and
    // the one that returned 4 is not counted.
    QCOMPARE(simulator.Read(3, &buffer), 0u);
    QCOMPARE(wordsOf(buffer), QStringLiteral("0002 0000"));
    writeControl("inputs=counter # again\n");
    QCOMPARE(simulator.Read(3, &buffer), 0u);
    QCOMPARE(wordsOf(buffer), QStringLiteral("0003 0000"));
}

void SimulatorTest::controlFileSyntax_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("sameAs"); // the same settings in the environment

    const QStringList both {"device=6", "inputs=0102 0304"};
    QTest::newRow("plain") << QByteArray("device=6\ninputs=0102 0304\n") << both;
    // A comment may follow a value directly, as in "0304#words", and spaces or tabs around keys
    // and values are dropped.
    QTest::newRow("comments, blank lines, spaces")
        << QByteArray("# settings\n\n  device = 6  # the device\n\t \ninputs=\t0102 0304#words\n") << both;
    // The carriage return must not become part of the value, or "6" followed by it would be
    // refused as a number.
    QTest::newRow("CRLF line ends") << QByteArray("device=6\r\ninputs=0102 0304\r\n") << both;
    QTest::newRow("no newline at the end") << QByteArray("device=6\ninputs=0102 0304") << both;
    QTest::newRow("later line wins") << QByteArray("device=5\ninputs=counter\ndevice=6\ninputs=0102 0304\n")
                                     << both;
    QTest::newRow("commented out") << QByteArray("#device=6\n  # inputs=0102 0304\n") << QStringList {};
    QTest::newRow("empty file") << QByteArray() << QStringList {};
}

void SimulatorTest::controlFileSyntax()
{
    QFETCH(QByteArray, text);
    QFETCH(QStringList, sameAs);

    QString expected;
    {
        // The same settings passed through the environment give the expected text. The block
        // unloads this simulator before the next one is loaded with different variables.
        setEnvironment(sameAs);
        Simulator simulator;
        QVERIFY2(simulator.Loaded(), qPrintable(simulator.Error));
        expected = observe(simulator);
    }
    clearSimulatorEnvironment();
    // Set up before the load, so that complaints made while loading are captured as well.
    const StderrCapture errors(path(QStringLiteral("stderr.txt")));
    // Written directly and not through configure(), which would add a newline and spoil the rows
    // about line ends.
    writeControl(text);
    qputenv("KAVROSIM_CONTROL", QFile::encodeName(controlPath()));
    Simulator simulator;
    QVERIFY2(simulator.Loaded(), qPrintable(simulator.Error));
    QCOMPARE(observe(simulator), expected);
    QCOMPARE(errors.Lines(), QStringList {});
}

void SimulatorTest::logFollowsControlFile()
{
    const QString first = path(QStringLiteral("first.log"));
    const QString second = path(QStringLiteral("second-log.txt"));
    const auto isOpen = [](const QString &file) { return openFiles().join(u'\n').contains(file); };

    setEnvironment({"log=" + first});
    // The file does not exist yet when the library is loaded, so the log named in the environment
    // is used first.
    qputenv("KAVROSIM_CONTROL", QFile::encodeName(controlPath()));
    Simulator simulator;
    QVERIFY2(simulator.Loaded(), qPrintable(simulator.Error));
    simulator.Resolve(device::OnlyDevice);
    QCOMPARE(linesOf(first).size(), 1);

    writeControl(("log=" + second + '\n').toLocal8Bit());
    simulator.Resolve(device::OnlyDevice);
    // The changed file is read before the call is logged: this call is already missing from the
    // first log and present in the second.
    QCOMPARE(linesOf(first).size(), 1);
    QCOMPARE(linesOf(second).size(), 1);
    QVERIFY(!isOpen(first));
    QVERIFY(isOpen(second));

    // An empty value turns the log off.
    writeControl("log=\n");
    simulator.Resolve(device::OnlyDevice);
    QCOMPARE(linesOf(first).size(), 1);
    QCOMPARE(linesOf(second).size(), 1);
    QVERIFY(!isOpen(second));

    // Without the key, the environment's log is back.
    writeControl("# no log here\n");
    simulator.Resolve(device::OnlyDevice);
    QCOMPARE(linesOf(first).size(), 2);
    QCOMPARE(linesOf(second).size(), 1);
}

void SimulatorTest::badSettings_data()
{
    QTest::addColumn<Source>("source");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("message");

    // Each bad line for both sources; the message names the setting as the
    // source spells it.
    const auto both = [](const char *line, const char *what) {
        const QString setting = QLatin1String(line);
        const QString key = keyOf(setting);
        const QString value = setting.section(u'=', 1);
        const QString message = QLatin1String(what) == QLatin1String("unknown")
            ? QStringLiteral("KavroUSB.dll: unknown setting '%1'")
            : QStringLiteral("KavroUSB.dll: bad value for %1: '") + value + u'\'';
        QTest::addRow("%s, environment", line)
            << Source::Environment << setting << message.arg(QString::fromLatin1(variableFor(key)));
        QTest::addRow("%s, control file", line) << Source::ControlFile << setting << message.arg(key);
    };
    both("device=abc", "bad");
    both("device=-1", "bad");
    // Fits in 32 bits but is the value that stands for no device, so it is not accepted as an
    // index; "none" is the way to ask for that.
    both("device=4294967295", "bad");
    both("device=12x", "bad");
    both("device=", "bad");
    both("device=None", "bad");
    both("detect_error=4294967296", "bad");
    both("detect_error=0x10", "bad");
    both("inputs=00FF", "bad");
    both("inputs=00FF 1234 5678", "bad");
    both("inputs=0G00 0000", "bad");
    // As long as a valid value, with the space one place too far right, so a check of the length
    // alone would let it pass.
    both("inputs=00FFF 123", "bad");
    both("inputs=Counter", "bad");
    both("read_error=abc", "bad");
    both("read_error=+5", "bad");
    both("read_error=5 5", "bad");
    both("write_error=-1", "bad");
    // With 23 digits the number is too large even for 64 bits, so it has to be refused and not
    // wrapped or cut off.
    both("read_error_after=99999999999999999999999", "bad");
    both("latency_us=1.5", "bad");
    both("log_time=yes", "bad");
    both("log_time=2", "bad");
    both("stuck_low=00FF", "bad");
    both("stuck_high=00FF 1234 5678", "bad");
    both("inverted=0G00 0000", "bad");
    both("bridges=w0_3", "bad");
    both("bridges=w0_3+w0_3", "bad");
    both("bridges=w2_0+w0_1", "bad");
    // Bits are numbered 0 to 15 within a word, so 16 is the first one out of range.
    both("bridges=w0_16+w0_1", "bad");
    both("bridges=w0_01+w0_2", "bad");
    both("bridges=w0_1+w0_2,", "bad");
    both("bridges_or=W0_1+w0_2", "bad");
    both("bridges_or=w0_1+w0_2+w0_3", "bad");
    both("settle_us=-1", "bad");
    both("settle_us=1ms", "bad");
    both("foo=1", "unknown");
    both("device_index=1", "unknown");

    // A line without an equals sign can only occur in a control file, since setting a variable
    // always supplies one.
    QTest::newRow("no equals sign, control file")
        << Source::ControlFile << QStringLiteral("device")
        << QStringLiteral("KavroUSB.dll: bad line in control file: 'device'");
    QTest::newRow("no key, control file")
        << Source::ControlFile << QStringLiteral("=5") << QStringLiteral("KavroUSB.dll: unknown setting ''");
}

void SimulatorTest::badSettings()
{
    QFETCH(Source, source);
    QFETCH(QString, line);
    QFETCH(QString, message);

    // Good values for every key the observation shows; the control file also
    // has a good line of its own after the bad one.
    const QStringList environment {"device=2", "detect_error=7", "inputs=00A0 00B0", "read_error=9",
                                   "read_error_after=2", "write_error=4", "write_error_after=1"};
    const QString key = keyOf(line);
    // The good line must use another key than the bad one. A good inputs line after a bad inputs
    // line would win anyway and hide whether the bad one had an effect.
    const QString goodLine = key == QLatin1String("inputs") ? QStringLiteral("read_error_after=1")
                                                            : QStringLiteral("inputs=0C00 0D00");

    // The bad line must change nothing: it is as if it were not there, except
    // that an environment variable takes the place of the environment's value.
    QString withBadLine;
    QString withoutBadLine;
    for (const bool bad : {true, false}) {
        clearSimulatorEnvironment();
        const StderrCapture errors(path(QStringLiteral("stderr.txt")));
        if (source == Source::Environment) {
            // The bad variable replaces the good one, so the pass without it leaves the key out
            // altogether: a refused variable has to act like an unset one.
            setEnvironment(bad ? withoutKey(environment, key) + QStringList {line} : withoutKey(environment, key));
        } else {
            // Here the good values stay in the environment, so a refused line in the file must
            // leave the environment's value for that key in force.
            setEnvironment(environment);
            configure(Source::ControlFile, bad ? QStringList {line, goodLine} : QStringList {goodLine});
        }
        Simulator simulator;
        QVERIFY2(simulator.Loaded(), qPrintable(simulator.Error));
        (bad ? withBadLine : withoutBadLine) = observe(simulator);
        // One bad line gives exactly one message, although observe() makes seven calls. The pass
        // without it must print nothing, which shows that the other settings are accepted.
        QCOMPARE(errors.Lines(), bad ? QStringList {message} : QStringList {});
    }
    QCOMPARE(withBadLine, withoutBadLine);
}

void SimulatorTest::badLineReportedOncePerRead()
{
    const StderrCapture errors(path(QStringLiteral("stderr.txt")));
    configure(Source::ControlFile, {"foo=1", "device=x"});
    Simulator simulator;
    QVERIFY2(simulator.Loaded(), qPrintable(simulator.Error));
    const auto callEach = [&] {
        KavroPortBuffer buffer {{0, 0}};
        simulator.Resolve(device::OnlyDevice);
        simulator.Read(0, &buffer);
        simulator.Write(0, &buffer);
    };
    // Six calls in all, yet each bad line is reported once, because the unchanged file is not read
    // again.
    callEach();
    callEach();
    const QStringList once {QStringLiteral("KavroUSB.dll: unknown setting 'foo'"),
                            QStringLiteral("KavroUSB.dll: bad value for device: 'x'")};
    QCOMPARE(errors.Lines(), once);

    writeControl("foo=1\ndevice=x\n\n"); // changed size: read again
    callEach();
    callEach();
    QCOMPARE(errors.Lines(), once + once);
}

void SimulatorTest::unloadLeavesNothing_data()
{
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QStringList>("controlFile"); // empty: no control file
    QTest::addColumn<QStringList>("changedControlFile"); // written after the first calls

    QTest::newRow("plain") << QStringList {} << QStringList {} << QStringList {};
    QTest::newRow("log") << QStringList {"log=env.log"} << QStringList {} << QStringList {};
    QTest::newRow("control file") << QStringList {} << QStringList {"inputs=counter"} << QStringList {};
    QTest::newRow("log from control file") << QStringList {} << QStringList {"log=file.log"} << QStringList {};
    // The log moves from the environment's file to the control file's and then to another while
    // loaded, so a descriptor left open by either switch would show up after unloading.
    QTest::newRow("log switched") << QStringList {"log=env.log"} << QStringList {"log=file.log"}
                                  << QStringList {"log=other.log"};
}

void SimulatorTest::unloadLeavesNothing()
{
    QFETCH(QStringList, environment);
    QFETCH(QStringList, controlFile);
    QFETCH(QStringList, changedControlFile);

    // The rows give bare log names, because the folder is created after they are set up. This
    // works on a copy of the list and puts the folder of the current row in front of each log
    // name.
    const auto inFolder = [&](QStringList settings) {
        for (QString &setting : settings)
            if (keyOf(setting) == QLatin1String("log"))
                setting = "log=" + path(setting.section(u'=', 1));
        return settings;
    };
    setEnvironment(inFolder(environment));
    if (!controlFile.isEmpty())
        configure(Source::ControlFile, inFolder(controlFile));

    QVERIFY(!simulatorIsMapped());
    // Taken before the first load, as the state to which each cycle must return.
    const QStringList filesBefore = openFiles();
    for (int cycle = 0; cycle < 3; ++cycle) {
        // Puts back the first control file, which the cycle before may have replaced with the
        // changed one.
        if (!controlFile.isEmpty())
            configure(Source::ControlFile, inFolder(controlFile));
        Simulator simulator;
        QVERIFY2(simulator.Loaded(), qPrintable(simulator.Error));
        QVERIFY(simulatorIsMapped());

        KavroPortBuffer buffer {{0, 0}};
        simulator.Resolve(device::OnlyDevice);
        QCOMPARE(simulator.Read(0, &buffer), 0u);
        if (!changedControlFile.isEmpty()) {
            writeControl(inFolder(changedControlFile).join(u'\n').toLocal8Bit() + "\n\n");
            QCOMPARE(simulator.Read(0, &buffer), 0u);
        }
        // A fresh load starts from its own state.
        if (controlFile.contains(QLatin1String("inputs=counter")))
            QCOMPARE(wordsOf(buffer), QStringLiteral("0001 0000"));

        // Unloaded explicitly, because the checks below have to run before the end of the scope.
        // The destructor then finds no handle and does nothing.
        simulator.Unload();
        QVERIFY(!simulatorIsMapped());
        // Compares descriptor numbers and targets, so both a file left open and one closed by
        // mistake are noticed.
        QCOMPARE(openFiles(), filesBefore);
    }
}

// Provides a main function that creates no application object, as none of the tests needs an event
// loop. The moc output is included after it because the Q_OBJECT class is defined in this source
// file and not in a header.
QTEST_APPLESS_MAIN(SimulatorTest)
#include "tst_simulator.moc"
