// The main window on Windows: the controls of the form description over the
// system's standard controls, and the command handlers, each handing its event
// to the command written once in the core.
#pragma once

#include "Accessibility.h"
#include "Application.h"
#include "MainForm.h"
#include "PacedText.h"
#include "Timer.h"

#include <memory>
#include <string>

// The controls' IDs (1 and 2 are left to IDOK and IDCANCEL, which the dialog
// keyboard sends for Enter and Esc). Tools that look at the window from outside
// find the controls by them.
enum MainFormControlId : int {
    IdDetectLabel = 100,
    IdLinkButton,
    IdUnlinkButton,
    IdDetectButton,
    IdReadEdit,
    IdReadButton,
    IdReadCheck,
    IdWriteEdit,
    IdWriteButton,
    IdMainStatus,
};

class TMainForm {
public:
    // Creates the window and its controls, centred on the work area, hidden.
    TMainForm();
    ~TMainForm();
    TMainForm(const TMainForm &) = delete;
    TMainForm &operator=(const TMainForm &) = delete;

    HWND Handle = nullptr;
    HWND LinkButton = nullptr;
    HWND UnlinkButton = nullptr;
    HWND DetectButton = nullptr;
    HWND DetectLabel = nullptr;
    HWND ReadEdit = nullptr;
    HWND ReadButton = nullptr;
    HWND ReadCheck = nullptr;
    winapp::TTimer ReadTime;
    HWND WriteEdit = nullptr;
    HWND WriteButton = nullptr;
    HWND MainStatus = nullptr;

    void LinkButtonClick(HWND Sender);
    void UnlinkButtonClick(HWND Sender);
    void DetectButtonClick(HWND Sender);
    void ReadButtonClick(HWND Sender);
    void ReadCheckClick(HWND Sender);
    void WriteButtonClick(HWND Sender);
    void ReadTimeTimer(winapp::TTimer *Sender);

    // Shows the window and puts the focus on the first control in tab order.
    void Show(int showCommand = SW_SHOWNORMAL);
    // Closing the window ends the message loop (the program's main form).
    bool QuitOnClose = false;

    // The DPI the window is laid out for, and its font.
    UINT Dpi() const { return LayoutDpi; }
    HFONT Font() const { return FormFont; }
    // The text of the status bar's panel.
    std::wstring StatusText() const;
    // ReadEdit's updates by the read timer's pacing (benchmarks).
    const winapp::PacedText &ReadEditPacing() const { return ReadEditText; }

private:
    void ShowStatus(const std::wstring &text);

    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void OnCommand(int id, int code, HWND control);
    void CreateControls();
    void NameControls();
    void LayOut(UINT dpi);
    void PlaceStatusBar();
    // Gives the focus back to the control that had it, or to Link.
    void RestoreFocus();

    // Screen readers in other processes reach the controls' accessible objects
    // through COM.
    winapp::ComApartment Apartment;
    UINT LayoutDpi = USER_DEFAULT_SCREEN_DPI;
    HFONT FormFont = nullptr;
    HWND FocusBeforeDeactivation = nullptr;
    winapp::PacedText ReadEditText;

    // The commands' view of this window, over its controls.
    class Controls;
    std::unique_ptr<Controls> Commands;
};
