#pragma once

#include <QLabel>

// A download row's text with the file name giving way: however long the name, the
// percentage and the state stay in sight (the name is cut in the middle, where names of
// one series differ least). text() keeps the whole row text and the tooltip the whole name.
class DownloadRowLabel : public QLabel
{
public:
    explicit DownloadRowLabel(QWidget* parent = nullptr);

    void setRow(const QString& name, int percent, const QString& state);
    // What the label draws at its present width.
    QString shownText() const;

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString rowName;
    QString tail; // "  NN%  · state"
};
