// The boundary to the device library "KavroUSB.dll": what the program and any
// library that stands in for the vendor's (the simulator, test fixtures) agree on.
// C-compatible, fixed sizes, no other dependencies.
#ifndef KAVROUSB_H
#define KAVROUSB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Calling convention of the three entry points: the C convention here, __stdcall
   on 32-bit Windows, where the vendor's library is built with it. */
#if defined(_WIN32)
#define KAVRO_CALL __stdcall
#else
#define KAVRO_CALL
#endif

/* Marks an entry point that a device library exports. Libraries are built with
   hidden visibility, so nothing else leaks out of the shared object. */
#if defined(_WIN32)
#define KAVRO_EXPORT __declspec(dllexport)
#else
#define KAVRO_EXPORT __attribute__((visibility("default")))
#endif

/* File name the library is loaded by; the platform's library search finds it. */
#define KAVRO_LIBRARY_FILE "KavroUSB.dll"

/* Export names, looked up in this order. */
#define KAVRO_RESOLVE_EXPORT "ResolveDeviceIndex"
#define KAVRO_READ_ALL_EXPORT "DIO_ReadAll"
#define KAVRO_WRITE_ALL_EXPORT "DIO_WriteAll"

typedef uint32_t KavroDeviceIndex;
typedef uint32_t KavroStatus; /* 0 is success, anything else an error code */

/* Asks ResolveDeviceIndex for the one device present (-3 as a signed value). */
#define KAVRO_ONLY_DEVICE ((KavroDeviceIndex)0xFFFFFFFDu)
/* No device (-1 as a signed value). */
#define KAVRO_NO_DEVICE ((KavroDeviceIndex)0xFFFFFFFFu)

/* The device's port data: two 16-bit words, word 0 at the lower address, in
   the platform's byte order. Four bytes, no padding. */
typedef struct KavroPortBuffer {
    uint16_t Words[2];
} KavroPortBuffer;

/* Returns a usable device index for the requested one (the program always asks
   for KAVRO_ONLY_DEVICE), or KAVRO_NO_DEVICE with the reason in the thread's
   last-error code (errno here). */
typedef KavroDeviceIndex(KAVRO_CALL *ResolveDeviceIndexProc)(KavroDeviceIndex requested);

/* Fills the buffer with the device's current port data and returns 0; on any
   other result the buffer's contents are unspecified. Never writes beyond the
   buffer's four bytes. */
typedef KavroStatus(KAVRO_CALL *DIO_ReadAllProc)(KavroDeviceIndex device, KavroPortBuffer *buffer);

/* Writes the buffer's data to the device's outputs and returns 0, or returns an
   error code. Only reads the buffer. */
typedef KavroStatus(KAVRO_CALL *DIO_WriteAllProc)(KavroDeviceIndex device, const KavroPortBuffer *buffer);

/* The entry points as a device library defines them. The program never links
   against these; it looks them up at run time by the export names above. */
KAVRO_EXPORT KavroDeviceIndex KAVRO_CALL ResolveDeviceIndex(KavroDeviceIndex requested);
KAVRO_EXPORT KavroStatus KAVRO_CALL DIO_ReadAll(KavroDeviceIndex device, KavroPortBuffer *buffer);
KAVRO_EXPORT KavroStatus KAVRO_CALL DIO_WriteAll(KavroDeviceIndex device, const KavroPortBuffer *buffer);

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(KavroPortBuffer) == 4, "the port buffer is exactly four bytes");

namespace device {
inline constexpr const char *LibraryFile = KAVRO_LIBRARY_FILE;
inline constexpr KavroDeviceIndex OnlyDevice = KAVRO_ONLY_DEVICE;
inline constexpr KavroDeviceIndex NoDevice = KAVRO_NO_DEVICE;
} // namespace device
#endif

#endif /* KAVROUSB_H */
