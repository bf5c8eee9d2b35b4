// The form's commands, written once for every window, and the little they need
// of a window: the texts they read and set, the Read box, a click on Unlink from
// code, and the read timer. Each window implements Form over its own controls
// and calls a command from its handler of the matching event; an exception that
// leaves a command (EConvertError, EOutOfResources, or EExternal when the
// device library faults during its call) goes to the window's error report.
#pragma once

#include <string>

namespace core {

class Form {
public:
    // Replaces the text of the status bar's one panel.
    virtual void ShowStatus(const std::string &text) = 0;
    // Sets the caption of DetectLabel; the empty text shows nothing.
    virtual void SetDetectLabel(const std::string &caption) = 0;
    // Replaces the text of ReadEdit, at once.
    virtual void SetReadEdit(const std::string &text) = 0;
    // Replaces the text of ReadEdit with a reading of continuous read. The
    // window may show it with the next display frame rather than at once; it
    // shows the latest one, and shows it at once when the read timer stops.
    virtual void SetPolledReadEdit(const std::string &text) = 0;
    // The text of WriteEdit as the user typed it, UTF-8.
    virtual std::string WriteEditText() const = 0;
    virtual bool ReadCheckChecked() const = 0;
    // Checks or unchecks ReadCheck; a change runs ReadCheckClick, as a click does.
    virtual void SetReadCheckChecked(bool checked) = 0;
    // Runs UnlinkButtonClick, as a user's click on UnlinkButton does.
    virtual void ClickUnlinkButton() = 0;
    // Starts or stops ReadTime's ticks (every millisecond); setting the state it
    // has does nothing. Throws EOutOfResources when no timer can be had.
    virtual void SetReadTimeEnabled(bool enabled) = 0;

protected:
    ~Form() = default;
};

void LinkButtonClick(Form &form);
void UnlinkButtonClick(Form &form);
void DetectButtonClick(Form &form);
void ReadButtonClick(Form &form);
void ReadCheckClick(Form &form);
void WriteButtonClick(Form &form);
void ReadTimeTimer(Form &form);

} // namespace core
