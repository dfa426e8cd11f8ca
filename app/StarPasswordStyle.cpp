/*
 * Wraps the application's style and answers only the password-character hint itself.
 */
#include "app/StarPasswordStyle.h"

#include <QApplication>

// The base style is built anew from its name; that constructor takes no parent, hence setParent.
StarPasswordStyle::StarPasswordStyle(QObject* parent) : QProxyStyle(QApplication::style()->name())
{
    setParent(parent);
}

int StarPasswordStyle::styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                                 QStyleHintReturn* returnData) const
{
    if (hint == SH_LineEdit_PasswordCharacter)
        return u'*';
    return QProxyStyle::styleHint(hint, option, widget, returnData);
}
