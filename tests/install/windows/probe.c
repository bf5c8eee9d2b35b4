/* A small Windows helper for the package checks, run under Wine beside an
 * installed or unpacked OstrelTest:
 *
 *   probe window [command...]   waits (up to 30 s) for the top-level window
 *                               captioned "MainForm" and runs the commands:
 *     click:CAPTION             clicks the push button with that caption
 *                               (BM_CLICK, as a user's click reaches it)
 *     status                    prints "status: " and the status bar's text
 *     shown                     prints "shown" when the window is visible and
 *                               not minimised, fails otherwise
 *     texts                     prints "Class: text" for each control
 *     close                     closes the window, waits for the process to end
 *   probe version FILE          prints the file's version information, as
 *                               Explorer reads it for the file's properties
 *   probe shortcut FILE         prints the shortcut's (.lnk) target, arguments
 *                               and icon, as the shell reads them
 *
 * An error report (a message box of the program) fails the run with its text
 * instead of leaving the program waiting for an OK nobody gives. Output is
 * UTF-8; the exit code is 0 when every command succeeded.
 */
#define COBJMACROS
#include <windows.h>
#include <shlobj.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

static void print_utf8(const char *prefix, const wchar_t *text)
{
    char buffer[4096];
    int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, sizeof buffer, NULL, NULL);
    if (length == 0)
        strcpy(buffer, "?");
    printf("%s%s\n", prefix, buffer);
    fflush(stdout);
}

static void window_text(HWND window, wchar_t *text, int size)
{
    DWORD_PTR length = 0;
    text[0] = 0;
    if (!SendMessageTimeoutW(window, WM_GETTEXT, size, (LPARAM)text, SMTO_ABORTIFHUNG, 5000, &length))
        text[0] = 0;
    text[size - 1] = 0;
}

struct find_child {
    const wchar_t *class_name; /* the control's window class, case-insensitive */
    const wchar_t *caption;    /* NULL: any */
    HWND found;
};

static BOOL CALLBACK find_child_proc(HWND child, LPARAM param)
{
    struct find_child *find = (struct find_child *)param;
    wchar_t class_name[64], text[256];
    GetClassNameW(child, class_name, 64);
    if (_wcsicmp(class_name, find->class_name) != 0)
        return TRUE;
    if (_wcsicmp(class_name, L"Button") == 0) {
        LONG type = GetWindowLongW(child, GWL_STYLE) & BS_TYPEMASK;
        if (type != BS_PUSHBUTTON && type != BS_DEFPUSHBUTTON)
            return TRUE; /* the Read check box shares its caption with the Read button */
    }
    if (find->caption) {
        window_text(child, text, 256);
        if (wcscmp(text, find->caption) != 0)
            return TRUE;
    }
    find->found = child;
    return FALSE;
}

static HWND find_child(HWND window, const wchar_t *class_name, const wchar_t *caption)
{
    struct find_child find = {class_name, caption, NULL};
    EnumChildWindows(window, find_child_proc, (LPARAM)&find);
    return find.found;
}

static BOOL CALLBACK print_child_proc(HWND child, LPARAM param)
{
    wchar_t class_name[64], text[512];
    char prefix[80];
    (void)param;
    GetClassNameW(child, class_name, 64);
    window_text(child, text, 512);
    WideCharToMultiByte(CP_UTF8, 0, class_name, -1, prefix, 64, NULL, NULL);
    strcat(prefix, ": ");
    print_utf8(prefix, text);
    return TRUE;
}

/* A message box of the program's thread: the error report. */
static BOOL CALLBACK find_dialog_proc(HWND window, LPARAM param)
{
    wchar_t class_name[16];
    GetClassNameW(window, class_name, 16);
    if (wcscmp(class_name, L"#32770") == 0 && IsWindowVisible(window)) {
        *(HWND *)param = window;
        return FALSE;
    }
    return TRUE;
}

static int report_dialog(HWND window)
{
    HWND dialog = NULL;
    wchar_t caption[256], text[1024];
    EnumThreadWindows(GetWindowThreadProcessId(window, NULL), find_dialog_proc, (LPARAM)&dialog);
    if (!dialog)
        return 0;
    window_text(dialog, caption, 256);
    HWND message = GetDlgItem(dialog, 0xFFFF); /* the message box's text */
    text[0] = 0;
    if (message)
        window_text(message, text, 1024);
    print_utf8("error box caption: ", caption);
    print_utf8("error box text: ", text);
    PostMessageW(dialog, WM_COMMAND, IDOK, 0);
    return 1;
}

static int command(HWND window, const char *argument)
{
    wchar_t wide[256], text[1024];
    if (strncmp(argument, "click:", 6) == 0) {
        MultiByteToWideChar(CP_UTF8, 0, argument + 6, -1, wide, 256);
        HWND button = find_child(window, L"Button", wide);
        if (!button) {
            printf("no push button captioned \"%s\"\n", argument + 6);
            return 1;
        }
        DWORD_PTR result;
        BOOL done = SendMessageTimeoutW(button, BM_CLICK, 0, 0, SMTO_NORMAL, 10000, &result) != 0;
        if (report_dialog(window) || !done) {
            printf("the click on \"%s\" did not return\n", argument + 6);
            return 1;
        }
        return 0;
    }
    if (strcmp(argument, "status") == 0) {
        HWND bar = find_child(window, L"msctls_statusbar32", NULL);
        if (!bar) {
            printf("no status bar\n");
            return 1;
        }
        window_text(bar, text, 1024); /* a status bar gives the text of its first part */
        print_utf8("status: ", text);
        return 0;
    }
    if (strcmp(argument, "shown") == 0) {
        /* The window exists before the program shows it; give it the time a
           busy machine may need. */
        for (int i = 0; i < 200 && (!IsWindowVisible(window) || IsIconic(window)); ++i)
            Sleep(50);
        if (!IsWindowVisible(window) || IsIconic(window)) {
            printf("the window is %s\n", IsIconic(window) ? "minimised" : "hidden");
            return 1;
        }
        printf("shown\n");
        return 0;
    }
    if (strcmp(argument, "texts") == 0) {
        EnumChildWindows(window, print_child_proc, 0);
        return 0;
    }
    if (strcmp(argument, "close") == 0) {
        DWORD process_id;
        GetWindowThreadProcessId(window, &process_id);
        HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, process_id);
        PostMessageW(window, WM_CLOSE, 0, 0);
        DWORD waited = process ? WaitForSingleObject(process, 10000) : WAIT_FAILED;
        if (process)
            CloseHandle(process);
        if (waited != WAIT_OBJECT_0) {
            report_dialog(window);
            printf("the program did not end after its window was closed\n");
            return 1;
        }
        return 0;
    }
    printf("unknown command \"%s\"\n", argument);
    return 1;
}

static int version(const char *file)
{
    wchar_t path[MAX_PATH];
    MultiByteToWideChar(CP_UTF8, 0, file, -1, path, MAX_PATH);
    DWORD handle, size = GetFileVersionInfoSizeW(path, &handle);
    if (size == 0) {
        printf("no version information (error %lu)\n", GetLastError());
        return 1;
    }
    void *data = malloc(size);
    if (!data || !GetFileVersionInfoW(path, 0, size, data)) {
        printf("cannot read the version information\n");
        return 1;
    }
    VS_FIXEDFILEINFO *fixed;
    UINT length;
    if (VerQueryValueW(data, L"\\", (void **)&fixed, &length) && length >= sizeof *fixed)
        printf("FILEVERSION: %lu.%lu.%lu.%lu\nPRODUCTVERSION: %lu.%lu.%lu.%lu\nFILETYPE: %lu\n",
            fixed->dwFileVersionMS >> 16, fixed->dwFileVersionMS & 0xFFFF,
            fixed->dwFileVersionLS >> 16, fixed->dwFileVersionLS & 0xFFFF,
            fixed->dwProductVersionMS >> 16, fixed->dwProductVersionMS & 0xFFFF,
            fixed->dwProductVersionLS >> 16, fixed->dwProductVersionLS & 0xFFFF,
            fixed->dwFileType);
    /* Explorer takes the strings of the first translation listed. */
    struct { WORD language, codepage; } *translation;
    if (!VerQueryValueW(data, L"\\VarFileInfo\\Translation", (void **)&translation, &length) || length < 4) {
        printf("no translation listed\n");
        return 1;
    }
    static const wchar_t *names[] = {L"ProductName", L"ProductVersion", L"FileVersion",
        L"FileDescription", L"CompanyName", L"OriginalFilename"};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
        wchar_t query[128];
        wchar_t *value;
        char prefix[64];
        swprintf(query, 128, L"\\StringFileInfo\\%04x%04x\\%ls", translation->language, translation->codepage, names[i]);
        WideCharToMultiByte(CP_UTF8, 0, names[i], -1, prefix, 48, NULL, NULL);
        strcat(prefix, ": ");
        if (VerQueryValueW(data, query, (void **)&value, &length) && length > 0)
            print_utf8(prefix, value);
    }
    free(data);
    return 0;
}

static int shortcut(const char *file)
{
    wchar_t path[MAX_PATH], text[MAX_PATH];
    MultiByteToWideChar(CP_UTF8, 0, file, -1, path, MAX_PATH);
    IShellLinkW *link = NULL;
    IPersistFile *persist = NULL;
    int icon = 0;
    HRESULT result = CoInitialize(NULL);
    if (SUCCEEDED(result))
        result = CoCreateInstance(&CLSID_ShellLink, NULL, CLSCTX_INPROC_SERVER, &IID_IShellLinkW, (void **)&link);
    if (SUCCEEDED(result))
        result = IShellLinkW_QueryInterface(link, &IID_IPersistFile, (void **)&persist);
    if (SUCCEEDED(result))
        result = IPersistFile_Load(persist, path, STGM_READ);
    if (FAILED(result)) {
        printf("cannot read the shortcut (0x%08lx)\n", (unsigned long)result);
        return 1;
    }
    if (SUCCEEDED(IShellLinkW_GetPath(link, text, MAX_PATH, NULL, SLGP_RAWPATH)))
        print_utf8("Target: ", text);
    if (SUCCEEDED(IShellLinkW_GetArguments(link, text, MAX_PATH)))
        print_utf8("Arguments: ", text);
    if (SUCCEEDED(IShellLinkW_GetIconLocation(link, text, MAX_PATH, &icon))) {
        char prefix[32];
        snprintf(prefix, sizeof prefix, "Icon %d: ", icon);
        print_utf8(prefix, text);
    }
    IPersistFile_Release(persist);
    IShellLinkW_Release(link);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc >= 3 && strcmp(argv[1], "version") == 0)
        return version(argv[2]);
    if (argc >= 3 && strcmp(argv[1], "shortcut") == 0)
        return shortcut(argv[2]);
    if (argc < 2 || strcmp(argv[1], "window") != 0) {
        printf("usage: probe window [click:CAPTION|status|shown|texts|close]... | probe version FILE | probe shortcut FILE\n");
        return 2;
    }
    HWND window = NULL;
    for (int i = 0; i < 300 && !(window = FindWindowW(NULL, L"MainForm")); ++i)
        Sleep(100);
    if (!window) {
        printf("no window captioned \"MainForm\" within 30 s\n");
        return 1;
    }
    /* The window is found as soon as it exists; its controls follow. */
    for (int i = 0; i < 100 && !find_child(window, L"msctls_statusbar32", NULL); ++i)
        Sleep(50);
    for (int i = 2; i < argc; ++i)
        if (command(window, argv[i]) != 0)
            return 1;
    return 0;
}
