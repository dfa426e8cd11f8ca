#pragma once

#include <QProxyStyle>

// The application's style, except that password boxes mask with "*". Set on
// the password boxes themselves (a style sheet per box costs far more).
class StarPasswordStyle : public QProxyStyle {
    Q_OBJECT
public:
    explicit StarPasswordStyle(QObject* parent);

    int styleHint(StyleHint hint, const QStyleOption* option = nullptr, const QWidget* widget = nullptr,
                  QStyleHintReturn* returnData = nullptr) const override;
};
