#include "ui/kit/AppMessage.h"

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace AppMessage {

namespace {

QStyle::StandardPixmap iconFor(Kind kind)
{
    switch (kind) {
    case Warning:
        return QStyle::SP_MessageBoxWarning;
    case Question:
        return QStyle::SP_MessageBoxQuestion;
    case Information:
        break;
    }
    return QStyle::SP_MessageBoxInformation;
}

} // namespace

bool execBox(QWidget* parent, Kind kind, const QString& title, const QString& text)
{
    // On the heap behind a guard: the parent may be destroyed while the nested loop runs,
    // and would then delete the dialog itself.
    QPointer<QDialog> dlg = new QDialog(parent);
    dlg->setWindowTitle(title);
    dlg->setModal(true);
    dlg->setMinimumWidth(360);
    dlg->setMaximumWidth(520);

    auto* icon = new QLabel(dlg);
    icon->setPixmap(
        QApplication::style()->standardIcon(iconFor(kind)).pixmap(32, 32, QIcon::Normal, QIcon::Off));
    icon->setFixedSize(40, 40);
    icon->setAlignment(Qt::AlignTop | Qt::AlignHCenter);

    auto* body = new QLabel(dlg);
    body->setTextFormat(Qt::PlainText);
    body->setText(text);
    body->setWordWrap(true);
    body->setObjectName(QStringLiteral("DialogBody"));
    body->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    body->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);

    auto* top = new QHBoxLayout;
    top->setContentsMargins(0, 0, 0, 0);
    top->setSpacing(12);
    top->addWidget(icon, 0, Qt::AlignTop);
    top->addWidget(body, 1);

    auto* ok = new QPushButton(kind == Question ? QStringLiteral("确定") : QStringLiteral("好的"), dlg);
    ok->setObjectName(QStringLiteral("PrimaryButton"));
    ok->setDefault(true);
    ok->setMinimumWidth(96);
    QObject::connect(ok, &QPushButton::clicked, dlg, &QDialog::accept);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    if (kind == Question) {
        auto* cancel = new QPushButton(QStringLiteral("取消"), dlg);
        QObject::connect(cancel, &QPushButton::clicked, dlg, &QDialog::reject);
        buttons->addWidget(cancel);
    }
    buttons->addWidget(ok);

    auto* layout = new QVBoxLayout(dlg);
    layout->setContentsMargins(20, 20, 20, 16);
    layout->setSpacing(20);
    layout->addLayout(top);
    layout->addLayout(buttons);

    // Open with the focus on the primary button whatever the tab chain says: a focused
    // auto-default "取消" would otherwise turn Enter into a cancel.
    ok->setFocus(Qt::OtherFocusReason);

    const int result = dlg->exec();
    if (!dlg)
        return false;
    delete dlg.data();
    return result == QDialog::Accepted;
}

void information(QWidget* parent, const QString& title, const QString& text)
{
    execBox(parent, Information, title, text);
}

void warning(QWidget* parent, const QString& title, const QString& text)
{
    execBox(parent, Warning, title, text);
}

bool question(QWidget* parent, const QString& title, const QString& text)
{
    return execBox(parent, Question, title, text);
}

} // namespace AppMessage
