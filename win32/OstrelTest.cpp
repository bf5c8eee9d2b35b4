// OstrelTest on Windows: exercises one USB digital I/O device by hand through
// its vendor library KavroUSB.dll.
#include "Application.h"
#include "DynamicLibrary.h"
#include "MainUnit.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int showCommand)
{
    // The device library is searched for without the working directory.
    platform::RemoveWorkingDirectoryFromLibrarySearch();
    winapp::InitPlatform();
    winapp::SetTaskBarIdentity();

    TMainForm MainForm;
    MainForm.QuitOnClose = true;
    MainForm.Show(showCommand);
    return winapp::RunMessageLoop(MainForm.Handle);
}
