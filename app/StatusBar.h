// A status bar with one panel that stretches across the whole bar.
#pragma once

#include <QStatusBar>

class QLabel;

namespace app {

class TStatusBar : public QStatusBar {
    Q_OBJECT

public:
    explicit TStatusBar(QWidget *parent = nullptr);

    QString PanelText() const;
    // Replaces the panel's text whole; it stays until the next call.
    void SetPanelText(const QString &text);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QLabel *Panel;
};

} // namespace app
