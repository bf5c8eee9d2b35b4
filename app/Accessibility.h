// What screen readers (AT-SPI on Linux) are told about the controls.
#pragma once

namespace app {

// Installs the accessibility factory for labels that carry an accessible name
// of their own, such as the detected device index and the status panel. Qt
// reports such a label by that name alone, so what it shows would be lost to a
// screen reader; here it keeps the name and reports what it shows as its text.
// Call once, after the application object exists.
void InstallAccessibility();

} // namespace app
